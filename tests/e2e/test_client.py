"""The command-line client ("api", "option") and the API client: against a
recording server standing in for the agent, with the agent stopped, with a
foreign user's listener on the agent's port, and end to end against the real
agent (HTTP, HTTPS, wrong credentials)."""
import base64
import hashlib
import http.server
import os
import shutil
import subprocess
import tempfile
import threading

import pytest

from agent_support import CERT, CONFIG, REG_DWORD, REG_SZ, agent, accounts, write_values  # noqa: F401
from conftest import free_port

BUILD_DIR = os.environ.get("TVX_BUILD_DIR") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build")
TOOL = os.path.join(BUILD_DIR, "tests", "ox_invoke_tool")
CERT_TEXT = "-----BEGIN TEST-----\nnot a real key\n-----END TEST-----\n"
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def run(bindir, args, env, prefix=()):
    return subprocess.run(list(prefix) + [str(bindir / "tvx_agent")] + args, env=env,
                          cwd=str(bindir), capture_output=True, text=True, timeout=60)


class Recorder(http.server.BaseHTTPRequestHandler):
    """Answers every POST with the server's canned reply and keeps the
    request."""
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.server.requests.append((self.path, dict(self.headers), body.decode()))
        reply = self.server.reply.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


@pytest.fixture
def recorder(store):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
    server.requests = []
    server.reply = "<tarvex><results status='passed'/></tarvex>"
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    write_values(store, CONFIG, [("HTTP-Port", REG_DWORD, str(server.server_address[1]))])
    write_values(store, CERT, [("", REG_SZ, CERT_TEXT)])
    yield server
    server.shutdown()
    server.server_close()


def test_api_call_sends_the_cmdline_credentials_and_reports(bindir, agent_env, recorder):
    recorder.reply = ("<tarvex><results status='passed'><a>1</a><b><c>x</c><d/></b>"
                      "</results></tarvex>")
    r = run(bindir, ["api", "system-get-info", "-b", "in", "k", "v", "-e", "t", "-b"], agent_env)
    assert (r.returncode, r.stdout) == (0, "API: system-get-info\n{\n    in\n    {\n"
                                        "        k: v\n    }\n    t: -b\n}\nSuccess\n{\n"
                                        "    a: 1\n    b\n    {\n        c: x\n        d\n"
                                        "    }\n}\n")
    path, headers, body = recorder.requests[0]
    assert path == "/apis/XMLrequest"
    password = hashlib.md5(CERT_TEXT.encode()).hexdigest()
    assert headers["Authorization"] == "Basic " + base64.b64encode(
        ("cmdline:" + password).encode()).decode()
    assert headers["Host"] == "127.0.0.1:%d" % recorder.server_address[1]
    assert body.startswith("<?xml version='1.0' encoding='utf-8' ?>\n"
                           "<!DOCTYPE tarvex SYSTEM 'file:/etc/tarvex_agent.dtd'>\n")
    assert 'version="1.0"><system-get-info><in><k>v</k></in><t>-b</t>' in body


@pytest.mark.parametrize("reply,stdout_tail", [
    ("<tarvex><results status='failed' reason='no &amp; way' errno='13003'/></tarvex>",
     "Failed, errno=13003, reason=no & way\n"),
    ("<tarvex><results status='failed'/></tarvex>", "Failed, errno=0, reason=\n"),
    ("<tarvex><oops/></tarvex>", "Failed, errno=13011, reason=No results element in response\n"),
])
def test_failed_api_results_still_exit_zero(bindir, agent_env, recorder, reply, stdout_tail):
    recorder.reply = reply
    r = run(bindir, ["-a", "x-noop"], agent_env)
    assert r.returncode == 0
    assert r.stdout == "API: x-noop\n{\n}\n" + stdout_tail


def test_option_outcomes(bindir, agent_env, recorder):
    r = run(bindir, ["option", "PLX-Name=mgr=x", "HTTP-Port="], agent_env)
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    assert ("<option-name>PLX-Name</option-name><option-value>mgr=x</option-value>"
            in recorder.requests[0][2])
    recorder.reply = ("<tarvex><results status='failed' reason='No option named \"Bogus\".' "
                      "errno='19004'/></tarvex>")
    r = run(bindir, ["-o", "Bogus=1"], agent_env)
    assert (r.returncode, r.stderr) == (4, 'Error: No option named "Bogus". (19004)\n')


@pytest.mark.parametrize("args,code,stderr", [
    (["option", "HTTP-Port"], 2, "Missing value for option: HTTP-Port\n"),
    (["api", "x", "tag"], 1, "No value for tag tag.\n"),
    (["api", "x", "-b"], 1, "No child name for -b flag.\n"),
])
def test_grammar_errors_send_nothing(bindir, agent_env, recorder, args, code, stderr):
    r = run(bindir, args, agent_env)
    assert (r.returncode, r.stderr) == (code, stderr)
    assert recorder.requests == []


def test_missing_certificate(bindir, agent_env, recorder, store):
    shutil.rmtree(store / CERT)
    r = run(bindir, ["api", "x"], agent_env)
    assert (r.returncode, r.stderr) == (
        1, "Failed to load superuser authentication token for command line access\n")
    assert recorder.requests == []


@pytest.fixture
def public_bindir(bindir):
    """A copy of the bin directory that other users may run."""
    d = tempfile.mkdtemp(prefix="tvx-client-")
    os.chmod(d, 0o755)
    dest = os.path.join(d, "bin")
    shutil.copytree(bindir, dest, symlinks=True)
    os.chmod(dest, 0o777)
    yield dest
    shutil.rmtree(d)


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to change users")
def test_non_administrator_is_refused(public_bindir, agent_env, recorder):
    from pathlib import Path
    for args, verb in ((["api", "x"], "invoke API"), (["option", "a=b"], "set option(s)")):
        r = run(Path(public_bindir), args, agent_env, NOBODY)
        assert (r.returncode, r.stderr) == (
            3, "Failed to %s: Administrator permission required\n" % verb)
    # The grammar comes first.
    r = run(Path(public_bindir), ["option", "a"], agent_env, NOBODY)
    assert r.returncode == 2
    assert recorder.requests == []


def test_agent_stopped_reports_the_connect_failure(bindir, agent_env, store):
    port = free_port()
    write_values(store, CONFIG, [("HTTP-Port", REG_DWORD, str(port))])
    write_values(store, CERT, [("", REG_SZ, CERT_TEXT)])
    r = run(bindir, ["api", "system-get-version"], agent_env)
    assert r.returncode == 0
    assert r.stdout == ("API: system-get-version\n{\n}\n"
                        "Failed, errno=111, reason=Can't connect to host (err=-111).\n")


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to change users")
def test_port_held_by_another_user_gets_no_password(bindir, agent_env, store, tmp_path):
    port = free_port()
    write_values(store, CONFIG, [("HTTP-Port", REG_DWORD, str(port))])
    write_values(store, CERT, [("", REG_SZ, CERT_TEXT)])
    heard = tmp_path / "heard"
    heard.touch()
    os.chmod(tmp_path, 0o777)
    os.chmod(heard, 0o666)
    script = ("import socket,sys\n"
              "s=socket.socket(); s.bind(('127.0.0.1',%d)); s.listen(1)\n"
              "print('ready',flush=True)\n"
              "s.settimeout(5)\n"
              "try:\n c,_=s.accept(); open(sys.argv[1],'wb').write(c.recv(4096))\n"
              "except OSError: pass\n" % port)
    listener = subprocess.Popen(NOBODY + ["/usr/bin/python3", "-c", script, str(heard)],
                                stdout=subprocess.PIPE, text=True)
    try:
        assert listener.stdout.readline().strip() == "ready"
        r = run(bindir, ["api", "system-get-version"], agent_env)
        assert (r.returncode, r.stderr) == (
            1, "Failed to invoke API: the agent's port is held by another user\n")
    finally:
        listener.wait(timeout=10)
    assert heard.read_bytes() == b""


def invoke(port, transport, user, password):
    r = subprocess.run([TOOL, "127.0.0.1", str(port), str(transport), user, password,
                        "system-get-version"], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stdout


@pytest.mark.skipif(not os.path.exists(TOOL), reason="ox_invoke_tool not built")
def test_end_to_end_against_the_agent(agent, bindir):
    agent.set_ports()
    agent.start()
    try:
        r = run(bindir, ["api", "system-get-version"], agent.env)
        assert r.returncode == 0, r.stderr
        assert r.stdout.startswith("API: system-get-version\n{\n}\nSuccess\n{\n    version: ")
        r = run(bindir, ["option", "PLX-Port=9191"], agent.env)
        assert (r.returncode, r.stderr) == (0, "")

        assert "<version>" in invoke(agent.https, 1, "alice", "Wonder1")
        for port, transport in ((agent.http, 0), (agent.https, 1)):
            out = invoke(port, transport, "alice", "wrong")
            assert 'status="failed"' in out
            assert 'reason="HTTP POST - Authorization failed"' in out
            assert 'errno="13002"' in out
    finally:
        agent.stop()
