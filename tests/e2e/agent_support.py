"""Helpers shared by the end-to-end tests of the running agent: the store in
its line format, accounts through nss_wrapper and PAM through pam_wrapper with
pam_matrix (never the machine's own), and an Agent that starts tvx_agent on
free loopback ports and posts API requests to it."""
import base64
import hashlib
import os
import re
import signal
import socket
import ssl
import subprocess
import time
import urllib.error
import urllib.parse
import urllib.request

import pytest

from conftest import free_port

HKLM = "HKEY_LOCAL_MACHINE"
CONFIG = HKLM + "/Software/Tarvex/Agent/Config"
CERT = HKLM + "/Software/Tarvex/Agent/Cert"
ACL = HKLM + "/Software/Tarvex/Agent/Acl"
LEGACY = HKLM + "/Software/Brellin/Agent"
HOST = socket.gethostname().split(".")[0]
WRAPPER_DIR = "/usr/lib/x86_64-linux-gnu"
PAM_MATRIX = WRAPPER_DIR + "/pam_wrapper/pam_matrix.so"

REG_SZ, REG_DWORD = 1, 4


# ---- the store, in its documented line format ---------------------------------

def quote(text):
    return urllib.parse.quote_plus(text, safe="!()*-._~")


def write_values(store, key, values):
    """values: (name, type, text); REG_DWORD text is the decimal number."""
    path = store / key
    path.mkdir(parents=True, exist_ok=True)
    lines = ["name={}&type={}&data={}".format(quote(n), t, quote(d)) for n, t, d in values]
    (path / ".values").write_text("".join(line + "\n" for line in lines))


def read_values(store, key):
    values = {}
    path = store / key / ".values"
    if not path.exists():
        return values
    for line in path.read_text().splitlines():
        fields = dict(urllib.parse.parse_qsl(line, keep_blank_values=True))
        values[fields["name"]] = (int(fields["type"]), fields.get("data", ""))
    return values


def stored_hash(password, salt=b"\x01\x02\x03\x04"):
    digest = hashlib.md5(salt + password.encode() + salt).digest()
    return base64.b64encode(salt + digest).decode()


# ---- accounts and PAM, never the machine's own ----------------------------------

@pytest.fixture
def accounts(tmp_path):
    """alice is in "sudo" (an administrator), bob is not."""
    d = tmp_path / "accounts"
    d.mkdir()
    (d / "passwd").write_text(
        "alice:x:1001:1001::/nonexistent:/bin/false\n"
        "bob:x:1002:1002::/nonexistent:/bin/false\n")
    (d / "group").write_text("sudo:x:27:alice\nalice:x:1001:\nbob:x:1002:\n")
    (d / "passdb").write_text("alice:Wonder1:tvx_agent\nbob:builder:tvx_agent\n")
    services = d / "pam.d"
    services.mkdir()
    (services / "tvx_agent").write_text(
        "auth required {0} passdb={1}\naccount required {0} passdb={1}\n".format(
            PAM_MATRIX, d / "passdb"))
    return {
        "LD_PRELOAD": WRAPPER_DIR + "/libpam_wrapper.so:" + WRAPPER_DIR + "/libnss_wrapper.so",
        "PAM_WRAPPER": "1",
        "PAM_WRAPPER_SERVICE_DIR": str(services),
        "NSS_WRAPPER_PASSWD": str(d / "passwd"),
        "NSS_WRAPPER_GROUP": str(d / "group"),
    }


def remove_plugins(bindir):
    """Takes the product's plugins out of a private bin directory, for tests of
    the agent's own behaviour (its option set, feature list, plugin list)."""
    for name in os.listdir(str(bindir)):
        if re.fullmatch(r"plugin_\w+\.so", name):
            os.unlink(os.path.join(str(bindir), name))


class Agent:
    def __init__(self, bindir, store, env):
        self.bindir, self.store, self.env = bindir, store, env
        self.http = free_port()
        self.https = free_port()
        self.proc = None

    def set_ports(self, extra=()):
        values = [v for v in read_values(self.store, CONFIG).items()
                  if v[0] not in ("HTTP-Port", "HTTPS-Port")]
        write_values(self.store, CONFIG,
                     [(n, t, d) for n, (t, d) in values] +
                     [("HTTP-Port", REG_DWORD, str(self.http)),
                      ("HTTPS-Port", REG_DWORD, str(self.https))] + list(extra))

    def start(self, preexec_fn=None):
        self.proc = subprocess.Popen([str(self.bindir / "tvx_agent")], env=self.env,
                                     cwd=str(self.bindir), stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, preexec_fn=preexec_fn)
        end = time.time() + 30
        while time.time() < end:
            if self.proc.poll() is not None:
                raise AssertionError("agent ended: " + self.proc.stdout.read().decode()
                                     + self.log())
            try:
                socket.create_connection(("127.0.0.1", self.https), timeout=1).close()
                return self
            except OSError:
                time.sleep(0.05)
        raise AssertionError("agent did not listen")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            code = self.proc.wait(timeout=20)
            assert code == 0, self.proc.stdout.read().decode()[-4000:]
        self.proc = None

    def log(self):
        path = self.bindir / "tvx_agent.log"
        return path.read_text() if path.exists() else ""

    def get(self, path, address="127.0.0.1", https=False):
        if https:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            url = "https://{}:{}{}".format(address, self.https, path)
            return urllib.request.urlopen(url, timeout=10, context=ctx)
        return urllib.request.urlopen("http://{}:{}{}".format(address, self.http, path),
                                      timeout=10)

    def call(self, user, password, body):
        """(HTTP status, reply text) of one API request."""
        request = urllib.request.Request(
            "http://127.0.0.1:{}/apis/XMLrequest".format(self.http),
            data='<tarvex version="1.3">{}</tarvex>'.format(body).encode(), method="POST")
        token = base64.b64encode("{}:{}".format(user, password).encode()).decode()
        request.add_header("Authorization", "Basic " + token)
        try:
            with urllib.request.urlopen(request, timeout=20) as reply:
                return reply.status, reply.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode(errors="replace")


@pytest.fixture
def agent(bindir, store, agent_env, accounts):
    env = dict(agent_env)
    env.update(accounts)
    a = Agent(bindir, store, env)
    yield a
    if a.proc and a.proc.poll() is None:
        a.proc.kill()
        a.proc.wait()


def outcome(reply):
    """"passed", or the errno of a failed call."""
    m = re.search(r'<results[^>]*status="(\w+)"', reply)
    assert m, reply
    if m.group(1) == "passed":
        return "passed"
    return re.search(r'errno="(\d+)"', reply).group(1)
