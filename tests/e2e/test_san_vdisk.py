"""Virtual disks, cluster information and CIFS shares of the SAN plugin in
the running agent, through the storage-management service peer."""
import re

from agent_support import accounts, agent, outcome  # noqa: F401
from san_support import ADMIN, qlsvc, san_plugin_alone  # noqa: F401

CREATE = ("<vdisk-create><type>{type}</type><unc-path>{unc}</unc-path><drive-letter>E:</drive-letter>"
          "<size>{size}</size><shared>false</shared><initiators><initiator-info><hostname>h1</hostname>"
          "<portname>{port}</portname>{itype}</initiator-info></initiators></vdisk-create>")


def create(agent, unc, size=10, type="LUN", port="10000000c9ab80ff", itype=""):
    return agent.call("admin", "adm1n", CREATE.format(type=type, unc=unc, size=size, port=port,
                                                       itype=itype))[1]


def call(agent, body):
    return agent.call("admin", "adm1n", body)[1]


def test_every_operation_on_every_interface(agent, qlsvc):
    agent.set_ports(ADMIN)
    agent.start()
    kiln = agent.get("/kiln").read().decode()
    assert "features: 8\n" in kiln and "LUN" in kiln, kiln
    about = agent.get("/about").read().decode()
    assert "Quillet Version" in about and "QL 7.2 (build 88)" in about, about
    for version in [2, 3, 4, 5, 6, 7, 8, "newer"]:
        qlsvc.version = version
        qlsvc.disks.clear()
        qlsvc.next_port = 2
        del qlsvc.log[:]
        unc = "\\\\filer\\vol\\v{}".format(version)
        reply = create(agent, unc, size=4294967295, itype="<initiator-type>iscsi</initiator-type>")
        assert outcome(reply) == "passed", (version, reply)
        created = qlsvc.log[-1]
        assert created["Type"] == "1" and created["DriveLetter"] == "E:" and created["Shared"] == "0"
        assert created["Group.0.Host"] == "h1" and created["Group.0.Port.0.Type"] == "1"
        assert outcome(call(agent, "<vdisk-expand><unc-path>{}</unc-path><size>7</size></vdisk-expand>"
                            .format(unc))) == "passed"
        reply = call(agent, "<vdisk-list/>")
        assert outcome(reply) == "passed", (version, reply)
        filer = "<filer-name>filer1</filer-name>" if version != 2 else ""
        assert ("<vdisks><vdisk-info><type>LUN</type><unc-path>{}</unc-path>"
                "<filer-path>/vol/{}</filer-path>{}<serial-number>SN2</serial-number>"
                "<is-read-only>false</is-read-only><is-snapshot>false</is-snapshot><size>7</size>"
                "<is-shared>false</is-shared><scsi-port-number>2</scsi-port-number><bus-number>0</bus-number>"
                "<target-id>1</target-id><lun-id>12</lun-id><is-tandem-src>false</is-tandem-src>"
                "<backed-by-snap-path></backed-by-snap-path><mounts><mount-info><mount>E:</mount></mount-info>"
                "</mounts><initiator-type>iSCSI</initiator-type><initiator-port-name>10000000c9ab80ff"
                "</initiator-port-name></vdisk-info></vdisks>").format(unc, unc[-2:], filer) in reply, (version, reply)
        reply = call(agent, "<vdisk-system-info-get/>")
        assert ("<is-clustered>true</is-clustered><cluster-name>clu1</cluster-name>"
                "<file-version>6.2.1.3</file-version><cluster-nodes><cluster-node-info>"
                "<node-name>node-a</node-name><is-mpio-installed>true</is-mpio-installed>"
                "<drive-mask>12</drive-mask></cluster-node-info><cluster-node-info><node-name>node-b</node-name>"
                "<is-mpio-installed>false</is-mpio-installed><drive-mask>0</drive-mask></cluster-node-info>"
                "</cluster-nodes><cluster-groups><cluster-group-info><group-name>grp</group-name>"
                "<is-active>true</is-active></cluster-group-info></cluster-groups>") in reply, (version, reply)
        assert outcome(call(agent, "<vdisk-delete><unc-path>{}</unc-path></vdisk-delete>".format(unc))) == "passed"
        assert qlsvc.disks == []
        opened = [m for m in qlsvc.methods() if m.startswith("open IVirtualDisk")]
        assert (opened == []) == (version == "newer")
    agent.stop()


def test_versions_and_interfaces_refused(agent, qlsvc):
    agent.set_ports(ADMIN)
    agent.start()
    qlsvc.set_product("2.1.0.584")
    reply = call(agent, "<vdisk-list/>")
    assert outcome(reply) == "13012" and 'reason="Quillet version too old"' in reply, reply
    qlsvc.set_product("2.1.0.585")
    assert outcome(call(agent, "<vdisk-list/>")) == "passed"
    for version in (1, 9):
        qlsvc.version = version
        reply = call(agent, "<vdisk-system-info-get/>")
        assert outcome(reply) == "13012", reply
        assert 'reason="Unsupported VirtualDisk interface version: {}"'.format(version) in reply
    qlsvc.version = 5
    (qlsvc.dir / "QLSvc.version").unlink()
    reply = call(agent, "<vdisk-list/>")
    assert outcome(reply) == "13114" and 'reason="GetFileVersionInfoSize failed (2)"' in reply, reply
    agent.stop()
    # The first reason of the process is logged once as a warning.
    assert agent.log().count("Quillet version too old") == 1


def test_result_code_messages(agent, qlsvc):
    agent.set_ports(ADMIN)
    agent.start()
    # From the message library; with no message the code in decimal; a
    # system code's errno text; a create of type FCP makes a LUN disk.
    reply = call(agent, "<vdisk-delete><unc-path>nope</unc-path></vdisk-delete>")
    assert 'reason="IVirtualDisk::DeleteVirtualDisk() failed: No such virtual disk."' in reply, reply
    qlsvc.codes["ExpandVirtualDisk"] = 0x80040999
    reply = call(agent, "<vdisk-expand><unc-path>u</unc-path><size>3</size></vdisk-expand>")
    assert 'reason="IVirtualDisk::ExpandVirtualDisk() failed: 2147748249"' in reply, reply
    qlsvc.codes["CreateVirtualDisk"] = 0x8007000D  # EACCES
    reply = create(agent, "u", type="FCP")
    assert outcome(reply) == "13114", reply
    assert 'reason="IVirtualDisk::CreateVirtualDisk() failed: Permission denied"' in reply, reply
    assert qlsvc.log[-1]["Type"] == "1"
    qlsvc.version = "newer"
    qlsvc.codes["EnumVirtualDisks"] = 0x80004005
    reply = call(agent, "<vdisk-list/>")
    assert 'reason="IPluginSANSupport::EnumVirtualDisks() failed: 2147500037"' in reply, reply
    qlsvc.codes["IPluginSANSupport"] = 0x80040154
    qlsvc.codes["IVirtualDisk"] = 0x80040154
    qlsvc.version = 5
    reply = call(agent, "<vdisk-list/>")
    assert 'reason="CoCreateInstance() failed: 2147746132"' in reply, reply
    qlsvc.codes.clear()
    reply = create(agent, "u", itype="<initiator-type>sas</initiator-type>")
    assert outcome(reply) == "13115" and 'reason="Invalid initiator type: sas"' in reply, reply
    agent.stop()


def test_initiator_data_of_lun_disks(agent, qlsvc):
    agent.set_ports(ADMIN)
    agent.start()
    assert outcome(create(agent, "a", itype="<initiator-type>FCP</initiator-type>", port="p-a")) == "passed"
    assert outcome(create(agent, "b", port="p-b")) == "passed"  # FCP when absent
    qlsvc.disks.append(dict(qlsvc.disks[0], UncPath="c", ScsiPort=9, InitiatorType="7"))
    qlsvc.disks.append(dict(qlsvc.disks[0], UncPath="vld", ScsiPort=10, Type="0"))
    reply = call(agent, "<vdisk-list/>")
    disks = re.findall(r"<vdisk-info>.*?</vdisk-info>", reply)
    assert len(disks) == 4, reply
    assert "<initiator-type>FCP</initiator-type><initiator-port-name>p-a</initiator-port-name>" in disks[0]
    assert "<initiator-port-name>p-b</initiator-port-name>" in disks[1]
    assert "initiator-type" not in disks[2] and "initiator-type" not in disks[3]
    assert "<type>VLD</type>" in disks[3]
    # Initiator data is asked for LUN disks only.
    assert [r.get("ScsiPort") for r in qlsvc.log if r.get("method") == "GetInitiatorData"][-3:] == ["2", "3", "9"]
    agent.stop()


def test_hung_service_times_out_and_agent_keeps_serving(agent, qlsvc, tmp_path):
    points = tmp_path / "testpoints"
    points.write_text("testpoint -m qlsvc -n timeout-ms -e 1 -r 300\n")
    agent.env["TARVEX_TESTPOINTS"] = str(points)
    agent.set_ports(ADMIN)
    agent.start()
    qlsvc.hang.add("EnumVirtualDisks")
    reply = call(agent, "<vdisk-list/>")
    assert outcome(reply) == "13114", reply
    assert 'reason="IVirtualDisk::EnumVirtualDisks() failed: Connection timed out"' in reply, reply
    qlsvc.hang.clear()
    assert outcome(call(agent, "<vdisk-list/>")) == "passed"
    agent.stop()


def test_cifs_shares(agent, qlsvc, tmp_path):
    conf = tmp_path / "smb.conf"
    conf.write_text("[global]\n   workgroup = WG\n[data]\n   path = /srv/data\n[homes]\n   browseable = no\n")
    agent.env["TARVEX_SMB_CONF"] = str(conf)
    agent.set_ports(ADMIN)
    agent.start()
    reply = call(agent, "<vdisk-cifs-share-list><hostnames><hostname-info><hostname>LOCALHOST</hostname>"
                        "</hostname-info><hostname-info><hostname>127.0.0.1</hostname></hostname-info>"
                        "</hostnames></vdisk-cifs-share-list>")
    assert outcome(reply) == "passed", reply
    share = ("<cifs-share><share-name>data</share-name><share-path>/srv/data</share-path></cifs-share>")
    assert ("<cifs-share-infos><cifs-share-info><cifs-name>LOCALHOST</cifs-name>" + share +
            "</cifs-share-info><cifs-share-info><cifs-name>127.0.0.1</cifs-name>" + share +
            "</cifs-share-info></cifs-share-infos>") in reply, reply
    reply = call(agent, "<vdisk-cifs-share-list><hostnames><hostname-info><hostname>filer.example.invalid"
                        "</hostname></hostname-info></hostnames></vdisk-cifs-share-list>")
    assert outcome(reply) == "13114", reply
    assert 'reason="NetShareEnum() failed for filer.example.invalid"' in reply
    agent.stop()


def test_cifs_without_service_is_not_supported(agent):
    agent.set_ports(ADMIN)
    agent.start()
    reply = call(agent, "<vdisk-cifs-share-list><hostnames><hostname-info><hostname>localhost</hostname>"
                        "</hostname-info></hostnames></vdisk-cifs-share-list>")
    assert outcome(reply) == "13012", reply
    agent.stop()
