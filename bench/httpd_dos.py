"""How long a handful of silent or slow clients keep the HTTP server from
serving others.

Starts the test server (8 workers, the agent's parallelism, and the default
30,000 ms receive time-out), opens N connections that send nothing (plain or
TLS port) or trickle one byte of a request line every few seconds, and then
measures how long a normal request takes to be answered.  Every wait is
bounded; the server and all sockets are closed at the end.

    /usr/bin/python3 bench/httpd_dos.py BUILD_DIR [N ...]
"""
import http.client
import os
import socket
import subprocess
import sys
import threading
import time

LIMIT_S = 100  # longest a probe waits for its answer


def start(server):
    proc = subprocess.Popen([server, "--parallelism", "8"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline().split()
    assert line and line[0] == "READY", line
    return proc, int(line[1]), int(line[2])


def stop(proc):
    proc.stdin.close()
    try:
        proc.wait(timeout=15)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def probe(port):
    """Seconds until GET /fixed is answered, or None past the limit."""
    start = time.monotonic()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=LIMIT_S)
    try:
        conn.request("GET", "/fixed")
        conn.getresponse().read()
        return time.monotonic() - start
    except OSError:
        return None
    finally:
        conn.close()


def trickle(sock, done):
    """One byte of a request line every 5 s until done."""
    for byte in b"GET /fixed HTTP/1.1\r\n":
        if done.wait(5):
            return
        try:
            sock.send(bytes([byte]))
        except OSError:
            return


def measure(server, count, port_index, slow):
    proc, plain, tls = start(server)
    port = (plain, tls)[port_index]
    done = threading.Event()
    socks = [socket.create_connection(("127.0.0.1", port)) for _ in range(count)]
    threads = []
    if slow:
        threads = [threading.Thread(target=trickle, args=(s, done)) for s in socks]
        for t in threads:
            t.start()
    time.sleep(0.5)  # let the workers pick the bad clients up first
    waited = probe(plain)
    done.set()
    for t in threads:
        t.join()
    for s in socks:
        s.close()
    stop(proc)
    return waited


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    counts = [int(n) for n in sys.argv[2:]] or [8, 16]
    server = os.path.join(build, "tests", "httpd_testserver")
    for count in counts:
        for label, port_index, slow in (("silent plain", 0, False), ("silent TLS", 1, False),
                                        ("slow plain (1 byte/5 s)", 0, True)):
            if slow and count != counts[0]:
                continue
            waited = measure(server, count, port_index, slow)
            shown = "not served within %d s" % LIMIT_S if waited is None else "%.1f s" % waited
            print("%2d %-24s -> a normal request waited %s" % (count, label, shown), flush=True)


if __name__ == "__main__":
    main()
