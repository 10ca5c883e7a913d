#!/usr/bin/env bash
# Cost of one API request in the real agent, measured in a way that does not
# depend on what else the machine is doing: instructions counted by
# valgrind's callgrind, and system calls counted by strace.
#
#   bench/bench_api_profile.sh [build-dir] [requests] [connections]
#
# The agent is started from a temporary copy of <build-dir>/bin with a
# temporary store (as bench_api.sh does) and "xxx-noop" is posted as the
# built-in guest over keep-alive connections:
#   1. under callgrind: after a warm-up, the counters are zeroed, the
#      requests are sent, and the counters dumped; prints the instructions per
#      request and the functions that cost most (inclusive and exclusive);
#   2. under strace -f -c: prints the system calls per request by name.
# BENCH_PROFILE=instructions or =syscalls runs one of the two; the profile
# file is kept when BENCH_PROFILE_OUT names a file.  valgrind and
# strace are installed here when missing: they are not part of the test run.
set -euo pipefail
cd "$(dirname "$0")/.."
here=$PWD
build=${1:-build}
requests=${2:-4000}
connections=${3:-2}

need=()
command -v valgrind >/dev/null || need+=(valgrind)
command -v strace >/dev/null || need+=(strace)
if ((${#need[@]})); then
    apt-get update -qq >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi

work=$(mktemp -d)
agent_pid=""
stop_agent() {
    [[ -n $agent_pid ]] || return 0
    # Under strace the agent is the tracer's child: stop it first.
    local traced
    traced=$(pgrep -P "$agent_pid" -x tvx_agent || true)
    [[ -n $traced ]] && kill -INT "$traced" 2>/dev/null
    kill -INT "$agent_pid" 2>/dev/null || true
    for _ in $(seq 300); do
        kill -0 "$agent_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$agent_pid" 2>/dev/null || true
    wait "$agent_pid" 2>/dev/null || true
    agent_pid=""
}
cleanup() {
    stop_agent
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
    /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

[[ -x $build/bin/tvx_agent ]] || { echo "no $build/bin/tvx_agent" >&2; exit 1; }
cp -a "$build/bin" "$work/bin"
port=$(free_port)
key="$work/registry/HKEY_LOCAL_MACHINE/Software/Tarvex/Agent/Config"
mkdir -p "$key"
printf 'name=HTTP-Port&type=4&data=%s\nname=HTTPS-Port&type=4&data=%s\nname=PLX-Name&type=1&data=\n' \
    "$port" "$(free_port)" >"$key/.values"

# Sends <count> requests over <connections> keep-alive connections (in
# turn, one request in flight at a time) and checks every answer; the exit
# status says whether all passed.
drive() {
    /usr/bin/python3 - "$port" "$1" "$connections" <<'EOF'
import base64, socket, sys, time
port, count, conns = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
body = b"<?xml version='1.0' encoding='UTF-8' ?><tarvex version='1.3'><xxx-noop/></tarvex>"
auth = base64.b64encode(b"guest:marble")
request = (b"POST /apis/XMLrequest HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
           b"Authorization: Basic " + auth + b"\r\nContent-Length: " +
           str(len(body)).encode() + b"\r\n\r\n" + body)
deadline = time.time() + 60
while True:
    try:
        sockets = [socket.create_connection(("127.0.0.1", port), timeout=60) for _ in range(conns)]
        break
    except OSError:
        if time.time() > deadline:
            raise
        time.sleep(0.2)
pending = [b""] * conns

def answer(i):
    s = sockets[i]
    data = pending[i]
    while b"\r\n\r\n" not in data:
        more = s.recv(65536)
        if not more:
            sys.exit("connection closed")
        data += more
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(rest) < length:
        more = s.recv(65536)
        if not more:
            sys.exit("connection closed")
        rest += more
    pending[i] = rest[length:]
    if not head.startswith(b"HTTP/1.1 200") or b'status="passed"' not in rest[:length]:
        sys.exit("unexpected answer: " + (head + rest[:length]).decode(errors="replace")[:400])

for n in range(count):
    i = n % conns
    sockets[i].sendall(request)
    answer(i)
for s in sockets:
    s.close()
EOF
}

start_agent() {
    (cd "$work/bin" && exec env -u TARVEX_SERVICE -u INVOCATION_ID -u NOTIFY_SOCKET \
        TARVEX_REGISTRY="$work/registry" "$@" ./tvx_agent >"$work/agent.out" 2>&1 </dev/null) &
    agent_pid=$!
}

# ---- instructions ----------------------------------------------------------------

# Per request, without the thread start-up frames that hold everything.
per_request() {
    local dump=$1 total=$2
    shift 2
    callgrind_annotate --auto=no --threshold=100 "$@" "$dump" 2>/dev/null |
        awk -v n="$requests" -v t="$total" '/^[ 0-9,]+ \(/ {
            c = $1; gsub(",", "", c); c += 0
            if (c < 0.9 * t) printf "%8.0f  %s\n", c / n, $0 }' |
        LC_ALL=C sort -k1,1nr | sed -n '1,40p' | cut -c1-170
}

count_instructions() {
    local profile="$work/callgrind.out"
    start_agent valgrind --tool=callgrind --callgrind-out-file="$profile" --dump-instr=no
    drive 200 || { cat "$work/agent.out" >&2; exit 1; }
    callgrind_control -z "$agent_pid" >/dev/null
    drive "$requests"
    callgrind_control -d "$agent_pid" >/dev/null
    stop_agent
    # The dump taken after the load is the first numbered one.
    local dump total
    dump=$(ls "$profile".* 2>/dev/null | sort | head -1)
    [[ -n $dump ]] || { echo "no callgrind dump" >&2; exit 1; }
    total=$(awk '/^summary:/ {print $2}' "$dump")
    echo "requests: $requests over $connections keep-alive connection(s)"
    awk -v t="$total" -v n="$requests" 'BEGIN { printf "instructions per request: %.0f\n", t / n }'
    echo "-- inclusive (per request) --"
    per_request "$dump" "$total" --inclusive=yes
    echo "-- exclusive (per request) --"
    per_request "$dump" "$total"
    if [[ -n ${BENCH_PROFILE_OUT:-} ]]; then cp "$dump" "$BENCH_PROFILE_OUT"; fi
}

# ---- system calls -------------------------------------------------------------------

count_system_calls() {
    start_agent strace -f -c -o "$work/strace.out"
    drive 200 || { cat "$work/agent.out" >&2; exit 1; }
    drive "$requests"
    # The agent is strace's child: stop it, and strace ends with it.
    local traced
    traced=$(pgrep -P "$agent_pid" || true)
    [[ -n $traced ]] && kill -INT "$traced"
    for _ in $(seq 300); do
        kill -0 "$agent_pid" 2>/dev/null || break
        sleep 0.1
    done
    stop_agent
    echo "-- system calls per request (start-up and stop included) --"
    awk -v n="$requests" '$NF ~ /^[a-z_0-9]+$/ && $4 ~ /^[0-9]+$/ && $NF != "total" {
            printf "%8.2f  %s\n", $4 / n, $NF }' "$work/strace.out" | sort -rn | sed -n '1,15p'
}

case ${BENCH_PROFILE:-all} in
    instructions) count_instructions ;;
    syscalls) count_system_calls ;;
    *)
        count_instructions
        count_system_calls
        ;;
esac
