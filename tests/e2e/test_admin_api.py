"""The administration APIs against the real tvx_agent: options read and
changed through the API (passwords never shown, in replies or traces), roles
and the user map changed by an administrator and seen by the next capability
check and after a restart, the role table and the capability list."""
import html
import re

from agent_support import (ACL, CONFIG, HOST, REG_DWORD, REG_SZ, accounts, agent,  # noqa: F401
                           outcome, read_values)

ADMIN = ("alice", "Wonder1")  # an administrator: Super User

AGENT_APIS = [
    "admin-create-role", "admin-destroy-role", "admin-get-capabilities", "admin-get-options",
    "admin-get-role-table", "admin-get-user-map", "admin-list-plugins",
    "admin-modify-default-roles-enabled", "admin-modify-role", "admin-modify-user-role-mapping",
    "admin-set-options", "admin-who-am-i", "interface-list", "system-get-api-version",
    "system-get-cpu-usage", "system-get-info", "system-get-version", "xxx-crash", "xxx-echo",
    "xxx-noop", "xxx-quit",
]


def call(agent, body, user=ADMIN):
    status, reply = agent.call(user[0], user[1], body)
    assert status == 200, reply
    return reply


def reason(reply):
    """The reason attribute as sent, entities decoded and line ends kept."""
    m = re.search(r'reason="([^"]*)"', reply)
    assert m, reply
    return html.unescape(m.group(1))


def set_options(*items):
    return "<admin-set-options><options>{}</options></admin-set-options>".format("".join(
        "<admin-option-info><option-name>{}</option-name><option-value>{}</option-value>"
        "</admin-option-info>".format(n, v) for n, v in items))


def get_options(agent, user=ADMIN):
    reply = call(agent, "<admin-get-options/>", user)
    assert outcome(reply) == "passed", reply
    return re.findall(r"<admin-option-info><option-name>([^<]*)</option-name>"
                      r"<option-value>([^<]*)</option-value></admin-option-info>", reply)


def test_options_through_the_api(agent, store):
    agent.set_ports()
    agent.start()
    before = read_values(store, CONFIG)

    # Refused changes: every message on a line of its own, nothing changes.
    refused = [
        (set_options(("HTTP-Port", "0")), 'HTTP-Port: "0" is not a valid port number.\n'),
        (set_options(("Frobnicate", "1")), 'No option named "Frobnicate".\n'),
        (set_options(("PLX-Port", "9999"), ("HTTPS-Port", "70000")),
         'HTTPS-Port: "70000" is not a valid port number.\n'),
    ]
    for body, text in refused:
        reply = call(agent, body)
        assert outcome(reply) == "19004" and reason(reply) == text, reply
    assert read_values(store, CONFIG) == before

    # Several changes at once, stored at once; passwords read as the mask.
    reply = call(agent, set_options(("PLX-Name", "mgr.example.com"), ("PLX-Port", "9090"),
                                    ("Admin-Password", "N3wAdmin")))
    assert outcome(reply) == "passed", reply
    config = read_values(store, CONFIG)
    assert config["PLX-Name"] == (REG_SZ, "mgr.example.com")
    assert config["PLX-Port"] == (REG_DWORD, "9090")
    assert config["Admin-Password"][1] not in ("", "N3wAdmin")
    options = get_options(agent)
    assert ("Admin-Password", "********") in options
    assert ("Guest-Password", "********") in options
    assert "Diag-Password" not in dict(options)  # unset
    assert dict(options)["HTTP-Port"] == str(agent.http)
    assert "N3wAdmin" not in str(options) and config["Admin-Password"][1] not in str(options)
    assert outcome(call(agent, "<admin-list-plugins/>", ("admin", "N3wAdmin"))) == "passed"

    # What was read, sent back, changes nothing: the mask means "unchanged".
    reply = call(agent, set_options(*options))
    assert outcome(reply) == "passed", reply
    assert read_values(store, CONFIG) == config
    assert outcome(call(agent, "<xxx-noop/>", ("admin", "N3wAdmin"))) == "passed"
    assert outcome(call(agent, "<xxx-noop/>", ("guest", "marble"))) == "passed"
    # The management user may read the options too.
    assert get_options(agent, ("admin", "N3wAdmin")) == options
    agent.stop()

    agent.start()
    assert ("PLX-Name", "mgr.example.com") in get_options(agent)
    assert outcome(call(agent, "<xxx-noop/>", ("admin", "N3wAdmin"))) == "passed"
    agent.stop()


def test_traces_of_option_changes_hide_passwords(agent, store):
    agent.set_ports([("Tracelog-Verbosity", REG_DWORD, "128"),
                     ("Tracelog-Modules", REG_SZ, "httpd")])
    agent.start()
    reply = call(agent, set_options(("Admin-Password", "Tr4ceMe1"), ("PLX-Port", "9191"),
                                    ("Diag-Password", "Tr4ceMe2")))
    assert outcome(reply) == "passed", reply
    reply = call(agent, set_options(("admin-password", "Tr4ceMe3")))  # no such option
    assert outcome(reply) == "19004", reply
    agent.stop()
    trace = (agent.bindir / "trace.log").read_text()
    assert "<option-value>9191</option-value>" in trace  # bodies are traced
    assert "<option-name>Admin-Password</option-name><option-value>********" in trace
    for secret in ("Tr4ceMe1", "Tr4ceMe2", "Tr4ceMe3", "Wonder1"):
        assert secret not in trace and secret not in agent.log(), secret


def test_roles_and_user_map_take_effect_and_survive_restart(agent, store):
    agent.set_ports()
    agent.start()
    bob = ("bob", "builder")
    assert outcome(call(agent, "<admin-get-user-map/>", bob)) == "13003"
    for body in [
        "<admin-create-role><role-name>Auditors</role-name></admin-create-role>",
        "<admin-modify-role><role-name>Auditors</role-name><add-capabilities>"
        "<admin-capability>/api/xxx-echo</admin-capability>"
        "<admin-capability>/api/admin-get-user-map</admin-capability>"
        "</add-capabilities></admin-modify-role>",
        "<admin-modify-user-role-mapping><user-name>{}\\bob</user-name>"
        "<role-name>Auditors</role-name></admin-modify-user-role-mapping>".format(HOST),
    ]:
        reply = call(agent, body)
        assert outcome(reply) == "passed", (body, reply)
    reply = call(agent, "<admin-create-role><role-name>auditors</role-name></admin-create-role>")
    assert outcome(reply) == "19008" and reason(reply) == "Role already exists"

    for _ in range(2):
        reply = call(agent, "<xxx-echo><input-string>hi</input-string></xxx-echo>", bob)
        assert "<echoed-string>hi</echoed-string>" in reply, reply
        reply = call(agent, "<admin-get-user-map/>", bob)
        assert ("<admin-user-map-info><user-name>{}\\bob</user-name><role-name>Auditors"
                "</role-name></admin-user-map-info>".format(HOST)) in reply, reply
        # The new role inherits nothing, so bob lost the monitoring grants.
        assert outcome(call(agent, "<xxx-noop/>", bob)) == "13003"
        agent.stop()
        acl = read_values(store, ACL)
        assert acl["Roles"] == (REG_SZ, "Auditors::/api/xxx-echo,/api/admin-get-user-map")
        assert HOST + "\\bob:Auditors" in acl["UserMap"][1]
        agent.start()

    assert outcome(call(agent, "<admin-destroy-role><role-name>Auditors</role-name>"
                               "</admin-destroy-role>")) == "passed"
    assert outcome(call(agent, "<xxx-echo><input-string>hi</input-string></xxx-echo>",
                        bob)) == "13003"
    agent.stop()


def test_role_table_and_capabilities(agent, store):
    agent.set_ports()
    agent.start()
    reply = call(agent, "<admin-get-capabilities/>")
    caps = re.findall(r"<admin-capability>([^<]*)</admin-capability>", reply)
    assert caps[:21] == ["/api/" + name for name in AGENT_APIS], caps

    reply = call(agent, "<admin-get-role-table/>")
    assert re.search(r"<results status=\"passed\"><default-roles>.*</default-roles>"
                     r"<defined-roles/><no-default-acls>false</no-default-acls>"
                     r"<non-default-roles/><non-default-capabilities/></results>", reply), reply
    assert ("<admin-role-info><role-name>Authenticated User</role-name><inherit-roles>"
            "<admin-role>Monitoring User</admin-role></inherit-roles></admin-role-info>") in reply

    reply = call(agent, "<admin-modify-default-roles-enabled><no-default-acls>true"
                        "</no-default-acls></admin-modify-default-roles-enabled>")
    assert outcome(reply) == "passed", reply
    reply = call(agent, "<admin-get-role-table/>")
    assert re.search(r"<defined-roles/><no-default-acls>true</no-default-acls></results>",
                     reply), reply
    assert "non-default" not in reply
    # Without the defaults the guest holds nothing any more.
    assert outcome(call(agent, "<xxx-noop/>", ("guest", "marble"))) == "13003"
    agent.stop()
    acl = read_values(store, ACL)
    assert acl["NonDefaultCaps"] == (REG_SZ, "*") and acl["NonDefaultRoles"] == (REG_SZ, "")
