"""Driver of bench/bench_walk.sh: builds the cached trees, starts the agent,
runs the rounds and prints the figures.  Standard library only."""
import base64
import hashlib
import http.client
import os
import random
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
CACHE = os.path.join(HERE, ".cache")
USER, PASSWORD = "admin", "B3nchWalk"


def make_tree(root, layout):
    """layout: [(files, count of such directories)]; sizes by ftruncate."""
    if os.path.exists(os.path.join(root, ".complete")):
        return
    shutil.rmtree(root, ignore_errors=True)
    rng = random.Random(7)
    n = 0
    for files, dirs in layout:
        for _ in range(dirs):
            d = os.path.join(root, "d%05d" % n)
            n += 1
            os.makedirs(d)
            for i in range(files):
                fd = os.open(os.path.join(d, "f%06d.dat" % i), os.O_CREAT | os.O_WRONLY, 0o644)
                os.ftruncate(fd, rng.randrange(0, 1 << 20))
                os.close(fd)
    open(os.path.join(root, ".complete"), "w").close()


TREES = {
    "small": [(50, 2000)],
    "large": [(100, 9000), (100000, 1)],
}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stored_hash(password, salt=b"\x01\x02\x03\x04"):
    digest = hashlib.md5(salt + password.encode() + salt).digest()
    return base64.b64encode(salt + digest).decode()


class Agent:
    def __init__(self, build):
        self.work = tempfile.mkdtemp(prefix="tvx_bench_walk_")
        shutil.copytree(os.path.join(build, "bin"), os.path.join(self.work, "bin"), symlinks=True)
        key = os.path.join(self.work, "registry", "HKEY_LOCAL_MACHINE", "Software", "Tarvex",
                           "Agent", "Config")
        os.makedirs(key)
        self.port = free_port()
        q = lambda t: urllib.parse.quote_plus(t)
        with open(os.path.join(key, ".values"), "w") as f:
            f.write("name=HTTP-Port&type=4&data=%d\n" % self.port)
            f.write("name=HTTPS-Port&type=4&data=%d\n" % free_port())
            f.write("name=PLX-Name&type=1&data=\n")
            f.write("name=Admin-Password&type=1&data=%s\n" % q(stored_hash(PASSWORD)))
        env = dict(os.environ, TARVEX_REGISTRY=os.path.join(self.work, "registry"))
        for name in ("TARVEX_SERVICE", "INVOCATION_ID", "NOTIFY_SOCKET"):
            env.pop(name, None)
        self.proc = subprocess.Popen(["./tvx_agent"], cwd=os.path.join(self.work, "bin"), env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.auth = "Basic " + base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode()
        end = time.time() + 30
        while time.time() < end:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)

    def call(self, body):
        doc = "<tarvex version='1.3'>%s</tarvex>" % body
        self.conn.request("POST", "/apis/XMLrequest", doc,
                          {"Authorization": self.auth, "Content-Type": "text/xml"})
        reply = self.conn.getresponse().read().decode()
        if 'status="passed"' not in reply:
            raise RuntimeError(reply)
        return reply

    def status(self, path):
        with open("/proc/%d/status" % self.proc.pid) as f:
            text = f.read()
        return int(re.search(path + r":\s+(\d+)", text).group(1))

    def walk(self, root, fmt):
        """(seconds, peak RSS growth in KiB) of one whole walk."""
        with open("/proc/%d/clear_refs" % self.proc.pid, "w") as f:
            f.write("5")
        before = self.status("VmRSS")
        start = time.monotonic()
        reply = self.call("<filewalk-start><path>%s</path><file-types>.dat,.txt</file-types>"
                          "<result-format>%s</result-format><max-large-files>100</max-large-files>"
                          "<max-old-mtime-files>100</max-old-mtime-files><max-old-atime-files>100"
                          "</max-old-atime-files><max-new-mtime-files>100</max-new-mtime-files>"
                          "</filewalk-start>" % (root, fmt))
        walk_id = re.search(r"<filewalk-id>(\d+)</filewalk-id>", reply).group(1)
        while True:
            reply = self.call("<filewalk-status><filewalk-id>%s</filewalk-id></filewalk-status>"
                              % walk_id)
            if "<status>running</status>" not in reply:
                break
            time.sleep(0.005)
        elapsed = time.monotonic() - start
        if "<status>completed</status>" not in reply:
            raise RuntimeError(reply)
        peak = self.status("VmHWM")
        self.call("<filewalk-flush-results><filewalk-id>%s</filewalk-id></filewalk-flush-results>"
                  % walk_id)
        return elapsed, peak - before

    def close(self):
        self.conn.close()
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.work, ignore_errors=True)


def run_tool(argv):
    """(seconds, peak RSS in KiB) of one run of a program.  posix_spawn, so
    the child's peak is its own and not this interpreter's pages before
    the exec."""
    actions = [(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
               (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)]
    start = time.monotonic()
    pid = os.posix_spawnp(argv[0], argv, os.environ, file_actions=actions)
    _, _, usage = os.wait4(pid, 0)
    return time.monotonic() - start, usage.ru_maxrss


def bench(build, rounds, name):
    root = os.path.join(CACHE, name)
    print("== %s tree (%s)" % (name, root), flush=True)
    make_tree(root, TREES[name])
    duc_db = tempfile.mktemp(prefix="tvx_bench_duc_")
    tools = {
        "du -s": ["du", "-s", root],
        "ncdu -0 -o /dev/null": ["ncdu", "-0", "-o", "/dev/null", root],
        "gdu -n -p": ["gdu", "-n", "-p", root],
        "duc index": ["duc", "index", "-q", "-d", duc_db, root],
    }
    times = {k: [] for k in list(tools) + ["agent csv", "agent xml"]}
    rss = {k: [] for k in times}
    run_tool(["du", "-s", root])  # warm the cache
    agent = Agent(build)
    try:
        for _ in range(rounds):
            for label, argv in tools.items():
                t, m = run_tool(argv)
                times[label].append(t)
                rss[label].append(m)
                if label == "duc index" and os.path.exists(duc_db):
                    os.unlink(duc_db)
            for fmt in ("csv", "xml"):
                t, m = agent.walk(root, fmt)
                times["agent " + fmt].append(t)
                rss["agent " + fmt].append(m)
    finally:
        agent.close()
        if os.path.exists(duc_db):
            os.unlink(duc_db)
    du = statistics.median(times["du -s"])
    print("%-22s %10s %8s %14s" % ("tool", "median s", "vs du", "peak RSS MiB"))
    for label in times:
        median = statistics.median(times[label])
        what = "growth " if label.startswith("agent") else ""
        print("%-22s %10.3f %8.2f %7s%7.1f" % (label, median, median / du, what,
                                                max(rss[label]) / 1024.0))
    return {k: (statistics.median(v) / du, max(rss[k]) / 1024.0) for k, v in times.items()}


def main():
    build, rounds, which = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    names = ["small", "large"] if which == "both" else [which]
    figures = {name: bench(build, rounds, name) for name in names}
    for name, fig in figures.items():
        worst = max(fig["agent csv"][0], fig["agent xml"][0])
        print("goal %s: walk/du %.2f (at most 1.5): %s" % (name, worst,
                                                           "met" if worst <= 1.5 else "MISSED"))
    if "large" in figures:
        growth = max(figures["large"]["agent csv"][1], figures["large"]["agent xml"][1])
        print("goal large: RSS growth %.1f MiB (under 64): %s"
              % (growth, "met" if growth < 64 else "MISSED"))
        if "small" in figures:
            small = max(figures["small"]["agent csv"][1], figures["small"]["agent xml"][1])
            print("goal small: RSS growth %.1f MiB (at most 1.25 x %.1f): %s"
                  % (small, growth, "met" if small <= 1.25 * growth else "MISSED"))


if __name__ == "__main__":
    main()
