"""The web pages of the real tvx_agent as a browser gets them: every page
byte for byte on HTTP and HTTPS (with a test plugin adding its rows), the
static files, the redirects, the link maze, the diagnostic dump, the pages
refused on a cluster address, and the DTD validating real requests and
replies."""
import os
import re
import subprocess

import pytest

from agent_support import (CONFIG, REG_DWORD, REG_SZ, HKLM, accounts, agent,  # noqa: F401
                           write_values)
from web_support import (END_BOX, END_PAGE, SPACER, STATIC_DIR, begin_page, box, form_frame,
                         get, install_plugin, kiln, request, row, settings_fields, subtitle,
                         textarea, without_time)


@pytest.fixture
def running(agent):
    install_plugin(agent.bindir)
    agent.set_ports([("PLX-Name", REG_SZ, "mgr.example.com"),
                     ("Testplug-Greeting", REG_SZ, 'Hi & "you" <b>')])
    agent.start()
    yield agent
    agent.stop()


def html_headers(reply, no_cache=False):
    assert reply.status == 200, reply.body[:300]
    assert reply.header("Content-Type") == "text/html; charset=utf-8"
    assert reply.header("Pragma") == "no-cache"
    assert reply.header("Cache-Control") == ("no-cache" if no_cache else None)


def test_pages_byte_for_byte(running):
    agent = running
    facts = kiln(agent)
    fqdn = facts["system-name"]
    values = {"Guest-Password": "********", "Admin-Password": "", "Diag-Password": "",
              "HTTP-Port": str(agent.http), "HTTPS-Port": str(agent.https),
              "Remote-Upgrade-Enabled": "Disabled", "Tracelog-Verbosity": "0",
              "Tracelog-Modules": "", "Testplug-Greeting": "Hi &amp; &quot;you&quot; <b>",
              "PLX-Name": "mgr.example.com", "PLX-Port": "8080"}

    welcome = (begin_page(fqdn, "Welcome", 500) + subtitle("Welcome to Tarvex\u00ae Host Agent") +
               SPACER +
               '<TABLE BORDER="0" CELLSPACING="0" CELLPADDING="0" WIDTH="100%">\n  <TR>\n'
               '    <TD ALIGN="CENTER">\n'
               '      <TABLE BORDER="0" CELLSPACING="0" CELLPADDING="0">\n        <TR>\n'
               '          <TD ALIGN="CENTER" STYLE="background-image: url(/media/vendor_bg.gif);">\n'
               '\t    <A HREF="https://www.example.com/tarvex/"> '
               '<IMG BORDER="0" SRC="/media/vendor.gif"></A>\n'
               "\t  </TD>\n        </TR>\n        <TR>\n          <TD CLASS=\"fc2\">\n"
               "\t    &nbsp;\n\t    <A HREF=\"/about\">About Host Agent</A>\n"
               "\t    &nbsp;&nbsp;|&nbsp;&nbsp;\n\t    <A HREF=\"/admin/form\">Edit Settings</A>\n"
               "\t    &nbsp;&nbsp;|&nbsp;&nbsp;\n"
               "            <A HREF=\"/admin/cert\">Edit Certificate</A>\n"
               "\t    &nbsp;\n\t  </TD>\n        </TR>\n      </TABLE>\n    </TD>\n  </TR>\n"
               "</TABLE>\n" + END_PAGE)
    about = (begin_page(fqdn, "About", 400) + subtitle("About Host Agent") + SPACER +
             box("Details") + row("Agent Version", "2.7.0.2203 (2.7)") + row("Hostname", fqdn) +
             row("Install Directory", os.path.realpath(str(agent.bindir))) +
             row("Agent ID", facts["system-id"]) + row("Features", "testplug") +
             row("Test Plugin", "1.2.3.4 (1.2)") + END_BOX + END_PAGE)

    def settings(advanced, link):
        return form_frame(fqdn, "Administration", "Edit Agent Settings", "/admin/setopts",
                          settings_fields(values, advanced), advanced, link)

    def certificate(advanced, link, description):
        fields = (box("Currently Installed Certificate") +
                  '  <TR>\n    <TD CLASS="fc2">&nbsp;</TD>\n    <TD CLASS="fc2" WIDTH="100%">\n'
                  "<PRE>" + description + "</PRE>\n"
                  '    </TD>\n    <TD CLASS="fc2">&nbsp;</TD>\n  </TR>\n'
                  '  <TR>\n    <TD CLASS="fc2">&nbsp;</TD>\n    <TD CLASS="fc2" WIDTH="100%">\n'
                  '      <A HREF="/admin/builtin.csr">Download certificate signing request</A>\n'
                  '    </TD>\n    <TD CLASS="fc2">&nbsp;</TD>\n  </TR>\n' + END_BOX + SPACER +
                  box("New Certificate") +
                  (textarea("Private Key (PEM encoded)", "key", 90, 15) if advanced else "") +
                  textarea("X.509 Certificate (PEM encoded)", "cert", 90, 14) + END_BOX)
        return form_frame(fqdn, "Certificate", "Edit Agent Certificate", "/admin/setcert",
                          fields, advanced, link)

    secure = "https://127.0.0.1:%d" % agent.https
    for https in (False, True):
        reply = get(agent, "/welcome", https=https)
        html_headers(reply)
        assert without_time(reply.text) == welcome
        reply = get(agent, "/about", https=https)
        html_headers(reply)
        assert without_time(reply.text) == about
        for advanced in (False, True):
            query = "?advanced=1" if advanced else ""
            reply = get(agent, "/admin/form" + query, https=https)
            html_headers(reply, no_cache=True)
            link = None if https else secure + "/admin/form" + query
            assert without_time(reply.text) == settings(advanced, link)

            reply = get(agent, "/admin/cert" + query, https=https)
            html_headers(reply, no_cache=True)
            description = re.search(r"<PRE>(.*)</PRE>", reply.text, re.S).group(1)
            assert "Host Agent" in description and "BEGIN" not in description
            link = None if https else secure + "/admin/cert" + query
            assert without_time(reply.text) == certificate(advanced, link, description)

    # A status message arrives through the query, escaped but for its breaks.
    reply = get(agent, "/admin/form?status=1&message=" +
                "Bad+%22port%22%3Cscript%3Ealert(1)%3C%2Fscript%3E%3CBR%3E%0Anext")
    assert ('<TD WIDTH="100%" CLASS="subhead">Bad "port"&lt;script&gt;alert(1)&lt;/script&gt;'
            "<BR>\nnext</TD>") in reply.text
    assert '<IMG SRC="/media/error.png" ALT="Error"' in reply.text
    reply = get(agent, "/admin/form?message=Changed+it.")
    assert '<IMG SRC="/media/info.png" ALT="Information" BORDER="0"></TD>' in reply.text
    # A "Host" of the attacker's choosing cannot break out of the secure link.
    reply = get(agent, "/admin/form", headers={"Host": 'x"><script>y'})
    assert '<script>' not in reply.text
    assert 'HREF="https://x&quot;&gt;&lt;script&gt;y:%d/admin/form"' % agent.https in reply.text


def test_static_files_redirects_and_maze(running):
    agent = running
    table = [
        ("/tarvex.css", "text/css", "tarvex.css"),
        ("/tarvex_agent.dtd", "text/plain", "tarvex_agent.dtd"),
        ("/media/vendor.gif", "image/gif", "media/vendor.gif"),
        ("/media/vendor_bg.gif", "image/gif", "media/vendor_bg.gif"),
        ("/favicon.ico", "image/x-icon", "media/favicon.ico"),
        ("/media/info.png", "image/png", "media/info.png"),
        ("/media/spacer.png", "image/png", "media/spacer.png"),
        ("/media/error.png", "image/png", "media/error.png"),
        ("/media/warning.png", "image/png", "media/warning.png"),
        ("/media/lock.png", "image/png", "media/lock.png"),
    ]
    images = {}
    for path, kind, source in table:
        with open(os.path.join(STATIC_DIR, source), "rb") as f:
            content = f.read()
        images[path] = content
        for https in (False, True):
            reply = get(agent, path, https=https)
            assert (reply.status, reply.header("Content-Type")) == (200, kind), path
            assert reply.body == content, path
            for name in ("Cache-Control", "Pragma", "Expires"):
                assert reply.header(name) is None, (path, name)
        if kind.startswith("image/"):
            assert len(content) < 4096, path
    assert b".fc5 { background: #101431; font-size: 11px; }" in images["/tarvex.css"]

    for path, target in [("/", "/welcome"), ("/admin", "/admin/form"),
                         ("/no/such/page", "/welcome")]:
        reply = get(agent, path)
        assert (reply.status, reply.header("Location"), reply.body) == (302, target, b""), path
        assert reply.header("Pragma") == "no-cache"

    page = get(agent, "/random/x")
    assert page.header("Content-Type") == "text/html; charset=utf-8"
    text = page.text
    assert len(page.body) >= 20000
    assert text.startswith("<HTML><HEAD><TITLE></TITLE></HEAD><BODY>\n")
    assert text.endswith("\n</BODY></HTML>")
    links = re.findall(r'(?:HREF|SRC)="([^"]*)"', text)
    assert links and all(re.fullmatch(r"/random/[a-z]{5,14}\.(html|gif|png)", link)
                         for link in links), links[:5]
    assert get(agent, "/random/a/b/c.gif").body == images["/media/vendor.gif"]
    seen = set()
    for _ in range(40):
        reply = get(agent, "/random/abc.png")
        assert reply.body in (images["/favicon.ico"], images["/media/spacer.png"],
                              images["/media/error.png"], images["/media/warning.png"])
        assert reply.header("Content-Type") == (
            "image/x-icon" if reply.body == images["/favicon.ico"] else "image/png")
        seen.add(reply.body)
    assert len(seen) >= 3


def test_diagnostic_dump(agent, store):
    agent.env["TVX_DIAG_SECRET"] = "s3cr3t-value"
    agent.env["TVX_DIAG_MIRROR"] = "https://fetch:pa55word@mirror.example.com/debian"
    agent.env["TVX_DIAG_PLAIN"] = "nothing to hide"
    agent.set_ports()
    agent.start()
    reply = get(agent, "/admin/diag")
    pid = agent.proc.pid
    agent.stop()
    assert reply.status == 200
    assert (reply.header("Content-Type"), reply.header("Pragma")) == ("text/plain", "no-cache")
    text = reply.text
    sections = ["Diagnostics\n", "\nEnvironment:\n", "\nProcesses:\n", "\nProcess:\n",
                "\nFile System:\n"]
    assert text.startswith("Diagnostics\n\nEnvironment:\n")
    positions = [text.index(s) for s in sections]
    assert positions == sorted(positions)
    assert "\tTVX_DIAG_SECRET=********\n" in text
    assert "\tTVX_DIAG_MIRROR=https://fetch:********@mirror.example.com/debian\n" in text
    assert "\tTVX_DIAG_PLAIN=nothing to hide\n" in text
    assert "s3cr3t" not in text and "pa55word" not in text and "Wonder1" not in text
    assert "\tPID: %d\n" % pid in text
    assert "\t%d: tvx_agent\n" % pid in text
    ids = [int(i) for i in re.findall(r"^\t(\d+): ", text, re.M)]
    assert ids == sorted(ids) and len(ids) == len(set(ids))
    # The test's account list has no root: its ids are named by their SIDs.
    assert re.search(r"\tOwner: S-1-22-1-0\n\tUser: S-1-22-1-0\n\tGroups \(\d+\):\n"
                     r"\t\tS-1-22-2-0 \[enabled\] \[enabled by default\] \[mandatory\] \[owner\]\n",
                     text), text[text.index("\nProcess:"):][:400]
    assert re.search(r"\tPrivileges \(\d+\):\n(\t\tCAP_[A-Z_]+( \[enabled\])?\n)*", text)
    assert "\tCwd: %s\n\tFile list:\n" % os.path.realpath(str(agent.bindir)) in text
    size = os.path.getsize(str(agent.bindir / "tvx_agent"))
    assert "\t\t-rwxrwxrwx %9d tvx_agent\n" % size in text
    assert re.search(r"\t\td[-rwx]{9} +\d+ \.\n\t\td[-rwx]{9} +\d+ \.\.\n", text)


def test_pages_refused_on_a_cluster_address(agent, store):
    # The resource's address in another spelling of 127.0.0.2, and ::1 in
    # another spelling of its own: both must match.
    write_values(store, HKLM + "/Cluster/Resources/Disk Group",
                 [("Address", REG_SZ, "::ffff:127.0.0.2")])
    write_values(store, HKLM + "/Cluster/Resources/Service IPv6",
                 [("Address", REG_SZ, "0:0:0:0:0:0:0:1")])
    agent.set_ports()
    agent.start()
    pages = ["/welcome", "/about", "/admin/form", "/admin/cert", "/admin/builtin.csr",
             "/admin/diag"]
    for host in ("127.0.0.2", "::1"):
        for path in pages:
            reply = request(agent.http, "GET", path, host=host)
            assert reply.status == 404, (host, path)
        reply = request(agent.http, "POST", "/admin/setopts", host=host, form={"a": "b"})
        assert reply.status == 404
        # Static files, redirects and the maze are served everywhere.
        assert request(agent.http, "GET", "/tarvex.css", host=host).status == 200
        assert request(agent.http, "GET", "/", host=host).status == 302
        assert request(agent.http, "GET", "/random/x", host=host).status == 200
    for path in pages:
        assert get(agent, path).status == 200, path
    agent.stop()


def api(agent, body, user=("alice", "Wonder1"), version="1.3"):
    reply = request(agent.http, "POST", "/apis/XMLrequest", auth=user,
                    body='<tarvex version="{}">{}</tarvex>'.format(version, body).encode())
    assert reply.status == 200, reply.body
    return reply.text


def test_dtd_validates_requests_and_replies(agent, tmp_path):
    agent.set_ports()
    agent.start()
    dtd = tmp_path / "tarvex_agent.dtd"
    dtd.write_bytes(get(agent, "/tarvex_agent.dtd").body)
    requests = [
        "<system-get-info/><system-get-version/><system-get-api-version/><interface-list/>",
        "<xxx-echo><input-string>a &amp; b</input-string></xxx-echo><xxx-noop/>",
        "<system-get-cpu-usage><sample-milliseconds>10</sample-milliseconds>"
        "</system-get-cpu-usage>",
        "<admin-get-options/><admin-get-role-table/><admin-get-user-map/>"
        "<admin-list-plugins/><admin-get-capabilities/><admin-who-am-i/>",
        "<admin-set-options><options><admin-option-info><option-name>PLX-Port</option-name>"
        "<option-value>9090</option-value></admin-option-info></options></admin-set-options>",
        "<admin-create-role><role-name>Auditors</role-name></admin-create-role>"
        "<admin-modify-role><role-name>Auditors</role-name><add-capabilities>"
        "<admin-capability>/api/xxx-echo</admin-capability></add-capabilities>"
        "</admin-modify-role><admin-get-role-table/>",
        # Failed calls: unknown API, missing input, bad value.
        "<no-such-api/>", "<xxx-echo/>",
        "<system-get-cpu-usage><sample-milliseconds>0</sample-milliseconds></system-get-cpu-usage>",
    ]
    failed = 0
    for i, body in enumerate(requests):
        reply = api(agent, body)
        failed += reply.count("status='failed'") + reply.count('status="failed"')
        path = tmp_path / ("reply%d.xml" % i)
        path.write_text(reply)
        run = subprocess.run(["xmllint", "--noout", "--dtdvalid", str(dtd), str(path)],
                             capture_output=True, text=True)
        assert run.returncode == 0, run.stderr + reply
        if "no-such-api" not in body:
            request_doc = tmp_path / ("request%d.xml" % i)
            request_doc.write_text('<tarvex version="1.3">%s</tarvex>' % body)
            run = subprocess.run(["xmllint", "--noout", "--dtdvalid", str(dtd), str(request_doc)],
                                 capture_output=True, text=True)
            assert run.returncode == 0, run.stderr
    assert failed >= 3
    # A reply whose results lack a status, or carry one of another kind, is refused.
    bad = tmp_path / "bad.xml"
    bad.write_text("<tarvex version='1.3'><results status='maybe'/></tarvex>")
    run = subprocess.run(["xmllint", "--noout", "--dtdvalid", str(dtd), str(bad)],
                         capture_output=True, text=True)
    assert run.returncode != 0
    agent.stop()
