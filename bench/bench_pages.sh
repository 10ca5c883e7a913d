#!/usr/bin/env bash
# Load benchmark of the web pages against monit's web page on loopback.
#
#   bench/bench_pages.sh [build-dir] [seconds per run] [rounds]
#
# Keep-alive GET load with wrk at 8 connections (the agent's HTTP
# parallelism), one load after the other:
#   - the real tvx_agent, started in the console from a temporary copy of
#     <build-dir>/bin with a temporary store: "/welcome" (a page built for
#     every request: host name, clock, branding), "/random/x" (a 20 kB maze
#     page of random words) and "/media/vendor.gif" (a static file);
#   - monit's built-in web server, its page "/" with Basic credentials.
# The pages need no credentials and crawlers load them, so they must stay
# cheap.  Prints the request rates, the ratio welcome/monit (goal: at least
# 2) and the load average before and after; with several rounds the loads
# alternate and the rates are the means over the rounds.  wrk and monit are
# installed here when missing: they are not part of the test run.  Every
# load is bounded in time; every process started here is stopped and every
# temporary file removed.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
seconds=${2:-10}
rounds=${3:-1}
connections=8

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v monit >/dev/null || [[ -x /usr/bin/monit ]] || need+=(monit)
if ((${#need[@]})); then
    apt-get update -qq >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi
MONIT=$(command -v monit || echo /usr/bin/monit)

work=$(mktemp -d)
agent_pid=""
monit_pid=""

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
    stop_process "$agent_pid" INT
    stop_process "$monit_pid" TERM
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
    /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# HTTP status of one GET, "0" when nothing answered.
status_of() {
    curl -s -o /dev/null -w '%{http_code}' --max-time 5 ${2:+-H "Authorization: $2"} "$1" || true
}

# Waits (bounded) until the URL answers 200.
wait_for() {
    local url=$1 pid=$2 auth=${3:-}
    for _ in $(seq 600); do
        kill -0 "$pid" 2>/dev/null || return 1
        [[ $(status_of "$url" "$auth") == 200 ]] && return 0
        sleep 0.1
    done
    return 1
}

start_agent() {
    [[ -x $build/bin/tvx_agent ]] || { echo "no $build/bin/tvx_agent" >&2; exit 1; }
    cp -a "$build/bin" "$work/bin"
    agent_port=$(free_port)
    local key="$work/registry/HKEY_LOCAL_MACHINE/Software/Tarvex/Agent/Config"
    mkdir -p "$key"
    # Registration is switched off (empty name), so nothing leaves the host.
    printf 'name=HTTP-Port&type=4&data=%s\nname=HTTPS-Port&type=4&data=%s\nname=PLX-Name&type=1&data=\n' \
        "$agent_port" "$(free_port)" >"$key/.values"
    (cd "$work/bin" && exec env -u TARVEX_SERVICE -u INVOCATION_ID -u NOTIFY_SOCKET \
        TARVEX_REGISTRY="$work/registry" ./tvx_agent >"$work/agent.out" 2>&1 </dev/null) &
    agent_pid=$!
    wait_for "http://127.0.0.1:$agent_port/welcome" "$agent_pid" ||
        { echo "the agent did not answer:" >&2; tail -20 "$work/agent.out" >&2; exit 1; }
}

start_monit() {
    monit_port=$(free_port)
    local user=bench password
    password=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')
    monit_auth="Basic $(printf '%s:%s' "$user" "$password" | base64 -w0)"
    mkdir -p "$work/monit"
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
    wait_for "http://127.0.0.1:$monit_port/" "$monit_pid" "$monit_auth" ||
        { echo "monit did not start:" >&2; cat "$work/monit/monit.out" >&2; exit 1; }
}

# "<requests/s> <errors>" of one bounded wrk run; extra arguments go first.
load() {
    local url=$1 out
    shift
    out=$(timeout $((seconds + 30)) wrk -t2 -c"$connections" -d"${seconds}s" --timeout 10s \
        "$@" "$url")
    local rate errors non2xx
    rate=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
    errors=$(awk -F'[ ,]+' '/Socket errors:/ {print $4+$6+$8+$10}' <<<"$out")
    non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
    echo "${rate:-0} $((${errors:-0} + ${non2xx:-0}))"
}

start_agent
start_monit
declare -A urls=(
    [welcome]="http://127.0.0.1:$agent_port/welcome"
    [maze]="http://127.0.0.1:$agent_port/random/x"
    [image]="http://127.0.0.1:$agent_port/media/vendor.gif"
    [monit]="http://127.0.0.1:$monit_port/"
)
order=(welcome maze image monit)
declare -A sum=([welcome]=0 [maze]=0 [image]=0 [monit]=0)

echo "Page load: keep-alive, $connections connections, ${seconds} s per run, $rounds round(s), loopback"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq "$rounds"); do
    for name in "${order[@]}"; do
        if [[ $name == monit ]]; then
            read -r rate errors < <(load "${urls[$name]}" -H "Authorization: $monit_auth")
        else
            read -r rate errors < <(load "${urls[$name]}")
        fi
        printf 'round %d %-8s %10.0f req/s (%s errors)\n' "$round" "$name" "$rate" "$errors"
        sum[$name]=$(awk -v a="${sum[$name]}" -v b="$rate" 'BEGIN { print a + b }')
    done
done
echo "load average after:  $(cut -d' ' -f1-3 /proc/loadavg)"
[[ $(status_of "${urls[welcome]}") == 200 ]] || echo "WARNING: /welcome failed after the load" >&2

mean() { awk -v s="${sum[$1]}" -v n="$rounds" 'BEGIN { print s / n }'; }
for name in "${order[@]}"; do printf '%-8s %10.0f req/s\n' "$name" "$(mean "$name")"; done
ratio=$(awk -v a="$(mean welcome)" -v b="$(mean monit)" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
verdict=$(awk -v r="$ratio" 'BEGIN { print (r >= 2 ? "goal met" : "BELOW GOAL") }')
echo "ratio welcome/monit $ratio (goal >= 2: $verdict)"
