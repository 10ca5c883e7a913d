"""The request gate and the agent's settings, against the real tvx_agent:
built-in users and local accounts (PAM through pam_wrapper and pam_matrix,
accounts through nss_wrapper) against the built-in roles, options, the
certificate and the access-control tables across restarts, the legacy move,
and the discovery page."""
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

    def start(self):
        self.proc = subprocess.Popen([str(self.bindir / "tvx_agent")], env=self.env,
                                     cwd=str(self.bindir), stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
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


# ---- the gate ------------------------------------------------------------------------

def test_users_against_the_builtin_roles(agent, store):
    agent.set_ports([("Admin-Password", REG_SZ, stored_hash("adm1n")),
                     ("Diag-Password", REG_SZ, stored_hash("d1ag")),
                     ("Tracelog-Verbosity", REG_DWORD, "128"),
                     ("Tracelog-Modules", REG_SZ, "authentication,authorization")])
    agent.start()
    # (user, password) -> outcome of xxx-noop, admin-list-plugins, xxx-quit
    matrix = [
        (("guest", "marble"), ("passed", "13003", "13003")),
        (("admin", "adm1n"), ("passed", "passed", "13003")),
        (("diag", "d1ag"), ("passed", "13003", "13003")),
        (("bob", "builder"), ("passed", "13003", "13003")),
        ((HOST + "\\bob", "builder"), ("passed", "13003", "13003")),
    ]
    for (user, password), expected in matrix:
        for api, want in zip(("xxx-noop", "admin-list-plugins", "xxx-quit"), expected):
            status, reply = agent.call(user, password, "<{}/>".format(api))
            assert status == 200, (user, api, reply)
            assert outcome(reply) == want, (user, api, reply)

    status, reply = agent.call("bob", "builder", "<admin-list-plugins/>")
    assert 'reason="User {}\\bob is not allowed to execute admin-list-plugins'.format(HOST) in reply
    status, reply = agent.call("guest", "marble", "<admin-list-plugins/>")
    assert 'reason="Builtin user guest is not allowed to execute admin-list-plugins' in reply

    for user in ("alice", HOST + "\\alice", HOST.upper() + "\\alice"):
        status, reply = agent.call(user, "Wonder1", "<admin-who-am-i/><admin-list-plugins/>")
        assert status == 200 and outcome(reply) == "passed", reply
        assert "<user-name>{}\\alice</user-name>".format(HOST) in reply
        assert "<built-in-account>false</built-in-account>" in reply
    status, reply = agent.call("guest", "marble", "<admin-who-am-i/>")
    assert "<user-name>guest</user-name><built-in-account>true</built-in-account>" in reply

    refused = [("guest", "wrong"), ("alice", "wonder1"), ("carol", "x"), ("admin", "adm1n "),
               ("Guest", "marble"), ("bob", "")]
    for user, password in refused:
        status, reply = agent.call(user, password, "<xxx-noop/>")
        assert status == 401, (user, password, status)

    trace = (agent.bindir / "trace.log").read_text()
    assert "Unknown user 'carol'" in trace
    assert "Incorrect password for alice" in trace
    assert "Incorrect password for guest" in trace  # no such account: still a wrong password
    assert 'Username "alice" Password: "********"' in trace
    assert "User builtin*guest (role Monitoring User) denied access to capability: " \
           "/api/admin-list-plugins" in trace
    for secret in ("Wonder1", "builder", "marble", "adm1n", "d1ag"):
        assert secret not in trace and secret not in agent.log(), secret

    # An administrator may stop the agent through the API.
    status, reply = agent.call("alice", "Wonder1", "<xxx-quit/>")
    assert status == 200 and outcome(reply) == "passed"
    assert agent.proc.wait(timeout=20) == 0


def test_user_map_and_acl_survive_restart(agent, store):
    write_values(store, ACL, [("NonDefaultCaps", REG_SZ, ""), ("NonDefaultRoles", REG_SZ, ""),
                              ("UserMap", REG_SZ, HOST + "\\bob:Management User"),
                              ("Roles", REG_SZ, "Auditors::/api/xxx-echo")])
    agent.set_ports()
    for _ in range(2):
        agent.start()
        status, reply = agent.call("bob", "builder", "<admin-list-plugins/>")
        assert outcome(reply) == "passed", reply
        agent.stop()
        acl = read_values(store, ACL)
        assert acl["UserMap"] == (REG_SZ, HOST + "\\bob:Management User")
        assert acl["Roles"] == (REG_SZ, "Auditors::/api/xxx-echo")
        assert (store / ACL).stat().st_mode & 0o777 == 0o755


# ---- options and persistence ------------------------------------------------------------

def test_first_start_stores_every_option_and_restart_keeps_them(agent, store):
    agent.set_ports([("PLX-Port", REG_SZ, "9090")])
    agent.start()
    with agent.get("/kiln") as reply:
        first_id = re.search(r"system-id: (\w+)", reply.read().decode()).group(1)
    cert_pem = ssl.get_server_certificate(("127.0.0.1", agent.https))
    agent.stop()

    config = read_values(store, CONFIG)
    assert set(config) == {"Guest-Password", "Admin-Password", "Diag-Password",
                           "Remote-Upgrade-Enabled", "HTTP-Port", "HTTPS-Port", "PLX-Name",
                           "PLX-Port", "System-ID", "Tracelog-Verbosity", "Tracelog-Modules"}
    assert config["HTTP-Port"] == (REG_DWORD, str(agent.http))
    assert config["Remote-Upgrade-Enabled"] == (REG_DWORD, "0")
    assert config["PLX-Name"] == (REG_SZ, "palomermanager")
    assert config["PLX-Port"] == (REG_SZ, "9090")  # stored as text, stays text
    assert config["System-ID"][1] == first_id and re.fullmatch(r"[0-9a-f]{16}", first_id)
    assert len(config["Guest-Password"][1]) == 28
    cert = read_values(store, CERT)[""]
    assert cert[0] == REG_SZ and "PRIVATE KEY" in cert[1]
    assert (store / CERT).stat().st_mode & 0o777 == 0o700
    assert (store / CERT / ".values").stat().st_mode & 0o777 == 0o600

    agent.start()
    with agent.get("/kiln") as reply:
        assert "system-id: " + first_id in reply.read().decode()
    assert ssl.get_server_certificate(("127.0.0.1", agent.https)) == cert_pem
    status, reply = agent.call("guest", "marble", "<xxx-noop/>")
    assert status == 200
    agent.stop()


@pytest.mark.parametrize("value,kept", [
    ("1.2.3.4", True), ("1.2.3", False), ("12345", False), ("pm.example.com", True),
    ("fe80::1", True), ("a:b", False), ("   ", True),
])
def test_plx_name_from_the_store(agent, store, value, kept):
    agent.set_ports([("PLX-Name", REG_SZ, value)])
    agent.start()
    agent.stop()
    stored = read_values(store, CONFIG)["PLX-Name"][1]
    if kept:
        assert stored == value.strip()
    else:
        assert stored == "palomermanager"
        assert 'PLX-Name: "{}" is not a valid address.'.format(value) in agent.log()


def test_invalid_stored_port_falls_back_to_the_default(agent, store):
    agent.set_ports([("PLX-Port", REG_DWORD, "70000")])
    agent.start()
    agent.stop()
    assert 'PLX-Port: "70000" is not a valid port number.' in agent.log()
    assert read_values(store, CONFIG)["PLX-Port"] == (REG_DWORD, "8080")


def test_cleared_password_stays_cleared(agent, store):
    agent.set_ports([("Guest-Password", REG_SZ, "")])
    for _ in range(2):
        agent.start()
        status, _ = agent.call("guest", "marble", "<xxx-noop/>")
        assert status == 401
        agent.stop()
        assert read_values(store, CONFIG)["Guest-Password"] == (REG_SZ, "")


def test_legacy_settings_are_moved_on_first_start(agent, store):
    write_values(store, LEGACY + "/Config", [("PLX-Name", REG_SZ, "old-manager"),
                                             ("Guest-Password", REG_SZ, stored_hash("legacy"))])
    write_values(store, LEGACY + "/Acl", [("UserMap", REG_SZ, "guest:Management User")])
    agent.set_ports()
    agent.start()
    status, reply = agent.call("guest", "legacy", "<admin-list-plugins/>")
    assert status == 200 and outcome(reply) == "passed", reply
    agent.stop()
    assert not (store / LEGACY).exists()
    assert read_values(store, CONFIG)["PLX-Name"] == (REG_SZ, "old-manager")
    assert read_values(store, ACL)["UserMap"] == (REG_SZ, "guest:Management User")


# ---- discovery page ---------------------------------------------------------------------

def test_kiln_and_the_cluster_address_guard(agent, store):
    write_values(store, HKLM + "/Cluster/Resources/Disk", [("Name", REG_SZ, "no address")])
    write_values(store, HKLM + "/Cluster/Resources/IP", [("Address", REG_SZ, "127.0.0.2")])
    agent.set_ports()
    agent.start()
    with agent.get("/kiln") as reply:
        assert reply.headers["Content-Type"] == "text/plain"
        text = reply.read().decode()
    assert re.fullmatch(r"magic-number: 7956850551791839595\nsystem-id: [0-9a-f]{16}\n"
                        r"system-name: [^\n]*\nversion: \d+\.\d+\.\d+\.\d+\nfeatures: 0\n"
                        r"os-type: Linux\n", text), text
    with pytest.raises(urllib.error.HTTPError) as refused:
        agent.get("/kiln", address="127.0.0.2")
    assert refused.value.code == 404
    with agent.get("/kiln", https=True) as reply:
        assert reply.read().decode() == text
    assert "Found address 127.0.0.2 for resource IP." in agent.log()
    agent.stop()
