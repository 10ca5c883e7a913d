"""The real tvx_agent under hostile and heavy connection loads: silent, idle
and half-open TLS connections hold no worker, kept-alive clients lose no
request while many others connect, unauthenticated bodies are refused before
they are read, the connection cap is reached and recovered from, and a stop
with thousands of idle connections is prompt."""
import base64
import resource
import socket
import threading
import time


from agent_support import accounts, agent  # noqa: F401

NOOP = b'<tarvex version="1.3"><xxx-noop/></tarvex>'
GUEST = base64.b64encode(b"guest:marble").decode()


def raise_own_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def noop_request(credentials=GUEST, close=False):
    head = ("POST /apis/XMLrequest HTTP/1.1\r\nHost: x\r\n"
            "Authorization: Basic {}\r\nContent-Length: {}\r\n".format(credentials, len(NOOP)))
    if close:
        head += "Connection: close\r\n"
    return head.encode() + b"\r\n" + NOOP


class Responses:
    """Reads consecutive responses from one socket, keeping what follows."""

    def __init__(self, s):
        self.s, self.extra = s, b""

    def next(self):
        data = self.extra
        while b"\r\n\r\n" not in data:
            piece = self.s.recv(65536)
            if not piece:
                return None
            data += piece
        head, rest = data.split(b"\r\n\r\n", 1)
        lines = head.decode().split("\r\n")
        length = next((int(v) for n, _, v in (l.partition(":") for l in lines[1:])
                       if n.lower() == "content-length"), 0)
        while len(rest) < length:
            piece = self.s.recv(65536)
            if not piece:
                return None
            rest += piece
        self.extra = rest[length:]
        return lines[0], "\r\n".join(lines[1:]).lower(), rest[:length]


def connect(port, timeout=10):
    return socket.create_connection(("127.0.0.1", port), timeout=timeout)


def noop_answered(port, timeout=5):
    with connect(port, timeout) as s:
        s.sendall(noop_request(close=True))
        status, _, body = Responses(s).next()
        return status == "HTTP/1.1 200 OK" and b'status="passed"' in body


def rss_kib(pid):
    with open("/proc/{}/status".format(pid)) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def open_many(port, count):
    out = []
    for _ in range(count):
        out.append(connect(port))
    return out


def close_all(sockets):
    for s in sockets:
        s.close()


def test_silent_and_idle_connections_hold_no_worker(agent):
    """64 silent connections and 2,000 idle ones (half of them kept alive
    after a request): a new client is answered at once, and a stop with all
    of them open is prompt."""
    raise_own_fd_limit()
    agent.set_ports()
    agent.start()
    silent = open_many(agent.http, 64)
    idle = open_many(agent.http, 2000)
    for s in idle[:1000]:
        s.sendall(noop_request())
    for s in idle[:1000]:
        status, _, _ = Responses(s).next()
        assert status == "HTTP/1.1 200 OK"
    start = time.monotonic()
    assert noop_answered(agent.http)
    assert time.monotonic() - start < 2
    # The kept-alive ones still serve their next request.
    idle[0].sendall(noop_request())
    assert Responses(idle[0]).next()[0] == "HTTP/1.1 200 OK"
    start = time.monotonic()
    agent.stop()
    assert time.monotonic() - start < 5
    close_all(silent + idle)


def test_pipelined_requests_survive_a_burst_of_connections(agent):
    """A kept-alive client pipelines requests while hundreds of others
    connect and ask too: every request is answered, or refused with
    "Connection: close" before the client could send the next."""
    raise_own_fd_limit()
    agent.set_ports()
    agent.start()
    port = agent.http
    stop = threading.Event()
    failures = []

    def crowd():
        while not stop.is_set():
            try:
                batch = open_many(port, 20)
                for s in batch:
                    s.sendall(noop_request(close=True))
                for s in batch:
                    if Responses(s).next() is None:
                        failures.append("crowd lost an answer")
                close_all(batch)
            except OSError as e:
                failures.append(str(e))

    threads = [threading.Thread(target=crowd) for _ in range(4)]
    for t in threads:
        t.start()
    try:
        with connect(port) as s:
            reader = Responses(s)
            sent = answered = 0
            for _ in range(40):
                s.sendall(noop_request() * 10)
                sent += 10
                for _ in range(10):
                    reply = reader.next()
                    assert reply is not None, "request {} lost".format(answered + 1)
                    status, headers, body = reply
                    assert status == "HTTP/1.1 200 OK", status
                    assert b'status="passed"' in body
                    answered += 1
                    assert "connection: close" not in headers
            assert answered == sent
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert failures == []
    agent.stop()


def test_unauthenticated_large_post_refused_before_its_body(agent):
    """A 60 MB POST without credentials, or with wrong ones, is answered 401
    without the agent reading (or holding) the body, and the connection
    ends with the answer."""
    agent.set_ports()
    agent.start()
    before = rss_kib(agent.proc.pid)
    for credentials in (None, base64.b64encode(b"guest:wrong").decode()):
        with connect(agent.http) as s:
            head = "POST /apis/XMLrequest HTTP/1.1\r\nHost: x\r\nContent-Length: 60000000\r\n"
            if credentials:
                head += "Authorization: Basic {}\r\n".format(credentials)
            s.sendall(head.encode() + b"\r\n")

            def upload():
                # The client goes on sending while the answer comes back:
                # the refusal must reach it all the same.
                try:
                    for _ in range(128):
                        s.sendall(b"<" * 65536)
                except OSError:
                    pass

            sender = threading.Thread(target=upload)
            sender.start()
            start = time.monotonic()
            status, headers, _ = Responses(s).next()
            sender.join()
            assert status == "HTTP/1.1 401 Unauthorized"
            assert "www-authenticate: basic" in headers
            assert "connection: close" in headers
            assert time.monotonic() - start < 3
    assert rss_kib(agent.proc.pid) - before < 16 * 1024
    assert noop_answered(agent.http)
    agent.stop()


def small_fd_limit():
    # Soft and hard: the agent raises its soft limit to the hard one.
    resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))


def test_connection_cap_reached_and_recovered(agent):
    """With 256 descriptors the agent keeps at most 192 connections: past
    that the oldest idle ones are closed for new ones, it never spins or
    fails, and once the crowd is gone it serves as before."""
    raise_own_fd_limit()
    agent.set_ports()
    agent.start(preexec_fn=small_fd_limit)
    crowd = open_many(agent.http, 400)
    time.sleep(0.5)
    closed = 0
    for s in crowd[:100]:
        s.settimeout(2)
        try:
            closed += s.recv(1) == b""
        except (socket.timeout, ConnectionResetError):
            closed += 1
    # The oldest made room for the newest.
    assert closed == 100
    assert noop_answered(agent.http)
    close_all(crowd)
    time.sleep(0.3)
    for _ in range(5):
        assert noop_answered(agent.http)
    agent.stop()


def test_unfinished_tls_handshakes_do_not_delay_others(agent):
    """Clients that open TLS connections and send nothing, or half a
    ClientHello, hold no worker: an HTTPS request is answered at once."""
    agent.set_ports()
    agent.start()
    stalled = open_many(agent.https, 32)
    for s in stalled[:16]:
        # The start of a TLS record header of a handshake message.
        s.sendall(b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03")
    start = time.monotonic()
    with agent.get("/", https=True) as reply:
        assert reply.status == 200
    assert time.monotonic() - start < 3
    close_all(stalled)
    agent.stop()
