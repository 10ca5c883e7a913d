"""Fixtures of the SAN plugin's end-to-end tests: the fake HBA API library
the build makes, iSCSI trees laid out as the kernel does (class entries are
relative links into devices/), and the storage-management service peer."""
import os

import pytest

from agent_support import REG_SZ, stored_hash
from qlsvc_peer import QlsvcPeer

BUILD_DIR = os.environ.get("TVX_BUILD_DIR") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build")
FAKE_HBAAPI = os.path.join(BUILD_DIR, "tests", "fakes", "libfake_hbaapi.so")
ADMIN = [("Admin-Password", REG_SZ, stored_hash("adm1n"))]


@pytest.fixture(autouse=True)
def san_plugin_alone(bindir):
    """The SAN plugin's features are read from /kiln: the file-walk plugin,
    which announces its own, is taken out of the agent's private copy."""
    walker = bindir / "plugin_walker.so"
    if walker.exists():
        walker.unlink()


def sysfs_entry(root, cls, device, files):
    d = root / device
    d.mkdir(parents=True, exist_ok=True)
    for name, text in files.items():
        (d / name).write_text(text + "\n")
    c = root / "class" / cls
    c.mkdir(parents=True, exist_ok=True)
    os.symlink(os.path.join("..", "..", device), str(c / os.path.basename(device)))


class IscsiTree:
    def __init__(self, sysfs, etc):
        self.sys, self.etc = sysfs, etc

    def name(self, text):
        (self.etc / "initiatorname.iscsi").write_text(text)

    def host(self, n, driver="iscsi_tcp", state="running", ip="10.0.0.7"):
        dev = "devices/platform/host{}".format(n)
        sysfs_entry(self.sys, "iscsi_host", dev + "/iscsi_host/host{}".format(n), {"ipaddress": ip})
        sysfs_entry(self.sys, "scsi_host", dev + "/scsi_host/host{}".format(n),
                    {"proc_name": driver, "state": state})
        (self.sys / "module" / driver).mkdir(parents=True, exist_ok=True)
        (self.sys / "module" / driver / "version").write_text("2.0-873\n")

    def session(self, host, sid, target, alias, connections):
        dev = "devices/platform/host{}/session{}".format(host, sid)
        sysfs_entry(self.sys, "iscsi_session", dev + "/iscsi_session/session{}".format(sid),
                    {"targetname": target, "targetalias": alias})
        for cid, (address, port) in enumerate(connections):
            name = "connection{}:{}".format(sid, cid)
            sysfs_entry(self.sys, "iscsi_connection", "{}/{}/iscsi_connection/{}".format(dev, name, name),
                        {"persistent_address": address, "persistent_port": port,
                         "address": address, "port": port})


@pytest.fixture
def iscsi_tree(san_roots):
    from pathlib import Path
    return IscsiTree(Path(san_roots["TARVEX_SYSFS_ROOT"]), Path(san_roots["TARVEX_ISCSI_DIR"]))


@pytest.fixture
def qlsvc(tmp_path, store):
    peer = QlsvcPeer(tmp_path / "Quillet Storage" / "bin", store)
    yield peer
    peer.close()


def fake_hba(agent, tmp_path, config):
    """Points the agent at the fake HBA library with this configuration."""
    path = tmp_path / "hba.conf"
    path.write_text(config)
    agent.env["TARVEX_HBAAPI_LIBRARY"] = FAKE_HBAAPI
    agent.env["FAKE_HBAAPI_CONFIG"] = str(path)
