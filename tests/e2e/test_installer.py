"""The self-extracting installer: variants built around archives that
tests/installer/make_zips.py writes, run as a caller would, each with a
private TMPDIR that must be empty again afterwards."""
import os
import re
import signal
import subprocess
import tarfile
import time
import zipfile

import pytest

BUILD_DIR = os.environ.get("TVX_BUILD_DIR") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build")
TESTS_DIR = os.path.join(BUILD_DIR, "tests")
NOT_ROOT = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]

needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="needs root")


def variant(name):
    return os.path.join(TESTS_DIR, "installer_" + name)


def run(name, args=(), tmpdir=None, cwd=None, prefix=(), env=None):
    environment = dict(os.environ)
    environment.update(env or {})
    if tmpdir is not None:
        environment["TMPDIR"] = str(tmpdir)
    return subprocess.run(list(prefix) + [variant(name)] + list(args), cwd=cwd,
                          env=environment, capture_output=True, text=True, timeout=60)


@pytest.fixture
def tmpdir_env(tmp_path):
    path = tmp_path / "tmp"
    path.mkdir()
    return path


UNPACKING = "Unpacking files needed for the installation ...\n"

# (variant, status, what standard error holds, whether the script ran)
CASES = [
    ("exit3", 3, "", True),
    ("killed", 128 + signal.SIGTERM, "", True),
    ("badcrc", 1, "Damaged zip entry: payload.bin [CRC mismatch]\n", False),
    ("corrupt", 1, "Failed to open zip image", False),
    ("unsafe_dotdot", 1, 'Unsafe file name in zip: "../evil"\n', False),
    ("unsafe_slash", 1, 'Unsafe file name in zip: "sub/file"\n', False),
    ("unsafe_empty", 1, 'Unsafe file name in zip: ""\n', False),
    ("unsafe_dot", 1, 'Unsafe file name in zip: "."\n', False),
    ("unsafe_parent", 1, 'Unsafe file name in zip: ".."\n', False),
    ("duplicate", 1, "Failed to create file: agentsetup.sh [File exists]\n", False),
    ("noscript", 1, "Failed to change file permissions [No such file or directory]\n", False),
]


@pytest.mark.parametrize("name,status,error,ran", CASES, ids=[c[0] for c in CASES])
def test_outcomes(tmp_path, tmpdir_env, name, status, error, ran):
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    result = run(name, tmpdir=tmpdir_env, cwd=cwd)
    assert result.returncode == status, result
    assert result.stdout.startswith(UNPACKING)
    assert error in result.stderr
    assert ("RAN" in result.stdout or "about to fail" in result.stdout) == ran or name == "killed"
    assert list(tmpdir_env.iterdir()) == [], "the temporary directory is gone"
    assert list(cwd.iterdir()) == []
    assert not (tmp_path / "evil").exists() and not (tmpdir_env.parent / "evil").exists()


def test_script_gets_its_directory_and_the_arguments_unchanged(tmp_path, tmpdir_env):
    args = ["--root", "with space", "$(touch pwned)", "`touch pwned`", "a;b", "", "*"]
    result = run("echo", args, tmpdir=tmpdir_env, cwd=tmp_path)
    assert result.returncode == 0, result
    lines = result.stdout.splitlines()
    assert lines[0] == UNPACKING.strip()
    assert re.fullmatch(re.escape("dir=" + str(tmpdir_env)) + r"/agentsetup-[A-Za-z0-9]{6}",
                        lines[1])
    assert lines[2:-1] == ["arg=[{}]".format(a) for a in ["-v", "tvx"] + args]
    assert lines[-1] == "members=agentsetup.sh data.bin "
    assert result.stderr == ""
    assert not list(tmpdir_env.iterdir())
    assert not (tmp_path / "pwned").exists()


def test_temporary_directory_choice(tmp_path):
    missing = tmp_path / "missing"
    result = run("echo", tmpdir=missing)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == "Failed to create temp directory [No such file or directory]\n"

    result = run("echo", tmpdir="/" + "x" * 5000)
    assert result.returncode == 1
    assert result.stderr == "Failed to create temp directory [File name too long]\n"

    # An empty TMPDIR counts as unset: /tmp.
    result = run("echo", tmpdir="")
    assert result.returncode == 0, result
    assert re.search(r"^dir=/tmp/agentsetup-[A-Za-z0-9]{6}$", result.stdout, re.M)
    assert not os.path.exists(result.stdout.splitlines()[1][4:])

    # A relative one is taken from the caller's directory.
    (tmp_path / "rel").mkdir()
    result = run("echo", tmpdir="rel", cwd=tmp_path)
    assert result.returncode == 0, result
    assert "dir={}/rel/agentsetup-".format(tmp_path) in result.stdout
    assert not list((tmp_path / "rel").iterdir())


@needs_root
def test_not_root_changes_nothing(tmpdir_env):
    tmpdir_env.chmod(0o777)
    result = run("echo", tmpdir=tmpdir_env, cwd="/", prefix=NOT_ROOT)
    assert result.returncode == 2
    assert (result.stdout, result.stderr) == ("", "You must be root to install this package.\n")
    assert list(tmpdir_env.iterdir()) == []


def test_left_over_tree_goes_and_links_are_not_followed(tmp_path, tmpdir_env):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "target").write_text("keep me")
    result = run("leaves", tmpdir=tmpdir_env, env={"OUTSIDE": str(outside / "target")})
    assert result.returncode == 0, result
    assert "left" in result.stdout
    assert list(tmpdir_env.iterdir()) == []
    assert (outside / "target").read_text() == "keep me"
    assert sorted(p.name for p in outside.iterdir()) == ["target"]


@needs_root
@pytest.mark.parametrize("options,name,status,text", [
    ("noexec,size=16m", "echo", 0, "arg=[tvx]"),
    ("size=1m", "big", 1, "Failed to write file [No space left on device]\n"),
])
def test_on_a_small_or_noexec_mount(tmp_path, options, name, status, text):
    """In a private mount namespace: a tmpfs as TMPDIR."""
    mount = tmp_path / "mnt"
    mount.mkdir()
    script = 'mount -t tmpfs -o "$1" none "$2" && TMPDIR="$2" "$3"; rc=$?; ls -A "$2"; exit $rc'
    result = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script,
                             "sh", options, str(mount), variant(name)],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == status, result
    assert text in result.stdout + result.stderr
    assert "RAN" not in result.stdout
    # Nothing is left in the mount (ls printed nothing after the script's output).
    assert not result.stdout.rstrip().endswith(("agentsetup", "big.bin")), result.stdout
    assert not re.search(r"^agentsetup-", result.stdout, re.M)


def test_an_interrupt_goes_to_the_script_not_the_installer(tmp_path, tmpdir_env):
    """Ctrl-C reaches the whole foreground group: the installer ignores it
    while it waits, returns the script's status and still cleans up."""
    pidfile = tmp_path / "pid"
    proc = subprocess.Popen([variant("waits")], env=dict(os.environ, TMPDIR=str(tmpdir_env),
                                                          PIDFILE=str(pidfile)),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    try:
        end = time.time() + 20
        while not pidfile.exists() and time.time() < end:
            time.sleep(0.05)
        assert pidfile.exists()
        os.killpg(proc.pid, signal.SIGINT)
        out, _ = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 7
    assert "interrupted" in out
    assert list(tmpdir_env.iterdir()) == []


def _is_sanitized():
    cache = os.path.join(BUILD_DIR, "CMakeCache.txt")
    return os.path.exists(cache) and "TVX_SANITIZE:BOOL=ON" in open(cache).read()


@pytest.mark.skipif(_is_sanitized(), reason="the sanitizer build links its runtimes dynamically")
def test_needs_only_the_c_library():
    for program in (variant("echo"), os.path.join(BUILD_DIR, "package", "installer")):
        dynamic = subprocess.run(["readelf", "-dW", program], capture_output=True,
                                 text=True, check=True).stdout
        # Both come with the C library (libc6).
        needed = set(re.findall(r"\(NEEDED\).*\[(.*)\]", dynamic))
        assert needed <= {"libc.so.6", "ld-linux-x86-64.so.2"}, needed
        headers = subprocess.run(["readelf", "-lW", program], capture_output=True,
                                 text=True, check=True).stdout
        assert re.search(r"GNU_STACK.* RW  ", headers), "no executable stack"


def test_the_package_zip_and_what_it_carries():
    package = os.path.join(BUILD_DIR, "package")
    with zipfile.ZipFile(os.path.join(package, "tvxagent.zip")) as z:
        infos = z.infolist()
        assert sorted(i.filename for i in infos) == ["TVXagent.tar", "agentsetup.sh"]
        assert all(i.compress_type == zipfile.ZIP_DEFLATED for i in infos)
        script = z.read("agentsetup.sh").decode()
    assert script == open(os.path.join(package, "agentsetup.sh")).read()
    assert "@" + "TVX_" not in script
    assert re.search(r"^VERSION='\d+\.\d+\.\d+\.\d+'$", script, re.M)
    assert re.search(r"^DEPENDS='[a-z0-9 .+-]*libminizip1[a-z0-9 .+-]*'$", script, re.M)
    with tarfile.open(os.path.join(package, "TVXagent.tar")) as tar:
        members = tar.getmembers()
    assert {(m.uid, m.gid, m.uname, m.gname, m.mtime) for m in members} == {(0, 0, "", "", 1767225600)}
    names = {m.name for m in members if m.isfile()}
    assert {"opt/tarvex/agent/tvx_agent", "opt/tarvex/agent/libagentcore.so",
            "etc/pam.d/tvx_agent", "lib/systemd/system/tvx_agent.service"} <= names
    assert all(n.startswith(("opt/tarvex/agent/", "etc/pam.d/", "lib/systemd/system/"))
               for n in names)
    assert not [n for n in names if "plugin_test" in n]
