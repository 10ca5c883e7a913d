"""iSCSI initiators of the SAN plugin in the running agent, from a tree laid
out as open-iscsi and the kernel do."""
from agent_support import accounts, agent, outcome  # noqa: F401
from san_support import ADMIN, iscsi_tree, san_plugin_alone  # noqa: F401


def test_initiator_list(agent, iscsi_tree):
    iscsi_tree.name("InitiatorName=iqn.1993-08.org.debian:01:abc\n")
    (iscsi_tree.etc / "iscsid.conf").write_text("isns.address = 192.168.1.5\n")
    iscsi_tree.host(3)
    iscsi_tree.session(3, 1, "iqn.2001-05.com.example:d1", "one", [("10.0.0.50", "3260")])
    iscsi_tree.session(3, 2, "iqn.2001-05.com.example:d2", "", [("10.0.0.50", "3260"),
                                                                 ("2001:db8::5", "3261")])
    agent.set_ports(ADMIN)
    agent.start()
    kiln = agent.get("/kiln").read().decode()
    assert "features: 4\n" in kiln and "iSCSI" in kiln, kiln
    status, reply = agent.call("admin", "adm1n", "<iscsi-initiator-list/>")
    assert outcome(reply) == "passed", reply
    assert ("<iscsi-initiators><iscsi-initiator-info><iscsi-nodename>iqn.1993-08.org.debian:01:abc"
            "</iscsi-nodename><iscsi-aliasname></iscsi-aliasname><driver-name>iscsi_tcp</driver-name>"
            "<driver-version>2.0-873</driver-version><status>Working</status><is-hba>false</is-hba>"
            "<model-description></model-description><vendor-name></vendor-name>"
            "<firmware-version></firmware-version><instance-name>host3</instance-name>"
            "<target-portal-list-entries><target-portal-list-entry-info><ip-address>10.0.0.50</ip-address>"
            "<ip-port>3260</ip-port><iscsi-nodename>iqn.2001-05.com.example:d1</iscsi-nodename>"
            "<iscsi-alias>one</iscsi-alias></target-portal-list-entry-info><target-portal-list-entry-info>"
            "<ip-address>2001:db8::5</ip-address><ip-port>3261</ip-port>"
            "<iscsi-nodename>iqn.2001-05.com.example:d2</iscsi-nodename><iscsi-alias></iscsi-alias>"
            "</target-portal-list-entry-info></target-portal-list-entries><isns-server-list-entries>"
            "<isns-server-list-entry-info><ip-address>192.168.1.5</ip-address></isns-server-list-entry-info>"
            "</isns-server-list-entries><initiator-portal-list-entries><initiator-portal-list-entry-info>"
            "<ip-address>10.0.0.7</ip-address><initiator-port>0</initiator-port>"
            "</initiator-portal-list-entry-info></initiator-portal-list-entries></iscsi-initiator-info>"
            "</iscsi-initiators>") in reply, reply
    status, reply = agent.call("admin", "adm1n", "<iscsi-adapter-list/>")
    assert outcome(reply) == "13012", reply
    agent.stop()
