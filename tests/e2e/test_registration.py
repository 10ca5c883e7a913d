"""Registration with the management server, end to end: the real agent
finds the server through DNS service records answered by resolv_wrapper
(host names through nss_wrapper, never the real DNS) and notifies a
recording HTTP server.  A test-point file makes the cycle one second long
and switches the registration messages on."""
import http.server
import os
import threading
import time

import pytest

from agent_support import Agent, REG_DWORD, REG_SZ, WRAPPER_DIR, accounts  # noqa: F401

FQDN = "host.a.b.example"


class Notified(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        self.server.requests.append((self.path, self.headers.get("Host")))
        self.send_response(self.server.status)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


@pytest.fixture
def manager():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Notified)
    server.requests = []
    server.status = 200
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server
    server.shutdown()
    server.server_close()


@pytest.fixture
def plx_agent(bindir, store, agent_env, accounts, tmp_path, manager):
    """An agent on a host named host.a.b.example; start(name, srv) starts
    it with that "PLX-Name" and these SRV records."""
    started = []

    def start(name, srv_lines=(), plx_port=None):
        port = manager.server_address[1]
        (tmp_path / "hosts").write_text(
            "127.0.0.1 {0} host\n127.0.0.1 mgr.b.example\n127.0.0.1 pm\n".format(FQDN))
        (tmp_path / "dns").write_text(
            "".join(line.format(port=port) + "\n" for line in srv_lines))
        (tmp_path / "testpoints").write_text(
            "testpoint -m plx-notify -n interval -e 1 -r 1\n"
            "testpoint -m plx-notify -n debug -e 1 -r 1\n")
        env = dict(agent_env)
        env.update(accounts)
        env["LD_PRELOAD"] = WRAPPER_DIR + "/libresolv_wrapper.so:" + env["LD_PRELOAD"]
        env["RESOLV_WRAPPER_HOSTS"] = str(tmp_path / "dns")
        env["NSS_WRAPPER_HOSTS"] = str(tmp_path / "hosts")
        env["NSS_WRAPPER_HOSTNAME"] = FQDN
        env["TARVEX_TESTPOINTS"] = str(tmp_path / "testpoints")
        if "ASAN_OPTIONS" in env:
            env["RESOLV_WRAPPER_DISABLE_DEEPBIND"] = "1"
        a = Agent(bindir, store, env)
        a.set_ports([("PLX-Name", REG_SZ, name),
                     ("PLX-Port", REG_DWORD, str(plx_port or port))])
        started.append(a)
        return a.start()

    yield start
    for a in started:
        if a.proc and a.proc.poll() is None:
            a.proc.kill()
            a.proc.wait()


def wait_for(check, timeout=10):
    end = time.time() + timeout
    while time.time() < end:
        if check():
            return True
        time.sleep(0.05)
    return False


@pytest.mark.parametrize("name,srv,queried,not_queried,host", [
    # Found in the parent domain after the agent's own domain answered nothing.
    ("pm", ["SRV pm._tcp.b.example mgr.b.example {port} 1 5"],
     ["pm._tcp.a.b.example", "pm._tcp.b.example"], ["pm._tcp.example"], "mgr.b.example"),
    # The first record of the agent's own domain wins.
    ("pm", ["SRV pm._tcp.a.b.example mgr.b.example {port} 1 5",
            "SRV pm._tcp.b.example nowhere.example 1 1 5"],
     ["pm._tcp.a.b.example"], ["pm._tcp.b.example"], "mgr.b.example"),
    # No record anywhere: the name itself at "PLX-Port".
    ("pm", [], ["pm._tcp.a.b.example", "pm._tcp.b.example"], ["pm._tcp.example"], "pm"),
    # A record whose target is not a host name makes no record.
    ("pm", ["SRV pm._tcp.a.b.example . {port} 1 5"],
     ["pm._tcp.a.b.example", "pm._tcp.b.example"], [], "pm"),
    # Names with a dot skip the search.
    ("mgr.b.example", ["SRV mgr.b.example._tcp.a.b.example nowhere.example 1 1 5"],
     [], ["mgr.b.example._tcp"], "mgr.b.example"),
])
def test_service_search(plx_agent, manager, name, srv, queried, not_queried, host):
    agent = plx_agent(name, srv)
    try:
        assert wait_for(lambda: manager.requests), agent.log()[-3000:]
        path, host_header = manager.requests[0]
        assert path == "/plx/host/notify?port=%d" % agent.http
        assert host_header == "%s:%d" % (host, manager.server_address[1])
        log = agent.log()
        for q in queried:
            assert "Querying DNS for %s.\n" % q in log
        for q in not_queried:
            assert "Querying DNS for %s" % q not in log
    finally:
        agent.stop()
    assert "PLX register cleanup done." in agent.log()


def test_empty_name_sends_nothing(plx_agent, manager):
    agent = plx_agent("")
    try:
        assert wait_for(lambda: "User-supplied value of PLX name is empty." in agent.log())
        time.sleep(1.5)
        assert manager.requests == []
    finally:
        agent.stop()


def test_one_request_per_cycle_whatever_the_status(plx_agent, manager):
    manager.status = 500
    agent = plx_agent("mgr.b.example")
    try:
        assert wait_for(lambda: manager.requests)
        time.sleep(3.3)
        assert 3 <= len(manager.requests) <= 5
        assert "Error 500 while contacting http://[mgr.b.example]" in agent.log()
    finally:
        agent.stop()


def status_of(pid):
    fds = len(os.listdir("/proc/%d/fd" % pid))
    with open("/proc/%d/status" % pid) as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    return fds, rss


def test_fifty_cycles_keep_descriptors_and_memory_flat(plx_agent, manager):
    agent = plx_agent("pm", ["SRV pm._tcp.b.example mgr.b.example {port} 1 5"])
    try:
        assert wait_for(lambda: len(manager.requests) >= 5, timeout=20)
        fds, rss = status_of(agent.proc.pid)
        assert wait_for(lambda: len(manager.requests) >= 55, timeout=90)
        fds_after, rss_after = status_of(agent.proc.pid)
        assert fds_after == fds
        # Under AddressSanitizer freed memory waits in its quarantine, so the
        # resident size grows anyway; LeakSanitizer checks the agent's exit.
        if "ASAN_OPTIONS" not in os.environ:
            assert rss_after - rss < 2048, (rss, rss_after)
    finally:
        agent.stop()
