"""Shared fixtures for end-to-end tests: they start the real tvx_agent from a
temporary copy of the bin directory with a temporary store."""
import os
import shutil
import socket

import pytest

BIN_DIR = os.environ.get("TVX_BIN_DIR") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "bin")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def bindir(tmp_path):
    """A private copy of the bin directory (the agent writes its pid file and
    logs beside itself)."""
    dest = tmp_path / "bin"
    shutil.copytree(BIN_DIR, dest, symlinks=True)
    return dest


@pytest.fixture
def store(tmp_path):
    path = tmp_path / "registry"
    path.mkdir()
    return path


@pytest.fixture
def san_roots(tmp_path):
    """The SAN plugin's sources, empty: no HBA library, no iSCSI initiator,
    no storage-management service (the store has no service table), so an
    agent reports no SAN features whatever the machine has."""
    sysfs = tmp_path / "sysfs"
    iscsi = tmp_path / "iscsi"
    sysfs.mkdir()
    iscsi.mkdir()
    return {"TARVEX_HBAAPI_LIBRARY": str(tmp_path / "no-libHBAAPI.so"),
            "TARVEX_SYSFS_ROOT": str(sysfs), "TARVEX_ISCSI_DIR": str(iscsi)}


@pytest.fixture
def agent_env(store, san_roots):
    env = dict(os.environ)
    env.update(san_roots)
    env["TARVEX_REGISTRY"] = str(store)
    env.pop("TARVEX_SERVICE", None)
    env.pop("INVOCATION_ID", None)
    env.pop("NOTIFY_SOCKET", None)
    return env
