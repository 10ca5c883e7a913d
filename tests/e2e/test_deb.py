"""The Debian package: lintian, its files against TVXagent.tar, its
dependencies against the libraries its programs load, and the dpkg life
cycle (install, remove, purge) in a temporary root, which must keep and
purge what agentsetup.sh keeps and purges."""
import glob
import os
import re
import subprocess
import tarfile

import pytest

from agent_support import CONFIG, read_values
from setup_support import (ENTRY, PACKAGE_DIR, PROGRAM_SUBDIR, Installed, files_of, is_sanitized,
                           run)

pytestmark = [
    pytest.mark.skipif(is_sanitized(), reason="the sanitizer build makes no Debian package"),
    pytest.mark.skipif(os.geteuid() != 0, reason="dpkg --root needs root"),
]


@pytest.fixture(scope="module")
def deb():
    found = glob.glob(os.path.join(PACKAGE_DIR, "tarvex-agent_*_amd64.deb"))
    assert len(found) == 1, found
    return found[0]


def field(deb, name):
    return run(["dpkg-deb", "-f", deb, name]).stdout.strip()


def test_lintian_finds_no_errors(deb):
    result = run(["lintian", "--no-tag-display-limit", deb], timeout=600)
    errors = [line for line in result.stdout.splitlines() if line.startswith("E:")]
    assert errors == [], result.stdout
    assert "dir-or-file-in-opt" not in result.stdout, "overridden with its reason"


def test_control_fields(deb):
    assert field(deb, "Package") == "tarvex-agent"
    assert re.fullmatch(r"\d+\.\d+\.\d+\.\d+-1", field(deb, "Version"))
    depends = field(deb, "Depends")
    # zlib1g and libminizip1 join through dpkg-shlibdeps once a shipped
    # program loads them (see the next test).
    for package in ("libssl3", "libxml2", "libpam0g", "libc6", "libstdc++6", "libpam-runtime"):
        assert re.search(r"(^|, )" + re.escape(package) + r"( |,|$)", depends), depends
    assert field(deb, "Recommends") == "libhbaapi2"
    assert field(deb, "Suggests") == "open-iscsi"
    control = run(["dpkg-deb", "-I", deb, "conffiles"]).stdout
    assert control.split() == ["/etc/pam.d/tvx_agent"]


def test_files_equal_the_tarball(deb, tmp_path):
    unpacked = tmp_path / "deb"
    run(["dpkg-deb", "-x", deb, str(unpacked)]).check_returncode()
    with tarfile.open(os.path.join(PACKAGE_DIR, "TVXagent.tar")) as tar:
        members = {m.name: m for m in tar.getmembers() if m.isfile()}
        for name, member in members.items():
            assert member.uid == 0 and member.gid == 0 and member.mtime == members[
                next(iter(members))].mtime
            shipped = unpacked / name
            assert shipped.read_bytes() == tar.extractfile(member).read(), name
            assert (os.stat(shipped).st_mode & 0o777) == member.mode, name
    packaged = {os.path.relpath(os.path.join(d, f), unpacked)
                for d, _, fs in os.walk(unpacked) for f in fs}
    docs = {p for p in packaged if p.startswith("usr/share/")}
    assert packaged - docs == set(members)
    assert docs == {"usr/share/doc/tarvex-agent/copyright",
                    "usr/share/doc/tarvex-agent/changelog.Debian.gz",
                    "usr/share/lintian/overrides/tarvex-agent"}
    assert not [p for p in packaged if "plugin_test" in p], "no test plugins"


def test_every_library_comes_from_the_depends(deb, tmp_path):
    unpacked = tmp_path / "deb"
    run(["dpkg-deb", "-x", deb, str(unpacked)]).check_returncode()
    depends = {re.split(r"[ (]", d.strip())[0] for d in field(deb, "Depends").split(",")}
    program_dir = unpacked / PROGRAM_SUBDIR
    ours = set(os.listdir(program_dir))
    for name in ours:
        dynamic = run(["readelf", "-dW", str(program_dir / name)]).stdout
        for library in re.findall(r"\(NEEDED\).*\[(.*)\]", dynamic):
            if library in ours:
                continue
            owner = run(["dpkg", "-S", "*/" + library]).stdout.split(":")[0]
            assert owner in depends, (name, library, owner)


def dpkg(root, *args):
    return run(["dpkg", "--root={}".format(root), "--force-script-chrootless",
                "--force-depends", "--force-not-root", "--log=/dev/null"] + list(args))


def test_dpkg_life_cycle_keeps_and_purges_like_setup(deb, tmp_path):
    root = tmp_path / "root"
    for d in ("var/lib/dpkg/info", "var/lib/dpkg/updates"):
        (root / d).mkdir(parents=True)
    (root / "var/lib/dpkg/status").write_text("")
    inst = Installed(root).configure()
    config = read_values(inst.store, CONFIG)
    before = {p: v for p, v in files_of(root).items() if not p.startswith("var/lib/dpkg")}

    def ours():
        return {p: v for p, v in files_of(root).items()
                if not p.startswith(("var/lib/dpkg", "var/log"))}

    result = dpkg(root, "-i", deb)
    assert result.returncode == 0, result
    assert (root / PROGRAM_SUBDIR / "tvx_agent").exists()
    assert (root / "lib/systemd/system/tvx_agent.service").exists()
    entry = inst.entry()
    assert entry["ImagePath"] == (1, str(root / PROGRAM_SUBDIR / "tvx_agent"))
    assert entry["DependOnService"][0] == 7
    assert "SystemdUnit" not in entry, "no systemd under DPKG_ROOT"

    # Reinstalling the same package is an upgrade: the configuration stays.
    assert dpkg(root, "-i", deb).returncode == 0
    assert read_values(inst.store, CONFIG) == config

    result = dpkg(root, "-r", "tarvex-agent")
    assert result.returncode == 0, result
    left = set(ours()) - set(before)
    assert not (root / ENTRY).exists()
    assert (root / "etc/pam.d/tvx_agent").exists(), "a conffile stays until purge"
    for path in left - {"etc/pam.d/tvx_agent"}:
        assert path.startswith("var/lib/tarvex/registry/HKEY_LOCAL_MACHINE/SYSTEM/CurrentControlSet"
                               "/Services/EventLog/") or path.endswith((".log", ".pid")), path
    assert read_values(inst.store, CONFIG) == config

    result = dpkg(root, "-P", "tarvex-agent")
    assert result.returncode == 0, result
    assert {p for p in ours() if not p.startswith("var/lib/tarvex")} == set()
    assert not (root / "var/lib/tarvex").exists()
    assert not (root / "opt/tarvex").exists()
