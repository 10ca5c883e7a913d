"""The request gate and the agent's settings, against the real tvx_agent:
built-in users and local accounts (PAM through pam_wrapper and pam_matrix,
accounts through nss_wrapper) against the built-in roles, options, the
certificate and the access-control tables across restarts, the legacy move,
and the discovery page."""
import re
import socket
import ssl
import time
import urllib.error

import pytest

from agent_support import (ACL, CERT, CONFIG, HKLM, HOST, LEGACY, REG_DWORD, REG_SZ, Agent,  # noqa: F401
                           accounts, agent, outcome, quote, read_values, remove_plugins,
                           stored_hash, write_values)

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
    remove_plugins(agent.bindir)  # the agent's own options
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
    remove_plugins(agent.bindir)  # the agent's own features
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
