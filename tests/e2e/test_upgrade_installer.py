"""A remote upgrade with the built installer: an agent installed under a
temporary root receives the installer on "/upgrade" from root (through
nss_wrapper and pam_wrapper), and comes back from the unattended upgrade
with its program replaced, answering again."""
import hashlib
import http.client
import os
import time

import pytest

from agent_support import PAM_MATRIX, WRAPPER_DIR
from setup_support import INSTALLER, PROGRAM_SUBDIR, Installed, basic_auth, gone

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="installing needs root")


@pytest.fixture
def root_account(tmp_path):
    d = tmp_path / "accounts"
    d.mkdir()
    (d / "passwd").write_text("root:x:0:0::/root:/bin/sh\n")
    (d / "group").write_text("root:x:0:\n")
    (d / "passdb").write_text("root:Upgr4de:tvx_agent\n")
    (d / "pam.d").mkdir()
    (d / "pam.d/tvx_agent").write_text(
        "auth required {0} passdb={1}\naccount required {0} passdb={1}\n".format(
            PAM_MATRIX, d / "passdb"))
    return {
        "LD_PRELOAD": WRAPPER_DIR + "/libpam_wrapper.so:" + WRAPPER_DIR + "/libnss_wrapper.so",
        "PAM_WRAPPER": "1", "PAM_WRAPPER_SERVICE_DIR": str(d / "pam.d"),
        "TARVEX_PAM_SERVICE": "tvx_agent",
        "NSS_WRAPPER_PASSWD": str(d / "passwd"), "NSS_WRAPPER_GROUP": str(d / "group"),
    }


def test_remote_upgrade_with_the_installer(tmp_path, root_account):
    root = tmp_path / "root"
    root.mkdir()
    inst = Installed(root).configure()
    try:
        result = inst.setup(env=inst.env(**root_account))
        assert result.returncode == 0, result
        inst.wait_answering()
        old_pid = inst.pid()
        program = root / PROGRAM_SUBDIR / "tvx_agent"
        old_inode = os.stat(program).st_ino

        package = open(INSTALLER, "rb").read()
        conn = http.client.HTTPConnection("127.0.0.1", inst.http, timeout=60)
        conn.request("POST", "/upgrade", body=package, headers={
            "Authorization": basic_auth("root", "Upgr4de"),
            "X-Kiln-Filename": "agent-upgrade.run",
            "X-Kiln-MD5": hashlib.md5(package).hexdigest()})
        assert conn.getresponse().status == 202
        conn.close()

        log = root / PROGRAM_SUBDIR / "agentsetup.log"
        end = time.time() + 90
        while time.time() < end:
            pid = inst.pid()
            if pid and pid != old_pid and log.exists() and "is installed in" in log.read_text():
                break
            time.sleep(0.2)
        text = log.read_text() if log.exists() else "(no log)"
        assert "unattended upgrade" in text, text
        assert "is installed in {}".format(root / PROGRAM_SUBDIR) in text, text
        assert 'status="passed"' in inst.wait_answering()
        new_pid = inst.pid()
        assert new_pid != old_pid
        assert os.stat(program).st_ino != old_inode
        assert os.stat("/proc/{}/exe".format(new_pid)).st_ino == os.stat(program).st_ino
        assert gone(old_pid)
    finally:
        inst.stop_quietly()
