#!/usr/bin/env python3
"""Fails when a source file includes a header of a higher layer.

The core library keeps one layer per folder (docs/architecture.md):

    base < runtime < platform < xml < http < api

and above it the agent program, then the plugins.  A file may include headers
of its own layer and of the layers below; the public headers at the top of
src/libagentcore (agentcore.h, agent_plugin.h) are open to every layer.  The
agent program never includes a plugin, a plugin never includes the agent
program or another plugin (it reaches the agent only through the function
table of agent_plugin.h), and the installer ships alone: it includes nothing
of ours.

The few upward includes that are part of the design are listed in ALLOWED
below, each with its reason; docs/architecture.md explains them.

    scripts/check-layers.py          check the tree, exit 1 on a violation
"""
import os
import re
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
CORE = "src/libagentcore"
CORE_LAYERS = ["base", "runtime", "platform", "xml", "http", "api"]

# (including file or folder prefix, included header): why the upward include
# is part of the design.
ALLOWED = {
    ("src/libagentcore/base/", "src/libagentcore/runtime/msgs.h"):
        "containers and strings report allocation failures and bad arguments "
        "through the message log",
    ("src/libagentcore/base/pool.cpp", "src/libagentcore/runtime/testpoint.h"):
        "every allocation passes the \"mem\"/\"alloc\" test point, which injects "
        "allocation failures",
    ("src/libagentcore/runtime/syslog.cpp", "src/libagentcore/platform/regstore.h"):
        "registering the application's log writes its event-source key in the store",
    ("src/libagentcore/runtime/syslog.cpp", "src/libagentcore/platform/token.h"):
        "log files are opened as the agent, also from a thread that impersonates",
    ("src/libagentcore/platform/sysinfo.cpp", "src/libagentcore/xml/api_util.h"):
        "host facts set the API error numbers in errno for the API handlers",
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCES = (".c", ".cpp", ".h", ".S")


def rank(path):
    """The layer of a file as (rank, name); None outside the layered tree."""
    parts = path.split("/")
    if path.startswith(CORE + "/"):
        if len(parts) == 3:
            return (0, "core public header") if path.endswith(".h") else (0, "core")
        layer = parts[2]
        if layer in CORE_LAYERS:
            return (1 + CORE_LAYERS.index(layer), layer)
        return None
    if path.startswith("src/qapid/"):
        return (10, "agent")
    if path.startswith("src/plugin_"):
        return (11, parts[1])
    if path.startswith("src/installer/"):
        return (12, "installer")
    return None


def resolve(src, inc):
    """The tracked file an include names: beside the includer, else from the core's top."""
    for base in (os.path.dirname(src), CORE):
        cand = os.path.normpath(os.path.join(base, inc))
        if os.path.isfile(os.path.join(ROOT, cand)):
            return cand
    return None


def allowed(src, dst):
    return any((src == a or (a.endswith("/") and src.startswith(a))) and dst == b
               for (a, b) in ALLOWED)


def violations(src, dst):
    rs, rd = rank(src), rank(dst)
    if rs is None or rd is None:
        return None
    if rs[1] == "installer" and rd[1] != "installer":
        return "the installer ships alone and includes nothing of the rest"
    if rs[1].startswith("plugin_") and rd[1] != rs[1] and rd[0] >= 10:
        return "a plugin reaches the agent only through agent_plugin.h"
    if rs[1] == "agent" and rd[0] > 10:
        return "the agent program loads plugins, it never includes them"
    if rd[0] > rs[0] and rs[0] >= 1:
        return f"{rs[1]} is below {rd[1]}"
    if rs[0] == 0 and rd[0] >= 1 and src.endswith(".h"):
        return "a public header of the core includes only other public headers"
    return None


def main():
    bad = 0
    for top in ("src",):
        for d, _, files in os.walk(os.path.join(ROOT, top)):
            for f in sorted(files):
                if not f.endswith(SOURCES):
                    continue
                src = os.path.relpath(os.path.join(d, f), ROOT)
                text = open(os.path.join(ROOT, src), encoding="utf-8", errors="replace").read()
                for inc in INCLUDE.findall(text):
                    dst = resolve(src, inc)
                    if dst is None:
                        continue  # generated or system header
                    why = violations(src, dst)
                    if why and not allowed(src, dst):
                        print(f"{src}: includes {dst}: {why}")
                        bad += 1
    if bad:
        print(f"{bad} upward include(s); allowed exceptions are listed in {__file__}")
        return 1
    print("layers: no upward include")
    return 0


if __name__ == "__main__":
    sys.exit(main())
