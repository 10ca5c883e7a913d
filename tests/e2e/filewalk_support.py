"""Helpers of the file-walk end-to-end tests: starting walks through the API,
waiting for them, and fetching and opening their archives."""
import base64
import http.client
import io
import re
import time
import zipfile

from agent_support import outcome

ADMIN = ("alice", "Wonder1")  # an administrator: Super User


def start_agent(agent, extra=()):
    agent.set_ports(list(extra))
    return agent.start()


def call(agent, body, user=ADMIN):
    status, reply = agent.call(user[0], user[1], body)
    assert status == 200, reply
    return reply


def start_body(path, fmt="xml", types=".txt,readme", maxima=(10, 10, 10, 10), extra=""):
    names = ("max-large-files", "max-old-mtime-files", "max-old-atime-files",
             "max-new-mtime-files")
    limits = "".join("<{0}>{1}</{0}>".format(n, v) for n, v in zip(names, maxima)
                     if v is not None)
    return ("<filewalk-start><path>{}</path><file-types>{}</file-types>"
            "<result-format>{}</result-format>{}{}</filewalk-start>").format(
                path, types, fmt, limits, extra)


def start_walk(agent, path, **kw):
    reply = call(agent, start_body(path, **kw))
    assert outcome(reply) == "passed", reply
    return int(re.search(r"<filewalk-id>(\d+)</filewalk-id>", reply).group(1))


def status(agent, walk_id):
    reply = call(agent, "<filewalk-status><filewalk-id>{}</filewalk-id></filewalk-status>"
                 .format(walk_id))
    assert outcome(reply) == "passed", reply
    return re.search(r"<status>(\w+)</status>", reply).group(1)


def wait_done(agent, walk_id, timeout=60):
    end = time.time() + timeout
    while time.time() < end:
        state = status(agent, walk_id)
        if state != "running":
            return state
        time.sleep(0.02)
    raise AssertionError("walk {} still running".format(walk_id))


def download(agent, query, credentials=ADMIN, conn=None):
    """(status, headers, body) of GET /filewalk/results?query, on conn (kept
    open) or a connection of its own."""
    own = conn is None
    if own:
        conn = http.client.HTTPConnection("127.0.0.1", agent.http, timeout=20)
    headers = {}
    if credentials:
        token = base64.b64encode("{}:{}".format(*credentials).encode()).decode()
        headers["Authorization"] = "Basic " + token
    conn.request("GET", "/filewalk/results?" + query, headers=headers)
    reply = conn.getresponse()
    body = reply.read()
    if own:
        conn.close()
    return reply.status, dict(reply.getheaders()), body


def results(agent, walk_id, conn=None):
    """The archive's entries: [(name, bytes)] in archive order."""
    code, headers, body = download(agent, str(walk_id), conn=conn)
    assert code == 200, (code, body)
    assert headers["Content-Type"] == "application/zip"
    archive = zipfile.ZipFile(io.BytesIO(body))
    return [(info.filename, archive.read(info.filename)) for info in archive.infolist()]
