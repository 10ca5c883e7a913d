"""The two submits of the web pages against the real tvx_agent: only an
administrator's account may post, from the page's own origin; settings
changes go through the option set (several at once, refused ones change
nothing, a port change moves the listener, a form posted back whole keeps
its passwords, a failed save is reported); certificates are validated,
stored and served; secrets never reach a log, a trace or a reply; bad input
gets an answer, never a crash."""
import os
import re
import socket
import ssl
import subprocess
import threading
import urllib.parse

import pytest
from conftest import free_port

from agent_support import (CERT, CONFIG, REG_DWORD, REG_SZ, accounts, agent,  # noqa: F401
                           read_values, stored_hash)
from web_support import ADMIN, USER, form_fields, get, install_plugin, post, request

SETOPTS = "/admin/setopts"
SETCERT = "/admin/setcert"


@pytest.fixture
def running(agent):
    agent.set_ports([("Admin-Password", REG_SZ, stored_hash("adm1n")),
                     ("Tracelog-Verbosity", REG_DWORD, "128"),
                     ("Tracelog-Modules", REG_SZ, "httpd,authentication")])
    agent.start()
    yield agent
    agent.stop()


def secrets_absent(agent, *secrets):
    trace = agent.bindir / "trace.log"
    texts = [agent.log(), trace.read_text() if trace.exists() else ""]
    for secret in secrets:
        for text in texts:
            assert secret not in text, secret


def test_only_an_administrator_may_submit(running):
    agent = running
    refused = [None, USER, ("alice", "wrong"), ("admin", "adm1n"), ("guest", "marble"),
               ("nobody", "x")]
    for target in (SETOPTS, SETCERT):
        for who in refused:
            reply = post(agent, target, auth=who, form={"PLX-Port": "1234", "noredirect": "1"})
            assert reply.status == 401, (target, who)
            assert reply.header("WWW-Authenticate") == 'Basic realm="Admin Options"'
        # Only POST reaches the submits.
        assert get(agent, target).status in (302, 404)
    assert read_values(agent.store, CONFIG)["PLX-Port"] == (REG_DWORD, "8080")
    reply = post(agent, SETOPTS, auth=ADMIN, form={"PLX-Port": "1234", "noredirect": "1"})
    assert (reply.status, reply.text) == (200, "Changed Palomer Manager Port to 1234.\n")
    assert read_values(agent.store, CONFIG)["PLX-Port"] == (REG_DWORD, "1234")


def test_settings_changes(running):
    agent = running
    reply = post(agent, SETOPTS, auth=ADMIN, form={
        "PLX-Name": "mgr.example.com", "PLX-Port": "9090", "Admin-Password": "N3w-secret",
        "Remote-Upgrade-Enabled": "Enabled", "noredirect": "1"})
    assert reply.status == 200 and reply.header("Content-Type") == "text/plain"
    assert sorted(reply.text.splitlines()) == sorted([
        "Changed Palomer Manager server to mgr.example.com.", "Changed Palomer Manager Port to 9090.",
        "Changed management API password.", "Enabled remote upgrade."])
    config = read_values(agent.store, CONFIG)
    assert config["PLX-Name"] == (REG_SZ, "mgr.example.com")
    assert config["Remote-Upgrade-Enabled"][1] == "1"

    # An invalid field stops the valid ones.
    before = read_values(agent.store, CONFIG)
    for fields, message in [
        ({"PLX-Port": "7070", "HTTP-Port": "0"}, 'HTTP-Port: "0" is not a valid port number.'),
        ({"PLX-Port": "7070", "Bogus-Option": "1"}, 'No option named "Bogus-Option".'),
        ({"PLX-Port": "%zz"}, 'PLX-Port: "%zz" is not a valid number.'),
    ]:
        reply = post(agent, SETOPTS, auth=ADMIN, form=dict(fields, noredirect="1"))
        assert (reply.status, reply.text) == (400, message + "\n"), fields
    assert read_values(agent.store, CONFIG) == before

    # Through the browser's path: a redirect back to the form with the result.
    reply = post(agent, SETOPTS, auth=ADMIN, form={"HTTP-Port": "0", "advanced": "1"})
    assert reply.status == 302 and reply.body == b""
    location = urllib.parse.urlsplit(reply.header("Location"))
    assert (location.scheme, location.port, location.path) == ("http", agent.http, "/admin/form")
    query = dict(urllib.parse.parse_qsl(location.query))
    assert query == {"message": 'HTTP-Port: "0" is not a valid port number.<BR>\n',
                     "status": "1", "advanced": "1"}
    page = get(agent, location.path + "?" + location.query).text
    assert 'HTTP-Port: "0" is not a valid port number.<BR>\n</TD>' in page
    assert '<IMG SRC="/media/error.png" ALT="Error" BORDER="0">' in page

    # The form as the page shows it, posted back whole, changes nothing.
    config = read_values(agent.store, CONFIG)
    fields = form_fields(get(agent, "/admin/form?advanced=1").text)
    assert fields["Admin-Password"] == "********" and fields["Diag-Password"] == ""
    reply = post(agent, SETOPTS, auth=ADMIN, form=dict(fields, noredirect="1"))
    assert (reply.status, reply.text) == (200, ""), reply.text
    assert read_values(agent.store, CONFIG) == config
    assert agent.call("admin", "N3w-secret", "<xxx-noop/>")[1].count("passed") == 1
    secrets_absent(agent, "N3w-secret", "Wonder1")


def test_a_port_change_moves_the_listener(running):
    agent = running
    # A port nobody holds: one that refuses connections may still be the
    # local end of some other connection, where the agent could not bind.
    old, new = agent.http, free_port()
    reply = post(agent, SETOPTS, auth=ADMIN, form={"HTTP-Port": str(new)})
    assert reply.status == 302
    location = urllib.parse.urlsplit(reply.header("Location"))
    assert location.port == new
    agent.http = new
    page = get(agent, location.path + "?" + location.query)
    assert page.status == 200
    assert "Changed HTTP Port to %d.<BR>\n</TD>" % new in page.text
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", old), timeout=2).close()
    assert read_values(agent.store, CONFIG)["HTTP-Port"] == (REG_DWORD, str(new))


def test_a_failed_save_is_reported(running):
    agent = running
    values = agent.store / CONFIG / ".values"
    os.rename(values, str(values) + ".saved")
    os.mkdir(values)  # the store cannot replace a directory with its file
    try:
        reply = post(agent, SETOPTS, auth=ADMIN, form={"PLX-Port": "4321", "noredirect": "1"})
        assert reply.status == 500
        assert reply.text == "Changed Palomer Manager Port to 4321.\nFailed to save options.\n"
    finally:
        os.rmdir(values)
        os.rename(str(values) + ".saved", values)


def openssl(*args, data=None):
    return subprocess.run(["openssl"] + list(args), input=data, capture_output=True,
                          check=True).stdout


def new_pair(tmp_path, name):
    key, cert = tmp_path / (name + ".key"), tmp_path / (name + ".crt")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out",
            str(cert), "-days", "30", "-subj", "/CN=" + name)
    return key.read_text(), cert.read_text()


def served_certificate(agent):
    pem = ssl.get_server_certificate(("127.0.0.1", agent.https))
    return openssl("x509", "-noout", "-subject", "-issuer", data=pem.encode()).decode()


def test_certificates(running, tmp_path):
    agent = running
    key, cert = new_pair(tmp_path, "fresh.example.com")
    reply = post(agent, SETCERT, auth=ADMIN, form={"key": key, "cert": cert, "advanced": "1",
                                                   "noredirect": "1"})
    assert (reply.status, reply.text) == (200, "Updated certificate.\n")
    assert "CN = fresh.example.com" in served_certificate(agent)
    assert "fresh.example.com" in get(agent, "/admin/cert").text
    stored = read_values(agent.store, CERT)

    # Pairs that do not fit change nothing.
    other_key, other_cert = new_pair(tmp_path, "other.example.com")
    for fields in [{"key": other_key, "cert": cert}, {"key": key, "cert": "garbage"},
                   {"key": "", "cert": other_cert}, {"key": "-----BEGIN PRIVATE KEY-----\nx\n"}]:
        reply = post(agent, SETCERT, auth=ADMIN, form=dict(fields, noredirect="1"))
        assert reply.status == 400, fields
        assert reply.text and "PRIVATE KEY" not in reply.text
    assert read_values(agent.store, CERT) == stored
    assert "CN = fresh.example.com" in served_certificate(agent)

    # A small CA signs the agent's request; the signed certificate goes in
    # alone, with the key the agent already has.
    csr = get(agent, "/admin/builtin.csr")
    assert csr.header("Content-Type") == "application/x-x509-req"
    assert csr.header("Pragma") == "no-cache"
    (tmp_path / "agent.csr").write_bytes(csr.body)
    ca_key, ca_cert = new_pair(tmp_path, "Test CA")
    openssl("x509", "-req", "-in", str(tmp_path / "agent.csr"), "-CA",
            str(tmp_path / "Test CA.crt"), "-CAkey", str(tmp_path / "Test CA.key"),
            "-CAcreateserial", "-days", "30", "-out", str(tmp_path / "signed.crt"))
    reply = post(agent, SETCERT, auth=ADMIN,
                 form={"cert": (tmp_path / "signed.crt").read_text()})
    assert reply.status == 302
    query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(reply.header("Location")).query))
    assert query == {"message": "Updated certificate.<BR>\n", "status": "0"}
    served = served_certificate(agent)
    assert "issuer=CN = Test CA" in served and "OU = Host Agent, O = Tarvex" in served
    secrets_absent(agent, key.splitlines()[1], "Wonder1")


def test_cross_site_submits_are_refused(running):
    agent = running
    own = "http://127.0.0.1:%d" % agent.http
    other = "http://127.0.0.1:%d" % (agent.http + 1)
    form = {"PLX-Port": "2345", "noredirect": "1"}
    for headers in [{"Origin": other}, {"Origin": "null"}, {"Origin": "https://127.0.0.1:%d"
                                                            % agent.http},
                    {"Referer": other + "/admin/form"}, {"Referer": "about:blank"},
                    {"Origin": other, "Referer": own + "/admin/form"}]:
        # Refused before the credentials are even looked at.
        for auth in (None, ADMIN):
            reply = post(agent, SETOPTS, auth=auth, headers=headers, form=form)
            assert reply.status == 403, (headers, auth)
    assert "Refused a cross-site submit" in agent.log()
    assert read_values(agent.store, CONFIG)["PLX-Port"] == (REG_DWORD, "8080")
    for headers in [{"Origin": own}, {"Referer": own + "/admin/form?advanced=1"},
                    {"Origin": own.upper()}, {}]:
        reply = post(agent, SETOPTS, auth=ADMIN, headers=headers, form=form)
        assert reply.status == 200, headers
    reply = post(agent, SETOPTS, https=True, auth=ADMIN, form=form,
                 headers={"Origin": "https://127.0.0.1:%d" % agent.https})
    assert reply.status == 200


def raw_exchange(port, data):
    """Sends data, returns what came back until the agent closed."""
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        try:
            s.sendall(data)
        except OSError:
            pass
        out = b""
        while True:
            try:
                piece = s.recv(65536)
            except ConnectionResetError:
                break
            if not piece:
                break
            out += piece
        return out


def test_bodies_and_bad_input(running):
    agent = running
    token = "Authorization: Basic %s\r\n" % __import__("base64").b64encode(
        b"alice:Wonder1").decode()

    def post_raw(body, extra="Connection: close\r\n"):
        head = ("POST /admin/setopts HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%s%s"
                "Content-Length: %d\r\n\r\n" % (agent.http, token, extra, len(body)))
        return raw_exchange(agent.http, head.encode() + body)

    # Longer than the limit: 413 and the connection closed, unread.
    reply = post_raw(b"x=" + b"a" * 262143, extra="")
    assert reply.startswith(b"HTTP/1.1 413 ")
    # At the limit it is read.
    reply = post_raw(b"noredirect=1&x=" + b"a" * (262144 - 15))
    assert reply.startswith(b"HTTP/1.1 400 ") and b'No option named "x".' in reply
    # A refused submit closes the connection instead of reading its body.
    reply = raw_exchange(agent.http, (
        "POST /admin/setopts HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nab"
        "GET /welcome HTTP/1.1\r\n\r\n").encode())
    assert reply.startswith(b"HTTP/1.1 401 ") and reply.count(b"HTTP/1.1") == 1

    before = read_values(agent.store, CONFIG)
    for body in [b"noredirect=1&PLX-Port=%", b"noredirect=1&%zz=%G0&PLX-Port=1%2",
                 b"noredirect=1&PLX-Port=1&PLX-Port=70000", b"noredirect=1&\x00\xff\xfe=\x01",
                 bytes(range(256)) * 4, b"noredirect=1&&&==&=x&Bogus"]:
        reply = post_raw(body)
        assert reply.startswith((b"HTTP/1.1 400 ", b"HTTP/1.1 302 ", b"HTTP/1.1 200 ")), body
    # Chunked bodies are read too.
    reply = raw_exchange(agent.http, (
        "POST /admin/setopts HTTP/1.1\r\nHost: x\r\nConnection: close\r\n%s"
        "Transfer-Encoding: chunked\r\n\r\n5\r\nnored\r\nA\r\nirect=1&x=\r\n0\r\n\r\n"
        % token).encode())
    assert reply.startswith(b"HTTP/1.1 400 ") and reply.endswith(b'No option named "x".\n')
    assert reply.startswith(b"HTTP/1.1 ")
    assert read_values(agent.store, CONFIG) == before
    for query in ["message=%ff%fe%00&status=x", "advanced=%zz&status=99999999999",
                  "%" * 50, "message=" + "%3CBR%3E" * 300]:
        assert get(agent, "/admin/form?" + query).status == 200, query
    assert get(agent, "/welcome").status == 200


def test_pages_while_settings_change(agent):
    install_plugin(agent.bindir)
    agent.set_ports()
    agent.start()
    stop = threading.Event()
    errors = []

    def change():
        for i in range(30):
            reply = post(agent, SETOPTS, auth=ADMIN, form={
                "PLX-Name": "m%d.example.com" % i, "Tracelog-Modules": "httpd" * (i % 3),
                "Testplug-Greeting": "hello %d" % i, "noredirect": "1"})
            if reply.status != 200:
                errors.append(reply.text)
        stop.set()

    def read(path):
        while not stop.is_set():
            if get(agent, path).status != 200:
                errors.append(path)

    threads = [threading.Thread(target=change)] + [
        threading.Thread(target=read, args=(p,)) for p in
        ("/admin/form?advanced=1", "/about", "/admin/cert")]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not errors, errors[:3]
    assert "m29.example.com" in get(agent, "/admin/form").text
    agent.stop()
