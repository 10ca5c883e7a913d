"""agentsetup.sh through the real installer, into a temporary root (--root):
what it installs with which owners and modes, the agent it starts, a
reinstall over a running agent, uninstall and purge against a snapshot, and
the refusals that change nothing."""
import fcntl
import os
import stat

import pytest

from agent_support import CERT, CONFIG, read_values
from setup_support import (ENTRY, INSTALLER, PROGRAM_SUBDIR, SETUP_SCRIPT, Installed, files_of,
                           gone, run)

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="installing needs root")


@pytest.fixture
def installed(tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    inst = Installed(root)
    yield inst
    inst.stop_quietly()


def mode_owner(path):
    st = os.lstat(path)
    return stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid


def test_install_reinstall_uninstall_purge(installed):
    root = installed.root
    before = files_of(root)
    installed.configure()

    result = installed.setup()
    assert result.returncode == 0, result
    assert "systemd is not used for this installation" in result.stdout
    program_dir = root / PROGRAM_SUBDIR
    assert mode_owner(program_dir) == (0o755, 0, 0)
    assert mode_owner(program_dir / "tvx_agent") == (0o755, 0, 0)
    assert mode_owner(program_dir / "libagentcore.so") == (0o644, 0, 0)
    assert mode_owner(root / "etc/pam.d/tvx_agent") == (0o644, 0, 0)
    assert mode_owner(root / "etc/systemd/system/tvx_agent.service") == (0o644, 0, 0)
    assert "KillMode=process" in (root / "etc/systemd/system/tvx_agent.service").read_text()
    entry = installed.entry()
    assert entry["ImagePath"] == (1, str(program_dir / "tvx_agent"))
    assert entry["DependOnService"][0] == 7, "written by the agent's own check"
    assert "SystemdUnit" not in entry
    assert not [p for p in program_dir.iterdir() if p.name.startswith(".")]

    assert 'status="passed"' in installed.wait_answering()
    first_pid = installed.pid()
    cert = read_values(installed.store, CERT)
    assert cert, "the agent made its certificate"
    config = read_values(installed.store, CONFIG)

    # A reinstall stops the running agent, replaces its files and starts it
    # again on the same ports with the same certificate.
    old_inode = os.stat(program_dir / "tvx_agent").st_ino
    result = installed.setup()
    assert result.returncode == 0, result
    assert "Stopping the running agent" in result.stdout
    assert 'status="passed"' in installed.wait_answering()
    assert installed.pid() != first_pid
    assert os.stat(program_dir / "tvx_agent").st_ino != old_inode, "replaced by a rename"
    assert read_values(installed.store, CERT) == cert
    assert read_values(installed.store, CONFIG) == config

    # Uninstall keeps configuration and run-time files only.
    pid = installed.pid()
    result = installed.setup("-u")
    assert result.returncode == 0, result
    assert gone(pid)
    left = set(files_of(root)) - set(before)
    store = "var/lib/tarvex/registry/"
    for path in left:
        assert path.startswith(store + "HKEY_LOCAL_MACHINE/Software/Tarvex/Agent/") or \
            path.startswith(store + "HKEY_LOCAL_MACHINE/SYSTEM/CurrentControlSet/Services/EventLog/") or \
            (path.startswith(PROGRAM_SUBDIR + "/") and path.endswith((".log", ".pid"))), path
    assert not (root / ENTRY).exists()
    assert read_values(installed.store, CONFIG) == config

    result = installed.setup("-u", "--purge")
    assert result.returncode == 0, result
    assert files_of(root) == before
    assert not (root / "opt/tarvex").exists()
    assert not (root / "var/lib/tarvex").exists()


def test_a_changed_pam_file_is_kept(installed):
    installed.configure()
    assert installed.setup("--no-start").returncode == 0
    pam = installed.root / "etc/pam.d/tvx_agent"
    original = pam.read_text()
    pam.write_text(original + "# local change\n")
    result = installed.setup("--no-start")
    assert result.returncode == 0, result
    assert pam.read_text() == original + "# local change\n"
    assert (installed.root / "etc/pam.d/tvx_agent.tarvex-new").read_text() == original
    assert installed.setup("-u").returncode == 0
    assert pam.exists(), "configuration stays on uninstall"
    assert not (installed.root / "etc/pam.d/tvx_agent.tarvex-new").exists()
    assert installed.setup("-u", "--purge").returncode == 0
    assert not pam.exists()


def test_refusals_change_nothing(installed, tmp_path):
    root = installed.root
    installed.configure()
    before = files_of(root)
    fake_bin = tmp_path / "bin"
    fake_bin.mkdir()
    (fake_bin / "dpkg-query").write_text(
        '#!/bin/sh\nfor a; do p=$a; done\n'
        '[ "$p" = libminizip1 ] && { echo not-installed; exit 0; }\nexec /usr/bin/dpkg-query "$@"\n')
    (fake_bin / "dpkg-query").chmod(0o755)
    setup = [INSTALLER, "--root", str(root)]

    def locked():
        fd = os.open(root, os.O_RDONLY)
        fcntl.flock(fd, fcntl.LOCK_EX)
        try:
            return run(setup, env=installed.env())
        finally:
            os.close(fd)

    dpkg = root / "var/lib/dpkg"
    cases = [
        ("not root", lambda: run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                  "sh", SETUP_SCRIPT, "-v", "tvx", "--root", str(root)],
                                 env=installed.env()), 1, "must be run as root"),
        ("locked", locked, 1, "another setup is running"),
        ("missing package", lambda: run(setup, env=installed.env(
            PATH="{}:{}".format(fake_bin, os.environ["PATH"]))), 1,
         "install them with: apt-get install libminizip1"),
        ("usage", lambda: run(["sh", SETUP_SCRIPT, "--root", str(root)]), 2, "usage:"),
        ("purge alone", lambda: run(setup + ["--purge"]), 2, "usage:"),
    ]
    for name, call, status, text in cases:
        result = call()
        assert result.returncode == status, (name, result)
        assert text in result.stderr, (name, result.stderr)
        assert files_of(root) == before, name

    dpkg.mkdir(parents=True)
    (dpkg / "status").write_text(
        "Package: tarvex-agent\nStatus: install ok installed\nVersion: 1\n"
        "Architecture: amd64\nMaintainer: x\nDescription: x\n")
    before = files_of(root)
    result = run(setup, env=installed.env())
    assert result.returncode == 1
    assert "the Debian package tarvex-agent is installed" in result.stderr
    assert files_of(root) == before


def test_a_failed_step_is_named(installed):
    installed.configure()
    # The program directory's place is taken by a file.
    (installed.root / "opt/tarvex").mkdir(parents=True)
    (installed.root / PROGRAM_SUBDIR).write_text("in the way")
    result = installed.setup("--no-start")
    assert result.returncode == 1
    assert "agentsetup.sh: failed: Installing the program files" in result.stderr
    assert (installed.root / PROGRAM_SUBDIR).read_text() == "in the way"


# Installs into the real paths inside a private mount namespace whose /opt,
# /etc/systemd/system, /etc/pam.d and /var/lib are fresh tmpfs mounts (the
# package database is bound back in for the dependency check), with a fake
# systemctl that records its calls and a systemd run directory of the test's.
SYSTEMD_RUN = r'''
set -eu
out=$1; installer=$2
saved=$out/saved-var-lib
mkdir -p "$saved"
mount --bind /var/lib "$saved"
for dir in /opt /etc/systemd/system /etc/pam.d /var/lib; do
    mount -t tmpfs none "$dir"
done
mkdir /var/lib/dpkg
mount --bind "$saved/dpkg" /var/lib/dpkg
umount "$saved"
export TARVEX_SYSTEMD_RUN_DIR="$out/run-systemd" PATH="$out/bin:$PATH"
rc=0
"$installer" > "$out/install.out" 2>&1 || rc=$?
echo "install $rc" >> "$out/status"
cat /var/lib/tarvex/registry/HKEY_LOCAL_MACHINE/SYSTEM/CurrentControlSet/Services/tvx_agent/.values > "$out/entry"
ls /etc/systemd/system > "$out/units"
rc=0
"$installer" -u > "$out/uninstall.out" 2>&1 || rc=$?
echo "uninstall $rc" >> "$out/status"
ls -A /etc/systemd/system /opt > "$out/after" 2>&1
'''


def test_under_systemd_the_unit_is_enabled_and_started(tmp_path):
    out = tmp_path
    (out / "run-systemd").mkdir()
    (out / "bin").mkdir()
    (out / "bin/systemctl").write_text('#!/bin/sh\necho "$*" >> {}/calls\n'.format(out))
    (out / "bin/systemctl").chmod(0o755)
    result = run(["unshare", "-m", "--propagation", "private", "sh", "-c", SYSTEMD_RUN, "sh",
                  str(out), INSTALLER])
    assert result.returncode == 0, result
    status = (out / "status").read_text()
    assert status == "install 0\nuninstall 0\n", (status, (out / "install.out").read_text())
    entry = (out / "entry").read_text()
    assert "name=ImagePath&type=1&data=%2Fopt%2Ftarvex%2Fagent%2Ftvx_agent\n" in entry
    assert "name=SystemdUnit&type=1&data=tvx_agent.service\n" in entry
    assert (out / "units").read_text() == "tvx_agent.service\n"
    assert (out / "calls").read_text().splitlines() == [
        "daemon-reload", "enable --now tvx_agent.service",
        "disable --now tvx_agent.service", "daemon-reload"]
    assert "tvx_agent.service" not in (out / "after").read_text()
