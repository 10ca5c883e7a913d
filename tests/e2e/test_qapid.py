"""The XML API over HTTP: a small test server program (built beside the unit
tests) runs the API daemon with a few test APIs on loopback; these tests post
real requests and check the answers byte for byte."""
import base64
import http.client
import os
import subprocess

import pytest

BUILD_DIR = os.environ.get("TVX_BUILD_DIR") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build")
SERVER = os.path.join(BUILD_DIR, "tests", "qapid_testserver")
PATH = "/apis/XMLrequest"

HEAD = ("<?xml version='1.0' encoding='UTF-8' ?>\n"
        "<!DOCTYPE tarvex SYSTEM 'http://localhost/tarvex_agent.dtd'>\n"
        "<tarvex version='1.3' xmlns='urn:tarvex:host-agent:api'>\n")


def basic(user, password):
    token = base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
    return {"Authorization": "Basic " + token}


GOOD = basic("tester", "s3cret")


@pytest.fixture(scope="module")
def traces(tmp_path_factory):
    return tmp_path_factory.mktemp("qapid-trace")


@pytest.fixture(scope="module")
def port(traces):
    if not os.path.exists(SERVER):
        pytest.skip("qapid_testserver not built")
    proc = subprocess.Popen([SERVER, "--trace", str(traces)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline().split()
        assert line and line[0] == "READY", line
        yield int(line[1])
    finally:
        proc.stdin.close()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0


def post(conn, body, headers=GOOD):
    conn.request("POST", PATH, body=body.encode(), headers=headers)
    response = conn.getresponse()
    return response, response.read()


@pytest.mark.parametrize("headers", [
    {},
    basic("tester", "wrong"),
    basic("someone", "s3cret"),
    {"Authorization": "Digest username=\"tester\""},
    {"Authorization": "Basic !!!not-base64"},
], ids=["none", "bad-password", "unknown-user", "other-scheme", "garbage"])
def test_refused_credentials_get_401_with_the_realm(port, headers):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        response, body = post(conn, "<tarvex><test-noop/></tarvex>", headers)
        assert response.status == 401
        assert response.reason == "Unauthorized"
        assert response.getheader("WWW-Authenticate") == 'Basic realm="Test Agent"'
        assert b"<TITLE>401 Unauthorized</TITLE>" in body
    finally:
        conn.close()


def test_reply_byte_for_byte(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        response, body = post(
            conn, "<tarvex version='1.0'><test-echo><text>a &lt; b</text></test-echo>"
                  "<test-noop/><test-admin-only/><test-noop/></tarvex>")
        assert response.status == 200
        assert response.getheader("Content-Type") == "text/xml"
        assert body.decode() == HEAD + (
            '<results status="passed"><echo>a &lt; b</echo><user>builtin*tester</user>'
            '</results><results status="passed"/>'
            '<results reason="User builtin*tester lacks /api/test-admin-only" '
            'status="failed" errno="13003"/></tarvex>')
        assert response.getheader("Content-Length") == str(len(body))
    finally:
        conn.close()


def test_request_errors_come_back_as_failed_results(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        _, body = post(conn, "<tarvex version='2.0'><test-noop/></tarvex>")
        assert body.decode() == HEAD + (
            '<results reason="Version 2.0 was requested, but only 1.3 is supported." '
            'status="failed" errno="13010"/></tarvex>')
        _, body = post(conn, "<tarvex><no-such-api/></tarvex>")
        assert body.decode() == HEAD + (
            '<results reason="Unable to find API: no-such-api" status="failed" '
            'errno="13001"/></tarvex>')
        _, body = post(conn, "<tarvex><test-echo><bogus/></test-echo></tarvex>")
        assert body.decode() == HEAD + (
            '<results reason="Extra input(s) - bogus" status="failed" errno="22"/></tarvex>')
    finally:
        conn.close()


def test_two_posts_on_one_connection(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.connect()
        first = conn.sock
        for text in ("one", "two"):
            response, body = post(
                conn, "<tarvex><test-echo><text>%s</text></test-echo></tarvex>" % text)
            assert response.status == 200
            assert ("<echo>%s</echo>" % text) in body.decode()
            assert not response.will_close
        # http.client reconnects silently: the socket must be the first one.
        assert conn.sock is first
    finally:
        conn.close()


def test_refused_request_keeps_the_connection_usable(port):
    """The body of a refused request is consumed, so the next request on the
    same connection is read from its own start."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        response, _ = post(conn, "<tarvex><test-noop/></tarvex>", {})
        assert response.status == 401
        response, body = post(conn, "<tarvex><test-noop/></tarvex>")
        assert response.status == 200
        assert body.decode() == HEAD + '<results status="passed"/></tarvex>'
    finally:
        conn.close()


def test_missing_length_and_get(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.putrequest("POST", PATH)
        for name, value in GOOD.items():
            conn.putheader(name, value)
        conn.endheaders()
        response = conn.getresponse()
        response.read()
        assert response.status == 411
    finally:
        conn.close()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request("GET", PATH, headers=GOOD)
        response = conn.getresponse()
        response.read()
        assert response.status == 404
    finally:
        conn.close()


def test_chunked_request_body(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        pieces = iter([b"<tarvex><test-echo><text>chu", b"nked</text></test-echo></tarvex>"])
        conn.request("POST", PATH, body=pieces, headers=GOOD, encode_chunked=True)
        response = conn.getresponse()
        body = response.read().decode()
        assert response.status == 200
        assert "<echo>chunked</echo>" in body
    finally:
        conn.close()


def test_traces_never_show_passwords(port, traces):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        response, body = post(
            conn, "<tarvex><test-echo><text>visible</text>"
                  "<password>hunter2</password></test-echo></tarvex>")
        assert response.status == 200
    finally:
        conn.close()
    trace = (traces / "trace.log").read_text(errors="replace")
    assert "<text>visible</text><password>********</password>" in trace
    assert "hunter2" not in trace
    assert "s3cret" not in trace
    assert base64.b64encode(b"tester:s3cret").decode() not in trace
