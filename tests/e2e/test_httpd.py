"""The HTTP server on the wire: a small test server program (built beside
the unit tests) serves plain and TLS listeners on loopback; these tests
check the exact bytes it answers and that it keeps serving others while
clients misbehave."""
import http.client
import os
import socket
import ssl
import subprocess
import threading
import time

import pytest

BUILD_DIR = os.environ.get("TVX_BUILD_DIR") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build")
SERVER = os.path.join(BUILD_DIR, "tests", "httpd_testserver")
TIMEOUT_MS = 1500  # receive time-out the server runs with here


def canned(code, text):
    return ("<HTML><HEAD><TITLE>%d %s</TITLE></HEAD><BODY><H1>%s</H1>"
            "</BODY></HTML>\n" % (code, text, text)).encode()


@pytest.fixture(scope="module")
def server():
    """One server for the module: making its TLS key takes a moment."""
    if not os.path.exists(SERVER):
        pytest.skip("httpd_testserver not built")
    proc = subprocess.Popen(
        [SERVER, "--parallelism", "4", "--timeout", str(TIMEOUT_MS)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline().split()
        assert line and line[0] == "READY", line
        yield int(line[1]), int(line[2])
    finally:
        proc.stdin.close()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0


def connect(port, timeout=10):
    return socket.create_connection(("127.0.0.1", port), timeout=timeout)


def exchange(port, data):
    """Sends data and returns everything until the server closes."""
    with connect(port) as s:
        s.sendall(data)
        return read_all(s)


def read_all(s):
    out = b""
    while True:
        try:
            piece = s.recv(65536)
        except ConnectionResetError:
            break
        if not piece:
            return out
        out += piece
    return out


def split(response):
    head, _, body = response.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    headers = dict(l.split(b": ", 1) for l in lines[1:])
    return lines[0], headers, body


def fixed_ok(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request("GET", "/fixed")
        return conn.getresponse().read() == b"Hello from the Tarvex test server.\n"
    finally:
        conn.close()


CHECKS = [
    (b"GET /fixed\r\n\r\n", 505, "HTTP Version Not Supported"),
    (b"DELETE /fixed HTTP/1.1\r\n\r\n", 501, "Method Not Implemented"),
    (b"GET http://10.1.1.1/fixed HTTP/1.1\r\n\r\n", 400, "Bad Request"),
    (b"GET https://localhost/fixed HTTP/1.1\r\n\r\n", 404, "Not Found"),
    (b"GET /nowhere HTTP/1.1\r\n\r\n", 404, "Not Found"),
    (b"POST /fixed HTTP/1.1\r\nContent-Length: 1\r\n\r\nx", 404, "Not Found"),
    (b"POST /echo HTTP/1.1\r\n\r\n", 411, "Length Required"),
    (b"POST /echo HTTP/1.1\r\nContent-Length: 70000001\r\n\r\n", 413,
     "Request Entity Too Large"),
]


@pytest.mark.parametrize("request_bytes,code,text", CHECKS)
def test_checks_answer_canned_pages(server, request_bytes, code, text):
    plain, _ = server
    status, headers, body = split(exchange(plain, request_bytes))
    assert status == b"HTTP/1.1 %d %s" % (code, text.encode())
    assert body == canned(code, text)
    assert headers[b"Content-Length"] == str(len(body)).encode()
    assert headers[b"Content-Type"] == b"text/html"
    assert headers[b"Server"] == b"libqapid-httpd"
    assert headers[b"Date"].endswith(b" GMT")


def test_keepalive_and_pipelining(server):
    plain, _ = server
    conn = http.client.HTTPConnection("127.0.0.1", plain, timeout=10)
    for i in range(3):
        conn.request("POST", "/echo/sub?n=%d" % i, body=b"abc")
        response = conn.getresponse()
        text = response.read().decode()
        assert "QUERY_STRING=n=%d\n" % i in text
        assert "PATH_INFO=/sub\n" in text and "body=abc\n" in text
    conn.close()
    # Three requests in one send; the last asks to close.
    raw = exchange(plain, b"GET /fixed HTTP/1.1\r\n\r\n"
                   b"POST /echo HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi"
                   b"GET /echo?z HTTP/1.1\r\nConnection: close\r\n\r\n")
    assert raw.count(b"HTTP/1.1 200 OK\r\n") == 3
    assert b"body=hi\n" in raw and b"QUERY_STRING=z\n" in raw
    # HTTP/1.0 without Keep-Alive closes after one answer.
    with connect(plain) as s:
        s.sendall(b"GET /fixed HTTP/1.0\r\n\r\n")
        assert read_all(s).startswith(b"HTTP/1.1 200 OK\r\n")


def test_chunked_both_ways_and_expect_continue(server):
    plain, _ = server
    raw = exchange(plain, b"GET /chunked HTTP/1.1\r\nConnection: close\r\n\r\n")
    _, headers, body = split(raw)
    assert headers[b"Transfer-Encoding"] == b"chunked"
    assert b"Content-Length" not in headers
    assert body == (b"c\r\nfirst piece;\r\n1e\r\nsecond, a little longer piece;"
                    b"\r\n3\r\nend\r\n0\r\n\r\n")

    raw = exchange(plain, b"POST /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
                   b"Connection: close\r\n\r\n4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n")
    assert split(raw)[2] == b"received 9 bytes: Wikipedia"

    with connect(plain) as s:
        s.sendall(b"POST /upload HTTP/1.1\r\nContent-Length: 5\r\n"
                  b"Expect: 100-continue\r\nConnection: close\r\n\r\n")
        interim = b""
        while not interim.endswith(b"\r\n\r\n"):
            interim += s.recv(1)
        assert interim == b"HTTP/1.1 100 Continue\r\n\r\n"
        s.sendall(b"12345")
        assert split(read_all(s))[2] == b"received 5 bytes: 12345"


def test_tls_serves_and_survives_garbage(server):
    _, tls = server
    with connect(tls) as s:
        s.sendall(b"GET /fixed HTTP/1.1\r\n\r\n" * 3)
        assert b"HTTP/1.1" not in read_all(s)
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    conn = http.client.HTTPSConnection("127.0.0.1", tls, timeout=10, context=ctx)
    conn.request("GET", "/echo")
    text = conn.getresponse().read().decode()
    assert "scheme=https\n" in text
    conn.request("GET", "/chunked")
    assert conn.getresponse().read() == b"first piece;second, a little longer piece;end"
    conn.close()


def test_misbehaving_clients_do_not_stop_others(server):
    """A client that stops sending, one whose body is shorter than its
    Content-Length, one that never starts its TLS handshake and one with a
    10,000-byte line: each loses its connection, the others are served."""
    plain, tls = server
    stalled = connect(plain)
    stalled.sendall(b"GET /fixed HTT")
    short_body = connect(plain)
    short_body.sendall(b"POST /echo HTTP/1.1\r\nContent-Length: 100\r\n\r\nonly this")
    silent_tls = connect(tls)
    long_line = exchange(plain, b"GET /" + b"a" * 10000 + b" HTTP/1.1\r\n\r\n")
    assert long_line == b""
    assert fixed_ok(plain)
    start = time.monotonic()
    assert read_all(stalled) == b""
    status, _, body = split(read_all(short_body))
    assert status == b"HTTP/1.1 500 Internal Server Error"
    assert body == canned(500, "Internal Server Error")
    assert read_all(silent_tls) == b""
    assert time.monotonic() - start < TIMEOUT_MS / 1000 + 2
    for s in (stalled, short_body, silent_tls):
        s.close()
    assert fixed_ok(plain)


def test_parallel_slow_requests(server):
    plain, _ = server
    results = []

    def one():
        conn = http.client.HTTPConnection("127.0.0.1", plain, timeout=10)
        conn.request("GET", "/slow?300")
        results.append(conn.getresponse().read())
        conn.close()

    threads = [threading.Thread(target=one) for _ in range(4)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    # Four workers serve four slow requests side by side.
    assert time.monotonic() - start < 1.2
    assert results == [b"slept 300 ms\n"] * 4


def test_dribbling_clients_are_closed_at_their_deadline(server):
    """More clients than workers send their request head one byte at a time,
    never pausing for the whole time-out: others are served at once, and
    each dribbler is closed without an answer once its head is overdue."""
    plain, _ = server
    dribblers = [connect(plain) for _ in range(8)]
    head = b"GET /fixed HTTP/1.1\r\nX-Slow: " + b"a" * 200
    start = time.monotonic()
    closed_at = {}
    sent = 0
    while len(closed_at) < len(dribblers) and time.monotonic() - start < TIMEOUT_MS / 1000 + 3:
        for i, s in enumerate(dribblers):
            if i in closed_at:
                continue
            try:
                s.send(head[sent:sent + 1])
            except OSError:
                closed_at[i] = time.monotonic() - start
        if sent == 2:
            # The workers are free for others meanwhile.
            began = time.monotonic()
            assert fixed_ok(plain)
            assert time.monotonic() - began < 0.5
        sent += 1
        time.sleep(0.1)
    assert len(closed_at) == len(dribblers)
    for s in dribblers:
        s.settimeout(1)
        try:
            assert s.recv(100) == b""
        except ConnectionResetError:
            pass
        s.close()
    # Closed at the deadline (plus the poller's check interval), not later.
    assert max(closed_at.values()) < TIMEOUT_MS / 1000 + 1.5
