"""Helpers of the web page tests: one HTTP(S) exchange with the running agent,
the page fragments the pages are built from (so a test states a whole page
byte for byte), and the things a test plugin adds to them."""
import base64
import http.client
import os
import re
import shutil
import ssl
import urllib.parse

from agent_support import remove_plugins

BUILD_DIR = os.environ.get("TVX_BUILD_DIR") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build")
PLUGIN_DIR = os.path.join(BUILD_DIR, "tests", "plugins")
SOURCE_DIR = os.path.join(os.path.dirname(__file__), "..", "..")
STATIC_DIR = os.path.join(SOURCE_DIR, "src", "qapid", "static")

ADMIN = ("alice", "Wonder1")  # in "sudo"
USER = ("bob", "builder")     # not an administrator


def install_plugin(bindir, name="plugin_testhello"):
    """The test plugin, alone: the pages are compared byte for byte."""
    remove_plugins(bindir)
    shutil.copy(os.path.join(PLUGIN_DIR, name + ".so"), str(bindir))


def basic(user, password):
    return "Basic " + base64.b64encode("{}:{}".format(user, password).encode()).decode()


class Reply:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    @property
    def text(self):
        return self.body.decode("utf-8")

    def header(self, name):
        return self.headers.get(name.lower())


def request(port, method, path, body=None, headers=None, https=False, host="127.0.0.1",
            auth=None, form=None):
    """One exchange on a new connection.  form: fields to post URL-encoded."""
    headers = dict(headers or {})
    if auth:
        headers["Authorization"] = basic(*auth)
    if form is not None:
        body = urllib.parse.urlencode(form).encode()
        headers.setdefault("Content-Type", "application/x-www-form-urlencoded")
    if https:
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        conn = http.client.HTTPSConnection(host, port, timeout=20, context=ctx)
    else:
        conn = http.client.HTTPConnection(host, port, timeout=20)
    try:
        conn.request(method, path, body=body, headers=headers)
        r = conn.getresponse()
        return Reply(r.status, {k.lower(): v for k, v in r.getheaders()}, r.read())
    finally:
        conn.close()


def get(agent, path, **kw):
    https = kw.pop("https", False)
    return request(agent.https if https else agent.http, "GET", path, https=https, **kw)


def post(agent, path, **kw):
    https = kw.pop("https", False)
    return request(agent.https if https else agent.http, "POST", path, https=https, **kw)


def kiln(agent):
    """The discovery page as a dictionary (system-name, system-id, ...)."""
    text = get(agent, "/kiln").text
    return dict(line.split(": ", 1) for line in text.splitlines() if ": " in line)


TIME = re.compile(r'(<TD VALIGN="TOP" CLASS="FC1" ALIGN="right" NOWRAP>)'
                  r'\d\d \w\w\w \d\d:\d\d:\d\d(</TD>)')


def without_time(page):
    """The page with the subtitle's clock replaced by "TIME"."""
    return TIME.sub(r"\1TIME\2", page)


# ---- the page fragments ------------------------------------------------------------

def begin_page(fqdn, title, width):
    return ('<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML 4.0 Transitional//EN">\n'
            "<HTML><HEAD><TITLE>Palomer Manager Host Agent - %s - %s</TITLE>\n"
            '<LINK HREF="/favicon.ico" REL="SHORTCUT ICON">\n'
            '<LINK HREF="/tarvex.css" REL="styleSheet" TYPE="text/css">\n'
            '</HEAD><BODY><TABLE><TR><TD WIDTH="%d">\n' % (fqdn, title, width))


END_PAGE = "</TD></TR></TABLE></BODY></HTML>\n"
SPACER = ('<TABLE CLASS="fc1" WIDTH="100%" CELLPADDING="0" CELLSPACING="0" BORDER="0">\n'
          '<TR><TD><IMG WIDTH="1" HEIGHT="15" BORDER="0" SRC="/media/spacer.png"></TD>'
          "</TR></TABLE>\n")
END_BOX = "</TABLE>\n"


def subtitle(title):
    return ('<TABLE WIDTH="100%" CELLPADDING="0" CELLSPACING="0" BORDER="0"><TR>\n'
            '<TD CLASS="HEAD" WIDTH="100%" VALIGN="bottom" NOWRAP>' + title + "</TD>\n"
            '<TD VALIGN="TOP" CLASS="FC1" ALIGN="right" NOWRAP>&nbsp;&nbsp;&nbsp;</TD>\n'
            '<TD VALIGN="TOP" CLASS="FC1" ALIGN="right" NOWRAP>TIME</TD>\n'
            "</TR></TABLE>\n")


def box(heading):
    return ('<TABLE BORDER="0" CELLSPACING="0" CELLPADDING="4" WIDTH="100%">\n'
            '  <TR>\n    <TH ALIGN="LEFT" COLSPAN="3" CLASS="fc4">' + heading + "</TH>\n  </TR>\n")


def row(label, text, width="70%"):
    return ('  <TR>\n    <TD CLASS="fc2" WIDTH="5">&nbsp;</TD>\n    <TD CLASS="fc2">%s</TD>\n'
            '    <TD CLASS="fc2" WIDTH="%s">%s</TD>\n  </TR>\n' % (label, width, text))


def field(label, name, value, size, kind="TEXT"):
    return row(label, '<INPUT CLASS="form" TYPE="%s" SIZE="%d" NAME="%s" VALUE="%s">'
               % (kind, size, name, value), "60%")


def textarea(label, name, columns, rows):
    return ('  <TR>\n    <TD CLASS="fc2">&nbsp;</TD>\n    <TD CLASS="fc2" WIDTH="100%%">%s<BR>\n'
            '      <TEXTAREA CLASS="form" ROWS="%d" COLS="%d" NAME="%s" WRAP="off"></TEXTAREA>\n'
            '    </TD>\n    <TD CLASS="fc2">&nbsp;</TD>\n  </TR>\n' % (label, rows, columns, name))


def pulldown(label, name, current, true_text, false_text):
    def option(selected, text):
        return '      <OPTION %sVALUE="%s">%s</OPTION>\n' % (
            "SELECTED " if selected else "", text, text)
    return ('  <TR>\n    <TD CLASS="fc2" WIDTH="5">&nbsp;</TD>\n    <TD CLASS="fc2">%s</TD>\n'
            '    <TD CLASS="fc2" WIDTH="60%%">\n      <SELECT CLASS="form" NAME="%s">\n'
            % (label, name) + option(not current, false_text) + option(current, true_text) +
            "      </SELECT>\n    </TD>\n  </TR>\n")


def status_message(is_error, message):
    if not message:
        return ""
    image, alt = ("/media/error.png", "Error") if is_error else ("/media/info.png", "Information")
    return ('<BR>\n<TABLE BORDER="0" CELLSPACING="0" CELLPADDING="0" WIDTH="100%">\n  <TR>\n'
            '    <TD VALIGN="TOP" CLASS="subhead"><IMG SRC="' + image + '" ALT="' + alt +
            '" BORDER="0"></TD>\n    <TD CLASS="subhead">&nbsp;&nbsp;&nbsp;</TD>\n'
            '    <TD WIDTH="100%" CLASS="subhead">' + message + "</TD>\n  </TR>\n</TABLE>\n")


def form_frame(fqdn, title, subtitle_text, submit, fields, advanced, secure_link,
               message="", error=False):
    return (begin_page(fqdn, title, 500) + subtitle(subtitle_text) +
            status_message(error, message) + SPACER +
            '<FORM METHOD="POST" ACTION="%s">\n' % submit +
            ('<INPUT CLASS="form" TYPE="HIDDEN" NAME="advanced" VALUE="1">\n' if advanced else "") +
            fields +
            '<TABLE BORDER="0" CELLSPACING="0" CELLPADDING="4" WIDTH="100%">\n  <TR>\n'
            '    <TD CLASS="fc1" ALIGN="RIGHT">\n'
            '      <INPUT CLASS="form" TYPE="SUBMIT" VALUE="&nbsp;&nbsp;Update&nbsp;&nbsp;">\n'
            "    </TD>\n  </TR>\n</TABLE>\n</FORM>\n" +
            ('<A CLASS="fc1" HREF="%s">Go to secure page <IMG SRC="/media/lock.png" '
             'BORDER="0"></A>\n' % secure_link if secure_link else "") + END_PAGE)


def settings_fields(values, advanced, plugin=True):
    """The settings box for values (option name -> shown value)."""
    rows = box("Options")
    rows += field("Monitoring API Password", "Guest-Password", values["Guest-Password"], 20,
                  "PASSWORD")
    rows += field("Management API Password", "Admin-Password", values["Admin-Password"], 20,
                  "PASSWORD")
    if advanced:
        rows += field("Diagnostic API Password", "Diag-Password", values["Diag-Password"], 20,
                      "PASSWORD")
    rows += field("HTTP Port", "HTTP-Port", values["HTTP-Port"], 6)
    rows += field("HTTPS Port", "HTTPS-Port", values["HTTPS-Port"], 6)
    rows += row("HTTPS Certificate", '<A HREF="/admin/cert%s">Edit Certificate</A>'
                % ("?advanced=1" if advanced else ""), "60%")
    rows += pulldown("Remote Upgrade", "Remote-Upgrade-Enabled",
                     values["Remote-Upgrade-Enabled"] == "Enabled", "Enabled", "Disabled")
    if advanced:
        rows += field("Tracelog Verbosity", "Tracelog-Verbosity", values["Tracelog-Verbosity"], 4)
        rows += field("Tracelog Modules", "Tracelog-Modules", values["Tracelog-Modules"], 40)
    if plugin:
        rows += field("Test Greeting", "Testplug-Greeting", values["Testplug-Greeting"], 40)
        if advanced:
            rows += row("Test Mode", "advanced", "60%")
    rows += field("Palomer Manager server", "PLX-Name", values["PLX-Name"], 60)
    rows += field("Palomer Manager Port", "PLX-Port", values["PLX-Port"], 6)
    return rows + END_BOX


def form_fields(page):
    """The fields of the page's form as a browser would post them."""
    fields = dict(re.findall(r'<INPUT CLASS="form" TYPE="(?:TEXT|PASSWORD|HIDDEN)" '
                             r'(?:SIZE="\d+" )?NAME="([^"]+)" VALUE="([^"]*)">', page))
    for name, options in re.findall(r'<SELECT CLASS="form" NAME="([^"]+)">(.*?)</SELECT>', page,
                                    re.S):
        fields[name] = re.search(r'<OPTION SELECTED VALUE="([^"]*)"', options).group(1)
    return fields
