"""The file-walk plugin in the real tvx_agent: walks started, watched and
fetched through the API and "/filewalk/results", the input checks in their
order, downloads refused for every wrong credential and query, results that
survive restarts, the plugin's options, walks under another account, and a
walk interrupted by the agent's stop."""
import os
import pathlib
import re
import shutil
import tempfile
import time

import pytest

from agent_support import HOST, accounts, agent, outcome  # noqa: F401
from filewalk_support import (ADMIN, call, download, results, start_agent, start_body,
                              start_walk, status, wait_done)

ID = "<filewalk-id>{}</filewalk-id>"


def small_tree(root):
    (root / "a").mkdir(parents=True)
    (root / "x.txt").write_text("hello")
    (root / "a" / "README").write_text("readme!")
    return root


def reason(reply):
    return re.search(r'reason="([^"]*)"', reply).group(1)


def test_frame_apis_and_download(agent, tmp_path):
    tree = small_tree(tmp_path / "tree")
    start_agent(agent)
    reply = call(agent, "<admin-list-plugins/>")
    assert ("<plugin-name>plugin_walker</plugin-name><plugin-version>2.7.0.2203</plugin-version>"
            "<plugin-release>2.7</plugin-release>") in reply, reply
    kiln = agent.get("/kiln").read().decode()
    assert "TRAWL" in kiln, kiln

    walk_id = start_walk(agent, str(tree), fmt="Csv")
    assert wait_done(agent, walk_id) == "completed"
    reply = call(agent, "<filewalk-get-results>{}</filewalk-get-results>".format(ID.format(walk_id)))
    assert "<results-path>/filewalk/results?{}</results-path>".format(walk_id) in reply
    entries = results(agent, walk_id)
    assert [name for name, _ in entries] == ["dirs", "type_hist", "owner_hist", "summary",
                                            "interesting_files", "types", "owners"]
    dirs = dict(entries)["dirs"].decode()
    assert re.match(r"2, 'a', 1, 1, 0, 0, 7, 7, \d+, \d+, 1, 0, 0, 7, \d+, \d+, \d+, 1\n"
                    r"1, 'tree', 0, 1, 1, 0, 5, 5, \d+, \d+, 2, 1, 0, 12, \d+, \d+, \d+, 1\n$",
                    dirs), dirs

    # The archive stays until flushed; then the ID names nothing.
    assert results(agent, walk_id) == entries
    reply = call(agent, "<filewalk-flush-results>{}</filewalk-flush-results>".format(
        ID.format(walk_id)))
    assert outcome(reply) == "passed", reply
    assert status(agent, walk_id) == "unknown"
    assert download(agent, str(walk_id))[0] == 410

    reply = call(agent, "<filewalk-diag/>")
    assert re.search(r"<results status=\"passed\"><walker-jobs/><filewalk-walks/>"
                     r"<filewalk-results/></results>", reply), reply
    agent.stop()


def test_inputs_are_checked_in_order(agent, tmp_path):
    tree = small_tree(tmp_path / "tree")
    start_agent(agent)
    maxima = ("max-large-files", "max-old-mtime-files", "max-old-atime-files",
              "max-new-mtime-files")
    cases = [
        # Declared inputs first, by the API server.
        (start_body(str(tree), maxima=(None, 1, 1, 1)), "13006", None),
        ("<filewalk-start><file-types/><result-format>xml</result-format></filewalk-start>",
         "13006", None),
        # Then the handler's own checks.
        (start_body(str(tree), maxima=(4294967296, 1, 1, 1)), "13115",
         "Invalid value for max-large-files"),
        (start_body(str(tree), maxima=(1, 1, 100001, 1)), "13115",
         "Invalid value for max-old-atime-files"),
        (start_body(str(tree), extra="<password>p</password>"), "13115",
         "Password without username"),
        (start_body(str(tree), extra="<username>bob</username>"), "13115",
         "Username without password"),
        (start_body(str(tree), fmt="txt"), "13115", "Invalid result format: txt"),
        (start_body("tree"), "13114", "Path is not absolute"),
        (start_body("/" + "a" * 32767), "13114", "Path too long"),
        (start_body(str(tree), types=".txt,.TXT"), "13114", "Failed to create job"),
        (start_body(str(tree), extra="<username>bob</username><password>nope</password>"),
         "13114", "Failed to logon user"),
        ("<filewalk-status><filewalk-id>0</filewalk-id></filewalk-status>", "13115",
         "No ID specified for filewalk status"),
        ("<filewalk-stop><filewalk-id>0</filewalk-id></filewalk-stop>", "13115",
         "No ID specified to stop filewalk"),
        ("<filewalk-get-results><filewalk-id>0</filewalk-id></filewalk-get-results>", "13115",
         "No ID specified to flush get results"),
        ("<filewalk-flush-results><filewalk-id>0</filewalk-id></filewalk-flush-results>",
         "13115", "No ID specified to flush filewalk results"),
        ("<filewalk-directory-list><path>rel</path></filewalk-directory-list>", "13115",
         "Path is not absolute"),
        ("<filewalk-directory-list><path>{}</path></filewalk-directory-list>".format(
            tree / "missing"), "13113", "Path not found"),
        ("<filewalk-file-info><path>/x</path><password>p</password></filewalk-file-info>",
         "13115", "Password without username"),
        ("<mount-list-info/>", "13012", "Operation not supported"),
    ]
    for body, number, text in cases:
        reply = call(agent, body)
        assert outcome(reply) == number, (body[:200], reply[:400])
        if text:
            assert reason(reply) == text, (body[:200], reply[:400])
    # Nothing was left behind by the refused starts.
    assert os.listdir(str(agent.bindir / "filewalk")) == []

    for body in ["<filewalk-status>{}</filewalk-status>", "<filewalk-stop>{}</filewalk-stop>",
                 "<filewalk-flush-results>{}</filewalk-flush-results>"]:
        reply = call(agent, body.format(ID.format(987654321)))
        assert outcome(reply) == "passed", reply
    assert "<status>unknown</status>" in call(
        agent, "<filewalk-status>{}</filewalk-status>".format(ID.format(987654321)))
    agent.stop()


def test_listing_and_file_info(agent, tmp_path):
    tree = small_tree(tmp_path / "tree")
    big = tree / "big"
    with open(str(big), "wb") as f:
        f.truncate(5 * 1024 ** 3)  # sparse: 5 GiB that take no room
    start_agent(agent)
    reply = call(agent, "<filewalk-directory-list><path>{}</path></filewalk-directory-list>"
                 .format(tree))
    assert outcome(reply) == "passed", reply
    names = re.findall(r"<name>([^<]*)</name>", reply)
    assert sorted(names) == [".", "..", "a", "big", "x.txt"]
    assert ("<name>big</name><type>file</type><size>4294967295</size>") in reply
    reply = call(agent, "<filewalk-file-info><path>{}//a/</path></filewalk-file-info>"
                 .format(tree))
    assert re.search(r"<results status=\"passed\"><path>{}/a</path><info><name>a</name>"
                     r"<type>directory</type>".format(re.escape(str(tree))), reply), reply

    # A walk keeps the full size.
    walk_id = start_walk(agent, str(tree), fmt="xml", types="")
    assert wait_done(agent, walk_id) == "completed"
    summary = dict(results(agent, walk_id))["summary"].decode()
    assert '<fi fp="big" pi="1" ff="15" fs="5368709120"' in summary, summary
    agent.stop()


def test_download_refuses_wrong_callers_and_queries(agent, tmp_path):
    tree = small_tree(tmp_path / "tree")
    for i in range(200):
        d = tree / "wide" / str(i)
        d.mkdir(parents=True)
        for j in range(100):
            (d / str(j)).touch()
    start_agent(agent, [("Filewalk-Threads", 4, "1")])
    done = start_walk(agent, str(tree / "a"))
    assert wait_done(agent, done) == "completed"

    for credentials in [None, ("alice", "wrong"), ("carol", "x"), ("guest", "marble")]:
        code, headers, _ = download(agent, str(done), credentials=credentials)
        assert code == 401, credentials
        assert headers["WWW-Authenticate"] == 'Basic realm="Filewalk Results"'
    for query in ["0{}".format(done), "{}x".format(done), "", "-1", "+{}".format(done),
                  "%20{}".format(done), "18446744073709551616", "../../etc/passwd",
                  "{}/../{}".format(done, done)]:
        assert download(agent, query)[0] == 404, query
    assert download(agent, "123456789")[0] == 410

    running = start_walk(agent, str(tree))
    assert status(agent, running) == "running"
    assert download(agent, str(running))[0] == 404
    reply = call(agent, "<filewalk-status>{}</filewalk-status>".format(ID.format(running)))
    assert re.search(r"<status>running</status><perf><files-done>\d+</files-done>"
                     r"<files-total>\d+</files-total><files-per-second>\d+\.\d{3}"
                     r"</files-per-second><dirs-done>\d+</dirs-done><dirs-total>\d+</dirs-total>"
                     r"<dirs-per-second>\d+\.\d{3}</dirs-per-second></perf>", reply), reply
    reply = call(agent, "<filewalk-flush-results>{}</filewalk-flush-results>".format(
        ID.format(running)))
    assert outcome(reply) == "13115", reply
    assert outcome(call(agent, "<filewalk-stop>{}</filewalk-stop>".format(
        ID.format(running)))) == "passed"
    assert status(agent, running) == "unknown"
    assert download(agent, str(running))[0] == 410

    # Two archives on one keep-alive connection.
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", agent.http, timeout=20)
    assert results(agent, done, conn=conn) == results(agent, done, conn=conn)
    conn.close()
    agent.stop()


def test_results_survive_restarts_and_path_changes(agent, tmp_path):
    tree = small_tree(tmp_path / "tree")
    other = tmp_path / "other"
    start_agent(agent)
    done = start_walk(agent, str(tree))
    assert wait_done(agent, done) == "completed"
    partial = agent.bindir / "filewalk" / "31337"
    partial.mkdir()
    (partial / "dirs").write_text("<dr")
    foreign = agent.bindir / "filewalk" / "4711"
    foreign.mkdir()
    (foreign / "notes.txt").write_text("mine")
    agent.stop()

    agent.start()
    assert status(agent, done) == "completed"
    assert not partial.exists()
    assert (foreign / "notes.txt").read_text() == "mine"
    assert "Leaving {} in place".format(foreign) in agent.log()

    reply = call(agent, "<admin-set-options><options><admin-option-info><option-name>"
                        "Filewalk-Path</option-name><option-value>{}</option-value>"
                        "</admin-option-info></options></admin-set-options>".format(other))
    assert outcome(reply) == "passed", reply
    assert other.is_dir()
    assert status(agent, done) == "unknown"
    moved = start_walk(agent, str(tree))
    assert wait_done(agent, moved) == "completed"
    assert (other / str(moved) / "results.zip").is_file()
    for value in ("0", "101", "x"):
        reply = call(agent, "<admin-set-options><options><admin-option-info><option-name>"
                            "Filewalk-Threads</option-name><option-value>{}</option-value>"
                            "</admin-option-info></options></admin-set-options>".format(value))
        assert outcome(reply) != "passed", reply
    agent.stop()
    agent.start()
    assert status(agent, moved) == "completed"
    assert status(agent, done) == "unknown"
    agent.stop()


def test_walks_as_another_account(agent, tmp_path):
    if os.geteuid() != 0:
        pytest.skip("impersonation needs root")
    # The accounts must reach the tree: a directory every account may enter.
    base = tempfile.mkdtemp(prefix="tvx_walk_")
    try:
        os.chmod(base, 0o755)
        tree = small_tree(pathlib.Path(base) / "tree")
        private = tree / "alice-only"
        private.mkdir()
        (private / "secret.txt").write_text("s" * 11)
        os.chown(str(private), 1001, 1001)
        os.chmod(str(private), 0o700)
        start_agent(agent)
        counts = {}
        for user, password in [("alice", "Wonder1"), ("bob", "builder")]:
            walk_id = start_walk(agent, str(tree), fmt="csv", extra=(
                "<username>{}</username><password>{}</password>".format(user, password)))
            assert wait_done(agent, walk_id) == "completed", user
            dirs = dict(results(agent, walk_id))["dirs"].decode()
            counts[user] = re.search(r"\n1, 'tree', 0, \d+, \d+, 0, \d+, \d+, \d+, \d+, (\d+),",
                                     "\n" + dirs).group(1)
        assert counts == {"alice": "3", "bob": "2"}
        assert "Error in FindFirstFile({})".format(private) in agent.log()
        reply = call(agent, "<filewalk-directory-list><path>{}</path><username>bob</username>"
                            "<password>builder</password></filewalk-directory-list>".format(private))
        assert outcome(reply) == "19003", reply
        agent.stop()
    finally:
        shutil.rmtree(base)


def test_agent_stop_during_a_walk(agent, tmp_path):
    tree = tmp_path / "tree"
    for i in range(300):
        d = tree / str(i)
        d.mkdir(parents=True)
        for j in range(100):
            (d / str(j)).touch()
    start_agent(agent, [("Filewalk-Threads", 4, "1")])
    walk_id = start_walk(agent, str(tree))
    assert status(agent, walk_id) == "running"
    started = time.time()
    agent.stop()
    assert time.time() - started < 15
    # The walk either ended with the agent and left nothing, or finished
    # while the agent was stopping and left a complete result: never a
    # partial directory.
    walk_dir = agent.bindir / "filewalk" / str(walk_id)
    expected = "unknown"
    if walk_dir.exists():
        assert os.listdir(str(walk_dir)) == ["results.zip"]
        expected = "completed"
    agent.start()
    assert status(agent, walk_id) == expected
    agent.stop()


def private_tmpfs(path, size):
    """A preexec function: the agent gets a mount namespace of its own with a
    small tmpfs on path, gone with the agent."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    CLONE_NEWNS, MS_REC, MS_PRIVATE = 0x20000, 0x4000, 1 << 18

    def enter():
        if libc.unshare(CLONE_NEWNS) != 0:
            raise OSError(ctypes.get_errno(), "unshare")
        if libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None) != 0:
            raise OSError(ctypes.get_errno(), "mount private")
        if libc.mount(b"tmpfs", str(path).encode(), b"tmpfs", 0,
                      "size={},mode=0755".format(size).encode()) != 0:
            raise OSError(ctypes.get_errno(), "mount tmpfs")
    return enter


def test_a_full_disk_never_passes_for_a_result(agent, tmp_path):
    if os.geteuid() != 0:
        pytest.skip("a private tmpfs needs root")
    tree = tmp_path / "tree"
    for i in range(1500):
        (tree / ("directory-with-a-long-name-{:04d}".format(i) + "x" * 60)).mkdir(parents=True)
    results_dir = agent.bindir / "filewalk"
    results_dir.mkdir()
    agent.set_ports()
    agent.start(preexec_fn=private_tmpfs(results_dir, 64 * 1024))
    for fmt in ("xml", "csv"):
        walk_id = start_walk(agent, str(tree), fmt=fmt)
        assert wait_done(agent, walk_id) == "unknown"
        assert re.search(r"Failed to write \w+ of filewalk {} \(errno=28\)".format(walk_id),
                         agent.log()), agent.log()[-2000:]
        assert download(agent, str(walk_id))[0] == 410
    # Nothing is left in the agent's namespace (the tmpfs is the agent's own,
    # so look through its root).
    seen = os.listdir("/proc/{}/root{}".format(agent.proc.pid, results_dir))
    assert seen == [], seen
    agent.stop()
