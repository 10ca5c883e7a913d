"""Helpers of the packaging tests: the built products, installations under a
temporary root, snapshots of a tree, and API calls to an installed agent."""
import base64
import os
import subprocess
import time
import urllib.error
import urllib.request

from agent_support import CONFIG, REG_DWORD, REG_SZ, read_values, stored_hash, write_values
from conftest import free_port

BUILD_DIR = os.environ.get("TVX_BUILD_DIR") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build")
PACKAGE_DIR = os.path.join(BUILD_DIR, "package")
INSTALLER = os.path.join(PACKAGE_DIR, "installer")
SETUP_SCRIPT = os.path.join(PACKAGE_DIR, "agentsetup.sh")
PROGRAM_SUBDIR = "opt/tarvex/agent"
SERVICES = "HKEY_LOCAL_MACHINE/SYSTEM/CurrentControlSet/Services"
ENTRY = SERVICES + "/tvx_agent"


def is_sanitized():
    cache = os.path.join(BUILD_DIR, "CMakeCache.txt")
    return os.path.exists(cache) and "TVX_SANITIZE:BOOL=ON" in open(cache).read()


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("TARVEX_", "NOTIFY_SOCKET", "INVOCATION_ID"))}
    env.update(extra)
    return env


def run(args, env=None, timeout=120, **kw):
    return subprocess.run(args, env=env or clean_env(), capture_output=True, text=True,
                          timeout=timeout, **kw)


def store_of(root):
    return root / "var/lib/tarvex/registry"


def files_of(root):
    """{relative path: (mode, uid, content or link target)} of every non-directory."""
    found = {}
    for dirpath, _, names in os.walk(root):
        for name in names:
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            if os.path.islink(path):
                data = os.readlink(path)
            else:
                with open(path, "rb") as f:
                    data = f.read()
            found[os.path.relpath(path, root)] = (st.st_mode & 0o7777, st.st_uid, data)
    return found


class Installed:
    """An agent installation under a temporary root, its store holding free
    ports and an administrator password before the installation."""
    PASSWORD = "adm1n"

    def __init__(self, root):
        self.root = root
        self.store = store_of(root)
        self.http, self.https = free_port(), free_port()
        self.program = root / PROGRAM_SUBDIR / "tvx_agent"

    def configure(self):
        write_values(self.store, CONFIG, [
            ("HTTP-Port", REG_DWORD, str(self.http)),
            ("HTTPS-Port", REG_DWORD, str(self.https)),
            ("Admin-Password", REG_SZ, stored_hash(self.PASSWORD)),
            ("Remote-Upgrade-Enabled", REG_DWORD, "1")])
        return self

    def env(self, **extra):
        return clean_env(TARVEX_REGISTRY=str(self.store), **extra)

    def setup(self, *args, env=None):
        return run([INSTALLER, "--root", str(self.root)] + list(args), env=env or self.env())

    def verb(self, verb):
        return run([str(self.program), verb], env=self.env())

    def entry(self):
        return read_values(self.store, ENTRY)

    def pid(self):
        values = self.entry()
        return int(values["ProcessId"][1]) if "ProcessId" in values else 0

    def call(self, body='<system-get-info/>', timeout=20):
        """The reply text of one API call as the built-in administrator."""
        request = urllib.request.Request(
            "http://127.0.0.1:{}/apis/XMLrequest".format(self.http),
            data='<tarvex version="1.3">{}</tarvex>'.format(body).encode(), method="POST")
        token = base64.b64encode("admin:{}".format(self.PASSWORD).encode()).decode()
        request.add_header("Authorization", "Basic " + token)
        with urllib.request.urlopen(request, timeout=timeout) as reply:
            return reply.read().decode()

    def wait_answering(self, seconds=30):
        end = time.time() + seconds
        while time.time() < end:
            try:
                return self.call(timeout=2)
            except (OSError, urllib.error.URLError):
                time.sleep(0.1)
        raise AssertionError("the installed agent does not answer")

    def stop_quietly(self):
        pid = self.pid()
        if self.program.exists() and self.verb("query").stdout.strip() == "Running":
            self.verb("stop")
        if pid:
            try:
                os.kill(pid, 9)
            except OSError:
                pass


def basic_auth(user, password):
    return "Basic " + base64.b64encode("{}:{}".format(user, password).encode()).decode()


def gone(pid, seconds=20):
    """The process has ended (it records "stopped" just before it exits)."""
    end = time.time() + seconds
    while time.time() < end:
        try:
            with open("/proc/{}/stat".format(pid)) as f:
                if f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X"):
                    return True
        except OSError:
            return True
        time.sleep(0.05)
    return False
