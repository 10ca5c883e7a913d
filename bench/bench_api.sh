#!/usr/bin/env bash
# Load benchmark of the XML API against nginx and monit on loopback.
#
#   bench/bench_api.sh [build-dir] [seconds per run] [rounds]
#
# Keep-alive POST load with wrk at 8 connections (the agent's HTTP
# parallelism) on three servers, one after the other:
#   - the real tvx_agent, started in the console from a temporary copy of
#     <build-dir>/bin with a temporary store: "xxx-noop" posted with the
#     built-in guest's credentials (the whole request path: Basic
#     credentials, login check, XML parse, capability check, dispatch, reply);
#   - nginx, one worker, `return 200` of a short static body, loaded with the
#     same POST requests;
#   - monit's built-in web server, `/_status?format=xml` with Basic
#     credentials.
# When the agent cannot be started or does not answer the API, the API test
# server (<build-dir>/tests/qapid_testserver, same dispatch path, "test-noop")
# stands in, and the output says so.
#
# Prints the three request rates, the ratio API/nginx (goal: at least 0.4) and
# API/monit (goal: at least 4), and the load average of the machine before and
# after.  With several rounds the three loads alternate and the rates are the
# means over the rounds; the ratios of each round and their median and best
# follow.  wrk, nginx-light and monit are installed here when
# missing: they are not part of the test run.  Every load is bounded in time;
# every server started here is stopped and every temporary file removed.
set -euo pipefail
cd "$(dirname "$0")/.."
here=$PWD
build=${1:-build}
seconds=${2:-10}
rounds=${3:-1}
connections=8
lua="$here/bench/bench_api_post.lua"

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || need+=(nginx-light)
command -v monit >/dev/null || [[ -x /usr/bin/monit ]] || need+=(monit)
if ((${#need[@]})); then
    # Packages do not start their services here (policy-rc.d); monit's own
    # daemon is never needed, we run a private one below.
    apt-get update -qq >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
MONIT=$(command -v monit || echo /usr/bin/monit)

work=$(mktemp -d)
api_pid=""
nginx_pid=""
monit_pid=""

# Stops one process we started: a polite signal first, then, after a bounded
# wait, SIGKILL.
stop_process() {
    local pid=$1 signal=$2
    [[ -n $pid ]] || return 0
    kill -"$signal" "$pid" 2>/dev/null || return 0
    for _ in $(seq 150); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}
cleanup() {
    stop_process "$api_pid" INT
    stop_process "$nginx_pid" TERM
    stop_process "$monit_pid" TERM
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
    /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

load_average() {
    cut -d' ' -f1-3 /proc/loadavg
}

# One request to 127.0.0.1:<port><path>; prints "<HTTP status> <verdict>".
# The verdict for API replies is "passed" when every results element passed.
#   probe <port> <path> <method> <Authorization or ""> <body or "">
probe() {
    /usr/bin/python3 - "$@" <<'EOF'
import http.client, re, sys
port, path, method, auth, body = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
headers = {"Content-Type": "text/xml"} if body else {}
if auth:
    headers["Authorization"] = auth
try:
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    c.request(method, path, body=body.encode() if body else None, headers=headers)
    r = c.getresponse()
    text = r.read().decode("utf-8", "replace")
except OSError as e:
    print("0 %s" % type(e).__name__)
    sys.exit(0)
states = re.findall(r"<results\b[^>]*\bstatus=[\"'](\w+)[\"']", text)
verdict = "passed" if states and all(s == "passed" for s in states) else (
    "failed" if states else "-")
print(r.status, verdict)
EOF
}

# Waits (bounded) until probe prints what is wanted; 0 when it did.
#   wait_for <want-regex> <pid> <probe arguments...>
wait_for() {
    local want=$1 pid=$2 answer=""
    shift 2
    for _ in $(seq 600); do
        kill -0 "$pid" 2>/dev/null || return 1
        answer=$(probe "$@")
        [[ $answer =~ $want ]] && return 0
        sleep 0.1
    done
    return 1
}

basic() {
    printf 'Basic %s' "$(printf '%s:%s' "$1" "$2" | base64 -w0)"
}

# ---- the API server: the agent, or the test server in its place ---------------

api_target=""
api_port=""
api_auth=""
api_body=""

# The agent reads its ports from the Config key of the store; registration
# with a management server is switched off (empty name), so nothing leaves
# the host.
write_agent_store() {
    local key="$work/registry/HKEY_LOCAL_MACHINE/Software/Tarvex/Agent/Config"
    mkdir -p "$key"
    printf 'name=HTTP-Port&type=4&data=%s\nname=HTTPS-Port&type=4&data=%s\nname=PLX-Name&type=1&data=\n' \
        "$1" "$2" >"$key/.values"
}

start_agent() {
    [[ -x $build/bin/tvx_agent ]] || { echo "no $build/bin/tvx_agent" >&2; return 1; }
    # A private copy: the agent writes its pid file and logs beside itself.
    cp -a "$build/bin" "$work/bin"
    api_port=$(free_port)
    write_agent_store "$api_port" "$(free_port)"
    (cd "$work/bin" && exec env -u TARVEX_SERVICE -u INVOCATION_ID -u NOTIFY_SOCKET \
        TARVEX_REGISTRY="$work/registry" ./tvx_agent >"$work/agent.out" 2>&1 </dev/null) &
    api_pid=$!
    api_auth=$(basic guest marble)
    api_body="<?xml version='1.0' encoding='UTF-8' ?><tarvex version='1.3'><xxx-noop/></tarvex>"
    if wait_for '^200 passed$' "$api_pid" "$api_port" /apis/XMLrequest POST "$api_auth" "$api_body"; then
        api_target="tvx_agent (xxx-noop as guest)"
        return 0
    fi
    echo "the agent did not answer xxx-noop: $(probe "$api_port" /apis/XMLrequest POST \
        "$api_auth" "$api_body")" >&2
    sed 's/^/  agent: /' "$work/agent.out" | tail -20 >&2
    stop_process "$api_pid" INT
    api_pid=""
    return 1
}

start_test_server() {
    local server_bin="$build/tests/qapid_testserver"
    [[ -x $server_bin ]] || { echo "no $server_bin either: build it first" >&2; return 1; }
    api_port=$(free_port)
    # The test server stops by itself when its standard input ends.
    mkfifo "$work/testserver.in"
    "$server_bin" --port "$api_port" <"$work/testserver.in" >"$work/testserver.out" 2>&1 &
    api_pid=$!
    # shellcheck disable=SC2034  # held open for the life of this script
    exec {testserver_in}>"$work/testserver.in"
    api_auth=$(basic tester s3cret)
    api_body="<?xml version='1.0' encoding='UTF-8' ?><tarvex version='1.3'><test-noop/></tarvex>"
    wait_for '^200 passed$' "$api_pid" "$api_port" /apis/XMLrequest POST "$api_auth" "$api_body" ||
        { echo "the API test server did not answer" >&2; return 1; }
    api_target="qapid_testserver (test-noop; HTTP parallelism 2, the agent runs 8)"
}

# ---- nginx ------------------------------------------------------------------------

start_nginx() {
    nginx_port=$(free_port)
    mkdir -p "$work/nginx"
    cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $work/nginx;
    proxy_temp_path $work/nginx;
    fastcgi_temp_path $work/nginx;
    uwsgi_temp_path $work/nginx;
    scgi_temp_path $work/nginx;
    server {
        listen 127.0.0.1:$nginx_port;
        keepalive_requests 1000000;
        location / { default_type text/plain; return 200 "Hello from nginx.\n"; }
    }
}
EOF
    "$NGINX" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
    nginx_pid=$!
    wait_for '^200 ' "$nginx_pid" "$nginx_port" / POST "" "$api_body" ||
        { echo "nginx did not start" >&2; return 1; }
}

# ---- monit -----------------------------------------------------------------------

start_monit() {
    monit_port=$(free_port)
    local user=bench password
    password=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')
    monit_auth=$(basic "$user" "$password")
    mkdir -p "$work/monit"
    # monit refuses a control file that others may read.
    (umask 077 && cat >"$work/monit/monitrc" <<EOF
set daemon 60
set logfile $work/monit/monit.log
set idfile $work/monit/monit.id
set statefile $work/monit/monit.state
set pidfile $work/monit/monit.pid
set httpd port $monit_port address 127.0.0.1
    allow $user:$password
check system bench_host
EOF
    )
    "$MONIT" -I -c "$work/monit/monitrc" >"$work/monit/monit.out" 2>&1 &
    monit_pid=$!
    if ! wait_for '^200 ' "$monit_pid" "$monit_port" "/_status?format=xml" GET "$monit_auth" ""; then
        { echo "monit did not start:"; cat "$work/monit/monit.out"; } >&2
        return 1
    fi
}

# ---- load ----------------------------------------------------------------------------

# Prints "<requests/s> <socket errors> <non-2xx> <requests>" for one bounded
# wrk run; extra arguments go to wrk before the URL.
load() {
    local url=$1 out
    shift
    out=$(timeout $((seconds + 30)) wrk -t2 -c"$connections" -d"${seconds}s" --timeout 10s \
        "$@" "$url")
    local rate errors non2xx requests
    rate=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
    requests=$(awk '/requests in/ {print $1}' <<<"$out")
    errors=$(awk -F'[ ,]+' '/Socket errors:/ {print $4+$6+$8+$10}' <<<"$out")
    non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
    echo "${rate:-0} ${errors:-0} ${non2xx:-0} ${requests:-0}"
}

load_api() {
    BENCH_API_BODY=$api_body BENCH_API_AUTH=$api_auth \
        load "http://127.0.0.1:$api_port/apis/XMLrequest" -s "$lua"
}
load_nginx() {
    BENCH_API_BODY=$api_body BENCH_API_AUTH="" load "http://127.0.0.1:$nginx_port/" -s "$lua"
}
load_monit() {
    load "http://127.0.0.1:$monit_port/_status?format=xml" -H "Authorization: $monit_auth"
}

ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'
}

# ---- the run ----------------------------------------------------------------------------

if [[ -n ${BENCH_API_TESTSERVER:-} ]] || ! start_agent; then
    start_test_server
fi
start_nginx
start_monit

echo "API load: keep-alive, $connections connections, ${seconds} s per run, $rounds round(s), loopback"
echo "API server: $api_target"
echo "load average before: $(load_average)"
declare -A sum=([api]=0 [nginx]=0 [monit]=0)
declare -A rates=([api]="" [nginx]="" [monit]="")
round_ratios=()
for round in $(seq "$rounds"); do
    declare -A this=()
    for server in api nginx monit; do
        read -r rate errors non2xx requests < <("load_$server")
        printf 'round %d %-5s %10.0f req/s (%s requests, %s socket errors, %s non-2xx)\n' \
            "$round" "$server" "$rate" "$requests" "$errors" "$non2xx"
        sum[$server]=$(awk -v a="${sum[$server]}" -v b="$rate" 'BEGIN { print a + b }')
        rates[$server]+="$rate "
        this[$server]=$rate
    done
    round_ratios+=("$(ratio "${this[api]}" "${this[nginx]}") $(ratio "${this[api]}" "${this[monit]}")")
    echo "round $round ratios API/nginx ${round_ratios[-1]% *}, API/monit ${round_ratios[-1]#* }"
done
echo "load average after:  $(load_average)"

# A load that ended with the server failing the API would make the rate
# meaningless: ask once more.
after=$(probe "$api_port" /apis/XMLrequest POST "$api_auth" "$api_body")
[[ $after == "200 passed" ]] || echo "WARNING: the API answered \"$after\" after the load" >&2

api=$(awk -v s="${sum[api]}" -v n="$rounds" 'BEGIN { print s / n }')
ngx=$(awk -v s="${sum[nginx]}" -v n="$rounds" 'BEGIN { print s / n }')
mon=$(awk -v s="${sum[monit]}" -v n="$rounds" 'BEGIN { print s / n }')
verdict() { awk -v r="$1" -v g="$2" 'BEGIN { print (r >= g ? "goal met" : "BELOW GOAL") }'; }
r_nginx=$(ratio "$api" "$ngx")
r_monit=$(ratio "$api" "$mon")
printf 'API   %10.0f req/s\nnginx %10.0f req/s\nmonit %10.0f req/s\n' "$api" "$ngx" "$mon"
echo "ratio API/nginx $r_nginx (goal >= 0.4: $(verdict "$r_nginx" 0.4))"
echo "ratio API/monit $r_monit (goal >= 4: $(verdict "$r_monit" 4))"

# On a shared machine single rounds vary a lot: the median and the best of
# the per-round figures (each ratio from one round's three loads).
median_best() {
    tr ' ' '\n' | sed '/^$/d' | sort -g |
        awk '{ v[NR] = $1 } END {
            if (NR == 0) { print "0 0"; exit }
            m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
            print m, v[NR] }'
}
if ((rounds > 1)); then
    for server in api nginx monit; do
        read -r median best < <(median_best <<<"${rates[$server]}")
        printf '%-5s median %10.0f req/s, best %10.0f req/s\n' "$server" "$median" "$best"
    done
    read -r median best < <(printf '%s\n' "${round_ratios[@]}" | cut -d' ' -f1 | median_best)
    echo "ratio API/nginx per round: median $median, best $best"
    read -r median best < <(printf '%s\n' "${round_ratios[@]}" | cut -d' ' -f2 | median_best)
    echo "ratio API/monit per round: median $median, best $best"
fi
