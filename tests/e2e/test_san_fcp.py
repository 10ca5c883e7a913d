"""Fibre Channel reporting of the SAN plugin in the running agent, over the
fake HBA API library and the real Debian one."""
import re

from agent_support import accounts, agent, outcome  # noqa: F401
from san_support import ADMIN, fake_hba, san_plugin_alone  # noqa: F401


def test_adapter_tree_and_port_details(agent, tmp_path):
    fake_hba(agent, tmp_path,
             "adapter hba0 model=QX-2 serial=S1 driver=qfc driver_version=8.1 firmware=fw9 "
             "hardware=rev3 description=Dual%20port\n"
             "port wwnn=20000000c9abcdef wwpn=10000000c9ab80ff type=5 state=2 speed=4 supported=2 "
             "osdev=/dev/fc_host3 stats_base=7\n"
             "port wwnn=ff80a0b0c0d0e0f0 wwpn=fffefdfcfbfaf9f8 type=4 state=6 speed=8 stats_status=2\n")
    agent.set_ports(ADMIN)
    agent.start()
    assert "features: 2\n" in agent.get("/kiln").read().decode()

    status, reply = agent.call("admin", "adm1n", "<fcp-adapter-list/>")
    assert outcome(reply) == "passed", reply
    assert ("<fcp-adapters><fcp-adapter-info><name>hba0</name><driver-name>qfc</driver-name>"
            "<model>QX-2</model><model-description>Dual port</model-description>"
            "<serial-number>S1</serial-number><hardware-version>rev3</hardware-version>"
            "<driver-version>8.1</driver-version><firmware-version>fw9</firmware-version>"
            "<fcp-adapter-ports><fcp-adapter-port-info><os-device-name>/dev/fc_host3</os-device-name>"
            "<wwnn>20000000c9abcdef</wwnn><wwpn>10000000c9ab80ff</wwpn><port-type>Fabric</port-type>"
            "<port-state>Operational</port-state><supported-speed>2 GBit/sec</supported-speed>"
            "<negotiated-speed>10 GBit/sec</negotiated-speed></fcp-adapter-port-info>"
            "<fcp-adapter-port-info><os-device-name>/dev/fc0</os-device-name><wwnn>ff80a0b0c0d0e0f0</wwnn>"
            "<wwpn>fffefdfcfbfaf9f8</wwpn><port-type>Unknowm</port-type><port-state>Link Down</port-state>"
            "<supported-speed>2 GBit/sec</supported-speed><negotiated-speed>Unknown</negotiated-speed>"
            "</fcp-adapter-port-info></fcp-adapter-ports></fcp-adapter-info></fcp-adapters>") in reply, reply

    # Every port whose statistics could be read, the failing one left out.
    status, reply = agent.call("admin", "adm1n", "<fcp-port-details/>")
    assert outcome(reply) == "passed", reply
    assert reply.count("<fcp-port-info>") == 1, reply
    assert ("<fcp-port-info><wwpn>10000000c9ab80ff</wwpn><seconds-since-reset>7</seconds-since-reset>"
            "<tx-frames>8</tx-frames>") in reply and "<invalid-crc-count>21</invalid-crc-count>" in reply

    status, reply = agent.call("admin", "adm1n",
                               "<fcp-port-details><port-name>fffefdfcfbfaf9f8</port-name></fcp-port-details>")
    assert outcome(reply) == "13114", reply
    assert 'reason="Failed to get statistics for port hba0[1]: Not Supported"' in reply

    status, reply = agent.call("admin", "adm1n",
                               "<fcp-port-details><port-name>FFFEFDFCFBFAF9F8</port-name></fcp-port-details>")
    assert outcome(reply) == "passed" and "<fcp-ports/>" in reply, reply

    # The monitoring role reads adapters but may not create disks.
    status, reply = agent.call("guest", "marble", "<fcp-adapter-list/>")
    assert outcome(reply) == "passed", reply
    status, reply = agent.call("guest", "marble", "<vdisk-create/>")
    assert outcome(reply) == "13003", reply
    agent.stop()
    assert "Loaded HBAAPI shared library" in agent.log()


def test_without_library_fcp_is_not_supported(agent):
    agent.set_ports(ADMIN)
    agent.start()
    assert "features: 0\n" in agent.get("/kiln").read().decode()
    for api in ("fcp-adapter-list", "fcp-port-details", "iscsi-adapter-list", "iscsi-port-details",
                "iscsi-initiator-list", "vdisk-list", "vdisk-system-info-get"):
        status, reply = agent.call("admin", "adm1n", "<{}/>".format(api))
        assert outcome(reply) == "13012" and 'reason="Operation not supported"' in reply, (api, reply)
    agent.stop()
    assert "Loaded HBAAPI shared library" not in agent.log()


def test_real_debian_library_is_loaded(agent):
    """The Debian common library without vendor libraries configured: it
    loads and maps, and its HBA_LoadLibrary reports a failure, so the
    feature stays off and the calls answer "not supported"."""
    agent.env["TARVEX_HBAAPI_LIBRARY"] = "libHBAAPI.so.2"
    agent.set_ports(ADMIN)
    agent.start()
    kiln = agent.get("/kiln").read().decode()
    status, reply = agent.call("admin", "adm1n", "<fcp-adapter-list/>")
    agent.stop()
    log = agent.log()
    assert "Loaded HBAAPI shared library" in log and "Failed to map" not in log, log
    if "HBA_LoadLibrary() failed" in log:
        assert outcome(reply) == "13012" and "features: 0\n" in kiln
    else:  # vendor libraries present: FCP is offered and the list answers
        assert outcome(reply) == "passed" and re.search(r"features: \d*[2367]\b", kiln)
