"""Remote upgrade against the real tvx_agent: the checks in their order, storing
packages (re-posts, conflicts, a write cut short, concurrent posts), and the
command started as the caller (alice, an administrator through nss_wrapper and
pam_wrapper).  Starting the command as another account needs root; without it
those cases skip."""
import base64
import hashlib
import http.client
import os
import resource
import signal
import socket
import stat
import threading
import time

import pytest

from agent_support import CONFIG, REG_DWORD, REG_SZ, accounts, agent, read_values, stored_hash  # noqa: F401

ALICE = ("alice", "Wonder1")
ALICE_UID, ALICE_GID = 1001, 1001
SUDO_GID = 27

needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="starting a process as another account needs root")


def basic(user, password):
    return "Basic " + base64.b64encode("{}:{}".format(user, password).encode()).decode()


def md5(data):
    return hashlib.md5(data).hexdigest().upper()


def post(agent, body=b"", filename=None, digest=None, command=None, auth=ALICE, extra=None):
    """(status, headers, page) of one POST to /upgrade."""
    headers = {}
    if auth:
        headers["Authorization"] = basic(*auth)
    if filename is not None:
        headers["X-Kiln-Filename"] = filename
    if digest is not None:
        headers["X-Kiln-MD5"] = digest
    if command is not None:
        headers["X-Kiln-Command"] = command
    headers.update(extra or {})
    conn = http.client.HTTPConnection("127.0.0.1", agent.http, timeout=20)
    try:
        conn.request("POST", "/upgrade", body=body, headers=headers)
        reply = conn.getresponse()
        return reply.status, dict(reply.getheaders()), reply.read()
    finally:
        conn.close()


def upgrade(agent, body, filename, **kw):
    return post(agent, body, filename, md5(body), **kw)[0]


def read_head(sock):
    """One response head, up to its blank line."""
    head = b""
    while b"\r\n\r\n" not in head:
        piece = sock.recv(1)
        if not piece:
            break
        head += piece
    return head


def wait_for(predicate, seconds=10):
    end = time.time() + seconds
    while time.time() < end:
        if predicate():
            return True
        time.sleep(0.05)
    return False


def started(agent, enabled=True, **kw):
    agent.set_ports([("Remote-Upgrade-Enabled", REG_DWORD, "1" if enabled else "0"),
                     ("Admin-Password", REG_SZ, stored_hash("adm1n"))])
    return agent.start(**kw)


@pytest.fixture
def reachable(tmp_path):
    """Lets other accounts reach the agent's directory and an output directory
    under tmp_path (pytest makes its directories private), as on an
    installation; the modes are put back afterwards."""
    changed = []
    path = tmp_path
    while str(path) not in ("/", "/tmp"):
        mode = stat.S_IMODE(path.stat().st_mode)
        changed.append((path, mode))
        path.chmod(mode | 0o011)
        path = path.parent
    out = tmp_path / "out"
    out.mkdir()
    out.chmod(0o777)
    yield out
    for path, mode in changed:
        path.chmod(mode)


# ---- the checks, in order ------------------------------------------------------------

def test_checks_answer_in_their_order(agent):
    started(agent, enabled=False)
    package = b"\x00\x01binary\xff package\x00"
    status, headers, page = post(agent, package, "pkg.run", md5(package), auth=None)
    assert status == 401
    assert headers.get("WWW-Authenticate") == 'Basic realm="Remote Upgrade"'
    assert b"401 Unauthorized" in page
    for auth in (("bob", "builder"), ("alice", "wrong"), ("admin", "adm1n")):
        assert post(agent, package, "pkg.run", md5(package), auth=auth)[0] == 401, auth
    assert post(agent, package, "pkg.run", md5(package))[0] == 403
    assert "Upgrade request prevented by option" in agent.log()
    assert not (agent.bindir / "pkg.run").exists()


def test_headers_digest_and_storing(agent):
    started(agent)
    package = b"#!/bin/sh\nexit 0\n\x00\xff" * 100
    cases = [
        (dict(filename=None, digest=md5(package)), 400),
        (dict(filename="", digest=md5(package)), 400),
        (dict(filename="pkg.run", digest=None), 400),
        (dict(filename="pkg.run", digest=""), 400),
        (dict(filename="pkg.run", digest=md5(b"other")), 412),
        (dict(filename="missing-dir/pkg.run", digest=md5(package)), 500),
    ]
    for kw, want in cases:
        assert post(agent, package, **kw)[0] == want, kw
    assert "Upgrade request missing header elements" in agent.log()
    assert "MD5 checksum doesn't match: {} {}".format(md5(package), md5(b"other")) in agent.log()
    assert not (agent.bindir / "pkg.run").exists()
    # No body at all: the length is required.
    assert post(agent, b"", "pkg.run", md5(b""))[0] == 411

    assert post(agent, package, "pkg.run", md5(package).lower(), command="true")[0] == 202
    stored = agent.bindir / "pkg.run"
    assert stored.read_bytes() == package
    assert stat.S_IMODE(stored.stat().st_mode) == 0o755
    assert upgrade(agent, package, "pkg.run", command="true") == 202, "the same package again"
    assert upgrade(agent, package[:-1] + b"!", "pkg.run", command="true") == 409
    assert upgrade(agent, package + b"!", "pkg.run", command="true") == 409
    assert stored.read_bytes() == package
    assert "already exists with different contents" in agent.log()
    assert "already exists with size {} (new file is size {})".format(
        len(package), len(package) + 1) in agent.log()
    assert sorted(p.name for p in agent.bindir.iterdir() if p.name.startswith(".")) == []


def test_credentials_are_checked_before_the_body_is_read(agent):
    started(agent)
    with socket.create_connection(("127.0.0.1", agent.http), timeout=10) as s:
        s.sendall(b"POST /upgrade HTTP/1.1\r\nHost: x\r\nContent-Length: 60000000\r\n"
                  b"X-Kiln-Filename: big.run\r\nX-Kiln-MD5: 00\r\n\r\n")
        reply = s.recv(4096)
        assert reply.startswith(b"HTTP/1.1 401 "), reply
    # A client that waits for "100 Continue" sends its package only then.
    package = b"expected package"
    with socket.create_connection(("127.0.0.1", agent.http), timeout=10) as s:
        s.sendall("POST /upgrade HTTP/1.1\r\nHost: x\r\nAuthorization: {}\r\n"
                  "Content-Length: {}\r\nExpect: 100-continue\r\nX-Kiln-Filename: cont.run\r\n"
                  "X-Kiln-MD5: {}\r\nX-Kiln-Command: true\r\n\r\n".format(
                      basic(*ALICE), len(package), md5(package)).encode())
        assert read_head(s).startswith(b"HTTP/1.1 100 Continue\r\n")
        s.sendall(package)
        assert read_head(s).startswith(b"HTTP/1.1 202 Accepted\r\n")
    assert (agent.bindir / "cont.run").read_bytes() == package


def test_a_write_cut_short_leaves_nothing_and_a_retry_passes(agent):
    def limited():
        # The agent's log lines stay far below the limit.
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, resource.RLIM_INFINITY))

    started(agent, preexec_fn=limited)
    package = os.urandom(3 << 20)
    assert upgrade(agent, package, "big.run", command="true") == 500
    assert "Failed to write upgrade file" in agent.log()
    assert not [p.name for p in agent.bindir.iterdir() if "big" in p.name or "upgrade" in p.name]
    resource.prlimit(agent.proc.pid, resource.RLIMIT_FSIZE,
                     (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    assert upgrade(agent, package, "big.run", command="true") == 202
    assert (agent.bindir / "big.run").read_bytes() == package


def test_concurrent_posts_of_one_name(agent):
    started(agent)
    same = os.urandom(500000)
    others = [os.urandom(500000) for _ in range(4)]
    results = {}

    def send(key, body, name):
        results[key] = upgrade(agent, body, name, command="true")

    threads = [threading.Thread(target=send, args=(("same", i), same, "same.run")) for i in range(4)]
    threads += [threading.Thread(target=send, args=(("other", i), body, "contested.run"))
                for i, body in enumerate(others)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert [results[("same", i)] for i in range(4)] == [202] * 4
    contested = sorted(results[("other", i)] for i in range(4))
    assert contested == [202, 409, 409, 409]
    assert (agent.bindir / "contested.run").read_bytes() in others


# ---- the command ------------------------------------------------------------------------

@needs_root
def test_the_command_runs_as_the_caller_detached(agent, reachable):
    started(agent)
    out = reachable
    script = "echo $$ > {0}/pid.tmp; mv {0}/pid.tmp {0}/pid; exec sleep 20".format(out)
    assert upgrade(agent, b"unused", "cmd.run", command=script) == 202
    assert wait_for(lambda: (out / "pid").exists()), agent.log()
    assert "Upgrade launching process: " + script in agent.log()
    pid = int((out / "pid").read_text())
    try:
        agent_pid = agent.proc.pid
        agent.stop()
        proc = "/proc/{}/".format(pid)
        assert wait_for(lambda: open(proc + "comm").read() == "sleep\n")
        status = dict(line.split(":\t", 1) for line in open(proc + "status").read().splitlines())
        assert status["Uid"].split() == [str(ALICE_UID)] * 4, "outlived the agent as the caller"
        assert status["Gid"].split() == [str(ALICE_GID)] * 4
        assert sorted(status["Groups"].split()) == sorted([str(ALICE_GID), str(SUDO_GID)])
        assert status["PPid"] != str(agent_pid)
        assert os.readlink(proc + "cwd") == str(agent.bindir)
        assert sorted(os.listdir(proc + "fd"), key=int) == ["0", "1", "2"]
    finally:
        os.kill(pid, signal.SIGKILL)


@needs_root
def test_the_package_runs_directly_whatever_its_name(agent, reachable):
    started(agent)
    out = reachable
    # Through a shell, this name would create "pwned" in the agent's directory.
    name = "pkg \"$(touch pwned)\" `touch pwned`;\\'.sh"
    package = "#!/bin/sh\nprintf '%s|' \"$@\" > {0}/ran\n".format(out).encode()
    assert upgrade(agent, package, name) == 202
    assert wait_for(lambda: (out / "ran").exists()), agent.log()
    assert (out / "ran").read_text() == "/v/qr|"
    assert not (agent.bindir / "pwned").exists()
    assert 'Upgrade launching process: "{}" /v"/qr"'.format(name) in agent.log()


@needs_root
def test_no_log_trace_or_child_holds_the_password(agent, reachable):
    agent.set_ports([("Remote-Upgrade-Enabled", REG_DWORD, "1"),
                     ("Tracelog-Verbosity", REG_DWORD, "128"),
                     ("Tracelog-Modules", REG_SZ,
                      "httpd,zworkq,authentication,authorization,filewalk")])
    agent.start()
    out = reachable
    command = "env > {0}/env; cat /proc/$$/cmdline > {0}/cmdline; touch {0}/done".format(out)
    assert upgrade(agent, b"pkg", "secret.run", command=command) == 202
    assert post(agent, b"pkg", "secret.run", md5(b"x"))[0] == 412
    assert post(agent, b"pkg", "secret.run", md5(b"pkg"), auth=("alice", "Wonder2"))[0] == 401
    assert wait_for(lambda: (out / "done").exists()), agent.log()
    agent.stop()
    secrets = [b"Wonder1", b"Wonder2", basic(*ALICE).split()[1].encode(),
               base64.b64encode(b"Wonder1")]
    texts = [p.read_bytes() for p in agent.bindir.glob("*.log")]
    texts += [(out / "env").read_bytes(), (out / "cmdline").read_bytes()]
    assert len(texts) >= 4
    for text in texts:
        for secret in secrets:
            assert secret not in text
    assert b"Upgrade thread started" in (agent.bindir / "tvx_agent.log").read_bytes()
