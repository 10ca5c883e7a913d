#!/usr/bin/env bash
# The command-line client against curl, a new process per call.
#
#   bench/bench_client.sh [build-dir] [calls per round] [rounds]
#
# Starts the real tvx_agent in the console from a temporary copy of
# <build-dir>/bin with a temporary store (registration switched off), then
# alternates rounds of `tvx_agent api xxx-noop` and curl runs of the same
# POST (same body, the same "cmdline" credentials formed from the stored
# certificate), each call a new process.  Prints the time per call of both,
# the ratio client/curl of each round and their median (goal: at most 1.0).
# The agent is stopped and every temporary file removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
calls=${2:-1000}
rounds=${3:-3}
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 1; }
[[ -x $build/bin/tvx_agent ]] || { echo "no $build/bin/tvx_agent" >&2; exit 1; }

work=$(mktemp -d)
agent_pid=""
cleanup() {
    if [[ -n $agent_pid ]]; then
        kill -INT "$agent_pid" 2>/dev/null || true
        for _ in $(seq 100); do kill -0 "$agent_pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$agent_pid" 2>/dev/null || true
        wait "$agent_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
    /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

cp -a "$build/bin" "$work/bin"
port=$(free_port)
key="$work/registry/HKEY_LOCAL_MACHINE/Software/Tarvex/Agent/Config"
mkdir -p "$key"
printf 'name=HTTP-Port&type=4&data=%s\nname=HTTPS-Port&type=4&data=%s\nname=PLX-Name&type=1&data=\n' \
    "$port" "$(free_port)" >"$key/.values"
export TARVEX_REGISTRY="$work/registry"
(cd "$work/bin" && exec env -u TARVEX_SERVICE -u INVOCATION_ID -u NOTIFY_SOCKET \
    ./tvx_agent >"$work/agent.out" 2>&1 </dev/null) &
agent_pid=$!
for _ in $(seq 300); do
    "$work/bin/tvx_agent" api xxx-noop >/dev/null 2>&1 && break
    sleep 0.1
done
"$work/bin/tvx_agent" api xxx-noop | grep -q '^Success' || {
    echo "the agent did not answer xxx-noop" >&2
    tail -20 "$work/agent.out" >&2
    exit 1
}

# The same request as the client's, with the same credentials.
password=$(/usr/bin/python3 - "$work/registry/HKEY_LOCAL_MACHINE/Software/Tarvex/Agent/Cert/.values" <<'EOF'
import hashlib, sys, urllib.parse
for line in open(sys.argv[1]):
    fields = dict(urllib.parse.parse_qsl(line.strip(), keep_blank_values=True))
    if fields.get("name") == "":
        print(hashlib.md5(fields["data"].encode()).hexdigest())
EOF
)
body="<?xml version='1.0' encoding='utf-8' ?>
<!DOCTYPE tarvex SYSTEM 'file:/etc/tarvex_agent.dtd'>
<tarvex xmlns=\"urn:tarvex:host-agent:api\" version=\"1.0\"><xxx-noop/></tarvex>"
printf '%s' "$body" >"$work/body"
curl -s -f -u "cmdline:$password" --data-binary @"$work/body" -H 'Content-Type:' \
    "http://127.0.0.1:$port/apis/XMLrequest" | grep -q 'status="passed"' || {
    echo "curl's request was not answered" >&2
    exit 1
}

# Seconds for n runs of a command line.
time_runs() {
    local start end
    start=$(date +%s.%N)
    for _ in $(seq "$calls"); do "$@" >/dev/null 2>&1; done
    end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'
}

ratios=()
for round in $(seq "$rounds"); do
    client=$(time_runs "$work/bin/tvx_agent" api xxx-noop)
    curl_time=$(time_runs curl -s -u "cmdline:$password" --data-binary @"$work/body" \
        -H 'Content-Type:' "http://127.0.0.1:$port/apis/XMLrequest")
    ratio=$(awk -v a="$client" -v b="$curl_time" 'BEGIN { print a / b }')
    ratios+=("$ratio")
    printf 'round %d: client %.3f ms/call, curl %.3f ms/call, client/curl %.3f\n' "$round" \
        "$(awk -v t="$client" -v n="$calls" 'BEGIN { print t * 1000 / n }')" \
        "$(awk -v t="$curl_time" -v n="$calls" 'BEGIN { print t * 1000 / n }')" \
        "$ratio"
done
median=$(printf '%s\n' "${ratios[@]}" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
printf 'median client/curl %.3f (goal: at most 1.0)\n' "$median"
