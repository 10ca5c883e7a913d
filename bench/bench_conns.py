"""Connection-load benchmark of the agent's HTTP server against nginx (one
worker, static answer) and monit, all on loopback in one run.  Started by
bench/bench_conns.sh, which installs the peers when missing.

    bench_conns.py <build-dir> <seconds per wrk run> <work dir>

Prints, with the goal beside each figure:
  - keep-alive POST rate of "xxx-noop" as guest at 8, 64 and 256
    connections (socket errors counted), and nginx's static answer at the
    same counts;
  - kept-alive TLS rate at 8 connections and new TLS connections per second,
    agent against nginx with an RSA 2048 key like the agent's;
  - a fresh client's median "xxx-noop" latency and the RSS growth per
    connection with 10,000 idle connections open (nginx beside it), and with
    1,000 connections sending one header byte every 10 s;
  - the peak RSS growth of 8 unauthenticated 69 MB POSTs;
  - the idle agent's RSS against monit's.
"""
import base64
import os
import re
import resource
import shutil
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import threading
import time

BUILD, SECONDS, WORK = sys.argv[1], int(sys.argv[2]), sys.argv[3]
HERE = os.path.dirname(os.path.abspath(__file__))
LUA = os.path.join(HERE, "bench_api_post.lua")
BODY = "<?xml version='1.0' encoding='UTF-8' ?><tarvex version='1.3'><xxx-noop/></tarvex>"
GUEST = "Basic " + base64.b64encode(b"guest:marble").decode()
procs = []


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kib(pid, field="VmRSS"):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def tree_rss_kib(pid):
    """RSS of a process and its children (nginx's worker)."""
    total = rss_kib(pid)
    for child in subprocess.run(["pgrep", "-P", str(pid)], capture_output=True,
                                text=True).stdout.split():
        total += rss_kib(int(child))
    return total


def wait_port(port, proc, seconds=60):
    end = time.time() + seconds
    while time.time() < end:
        if proc.poll() is not None:
            raise SystemExit("server ended early")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.1)
    raise SystemExit("server did not listen on %d" % port)


def start_agent():
    shutil.copytree(os.path.join(BUILD, "bin"), os.path.join(WORK, "bin"), symlinks=True)
    http, https = free_port(), free_port()
    key = os.path.join(WORK, "registry/HKEY_LOCAL_MACHINE/Software/Tarvex/Agent/Config")
    os.makedirs(key)
    with open(os.path.join(key, ".values"), "w") as f:
        f.write("name=HTTP-Port&type=4&data=%d\nname=HTTPS-Port&type=4&data=%d\n"
                "name=PLX-Name&type=1&data=\n" % (http, https))
    env = dict(os.environ, TARVEX_REGISTRY=os.path.join(WORK, "registry"))
    for name in ("TARVEX_SERVICE", "INVOCATION_ID", "NOTIFY_SOCKET"):
        env.pop(name, None)
    p = subprocess.Popen(["./tvx_agent"], cwd=os.path.join(WORK, "bin"), env=env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    procs.append((p, signal.SIGINT))
    wait_port(https, p)
    return p, http, https


def start_nginx():
    d = os.path.join(WORK, "nginx")
    os.makedirs(d)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=bench", "-keyout", d + "/key.pem", "-out", d + "/cert.pem"],
                   check=True, capture_output=True)
    http, https = free_port(), free_port()
    with open(d + "/nginx.conf", "w") as f:
        f.write("""worker_processes 1;
daemon off;
pid {d}/nginx.pid;
error_log {d}/error.log crit;
worker_rlimit_nofile 30000;
events {{ worker_connections 20000; }}
http {{
    access_log off;
    client_body_temp_path {d};
    proxy_temp_path {d}; fastcgi_temp_path {d}; uwsgi_temp_path {d}; scgi_temp_path {d};
    keepalive_requests 1000000;
    keepalive_timeout 600s;
    server {{
        listen 127.0.0.1:{http};
        listen 127.0.0.1:{https} ssl;
        ssl_certificate {d}/cert.pem;
        ssl_certificate_key {d}/key.pem;
        location / {{ default_type text/plain; return 200 "Hello from nginx.\\n"; }}
    }}
}}
""".format(d=d, http=http, https=https))
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    p = subprocess.Popen([nginx, "-p", d, "-c", d + "/nginx.conf"])
    procs.append((p, signal.SIGTERM))
    wait_port(https, p)
    return p, http, https


def start_monit():
    d = os.path.join(WORK, "monit")
    os.makedirs(d)
    port = free_port()
    rc = d + "/monitrc"
    with open(os.open(rc, os.O_CREAT | os.O_WRONLY, 0o600), "w") as f:
        f.write("set daemon 60\nset logfile {d}/monit.log\nset idfile {d}/monit.id\n"
                "set statefile {d}/monit.state\nset pidfile {d}/monit.pid\n"
                "set httpd port {p} address 127.0.0.1\n    allow bench:b3nch\n"
                "check system bench_host\n".format(d=d, p=port))
    monit = shutil.which("monit") or "/usr/bin/monit"
    p = subprocess.Popen([monit, "-I", "-c", rc], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    procs.append((p, signal.SIGTERM))
    wait_port(port, p)
    return p


def wrk(url, connections, auth="", extra=()):
    env = dict(os.environ, BENCH_API_BODY=BODY, BENCH_API_AUTH=auth)
    threads = str(min(2, connections))
    out = subprocess.run(["timeout", str(SECONDS + 30), "wrk", "-t" + threads,
                          "-c%d" % connections, "-d%ds" % SECONDS, "--timeout", "10s",
                          "-s", LUA] + list(extra) + [url],
                         env=env, capture_output=True, text=True).stdout
    rate = float((re.search(r"Requests/sec:\s+([\d.]+)", out) or [0, 0])[1])
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    errors = sum(int(x) for x in m.groups()) if m else 0
    return rate, errors


def noop_request(credentials=GUEST):
    return ("POST /apis/XMLrequest HTTP/1.1\r\nHost: x\r\nAuthorization: {}\r\n"
            "Content-Type: text/xml\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}"
            .format(credentials, len(BODY), BODY)).encode()


def latency_ms(port, request, count=50):
    times = []
    for _ in range(count):
        start = time.perf_counter()
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(request)
            while s.recv(65536):
                pass
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times)


def tls_new_connections(port, seconds):
    ctx = ssl.create_default_context()
    ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
    done = [0]

    def one():
        end = time.time() + seconds
        while time.time() < end:
            with socket.create_connection(("127.0.0.1", port)) as raw:
                with ctx.wrap_socket(raw):
                    done[0] += 1

    threads = [threading.Thread(target=one) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return done[0] / seconds


def goal(value, want, above=True):
    ok = value >= want if above else value <= want
    return "goal met" if ok else "BELOW GOAL"


def idle_growth(pid, port, count, rss=rss_kib):
    before = rss(pid)
    held = [socket.create_connection(("127.0.0.1", port)) for _ in range(count)]
    time.sleep(1.0)
    grown = (rss(pid) - before) * 1024 / count
    return held, grown


def main():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    agent, a_http, a_https = start_agent()
    nginx, n_http, n_https = start_nginx()
    monit = start_monit()
    time.sleep(1)
    print("idle RSS: agent %d KiB, monit %d KiB (goal: agent <= monit: %s)" % (
        rss_kib(agent.pid), rss_kib(monit.pid),
        goal(rss_kib(monit.pid), rss_kib(agent.pid))))

    rates = {}
    for c in (8, 64, 256):
        ra, ea = wrk("http://127.0.0.1:%d/apis/XMLrequest" % a_http, c, GUEST)
        rn, en = wrk("http://127.0.0.1:%d/" % n_http, c)
        rates[c] = ra
        print("keep-alive %3d conns: agent %8.0f req/s (%d socket errors), nginx %8.0f "
              "(%d); ratio %.2f (goal >= 0.9: %s)" % (c, ra, ea, rn, en, ra / rn if rn else 0,
                                                    goal(ra / rn if rn else 0, 0.9)))
    print("agent rate at 256 / at 8: %.2f (goal >= 0.9: %s)" % (
        rates[256] / rates[8], goal(rates[256] / rates[8], 0.9)))

    ra, ea = wrk("https://127.0.0.1:%d/apis/XMLrequest" % a_https, 8, GUEST)
    rn, en = wrk("https://127.0.0.1:%d/" % n_https, 8)
    print("TLS keep-alive 8 conns: agent %.0f req/s (%d errors), nginx %.0f (%d); ratio %.2f "
          "(goal >= 0.8: %s)" % (ra, ea, rn, en, ra / rn, goal(ra / rn, 0.8)))
    ta = tls_new_connections(a_https, SECONDS)
    tn = tls_new_connections(n_https, SECONDS)
    print("new TLS connections/s: agent %.0f, nginx %.0f; ratio %.2f (goal >= 0.8: %s)" % (
        ta, tn, ta / tn, goal(ta / tn, 0.8)))

    # One crowd at a time: both would pass this process's descriptor limit.
    held, grown = idle_growth(agent.pid, a_http, 10000)
    lat = latency_ms(a_http, noop_request())
    for s in held:
        s.close()
    held, n_grown = idle_growth(nginx.pid, n_http, 10000, tree_rss_kib)
    for s in held:
        s.close()
    print("10,000 idle: agent %.0f B/conn (goal <= 4096: %s), nginx %.0f B/conn; fresh noop "
          "median %.2f ms (goal < 5: %s)" % (grown, goal(grown, 4096, False), n_grown, lat,
                                             goal(lat, 5, False)))
    time.sleep(1)

    stop = threading.Event()
    dribblers = [socket.create_connection(("127.0.0.1", a_http)) for _ in range(1000)]
    head = b"POST /apis/XMLrequest HTTP/1.1\r\nX-Slow: " + b"a" * 64

    def dribble():
        i = 0
        while not stop.wait(10 if i else 0):
            for s in dribblers:
                try:
                    s.send(head[i:i + 1])
                except OSError:
                    pass
            i += 1

    t = threading.Thread(target=dribble)
    t.start()
    time.sleep(2)
    lat = latency_ms(a_http, noop_request())
    print("1,000 dribbling: fresh noop median %.2f ms (goal < 5: %s)" % (lat, goal(lat, 5, False)))
    stop.set()
    t.join()
    for s in dribblers:
        s.close()

    before = rss_kib(agent.pid)
    posts = []
    for _ in range(8):
        s = socket.create_connection(("127.0.0.1", a_http))
        s.sendall(b"POST /apis/XMLrequest HTTP/1.1\r\nHost: x\r\nContent-Length: 69000000\r\n\r\n")
        posts.append(s)
    chunk = b"<" * 65536
    for _ in range(64):
        for s in posts:
            try:
                s.send(chunk, socket.MSG_DONTWAIT)
            except OSError:
                pass
    peak_kib = before
    for _ in range(20):
        peak_kib = max(peak_kib, rss_kib(agent.pid))
        time.sleep(0.05)
    peak = (peak_kib - before) / 1024
    print("8 x 69 MB unauthenticated POSTs: peak RSS growth %.1f MB (goal < 16: %s)" % (
        peak, goal(peak, 16, False)))
    for s in posts:
        s.close()


try:
    main()
finally:
    for p, sig in procs:
        if p.poll() is None:
            p.send_signal(sig)
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
