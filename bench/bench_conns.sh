#!/usr/bin/env bash
# Connection-load benchmark of the agent's HTTP server against nginx (one
# worker, static answer) and monit, on loopback, in one run: keep-alive rates
# at 8, 64 and 256 connections, TLS, 10,000 idle and 1,000 dribbling
# connections, unauthenticated large POSTs and the idle footprint.  Goals and
# figures are printed side by side (bench/bench_conns.py says which).
#
#   bench/bench_conns.sh [build-dir] [seconds per wrk run]
#
# wrk, nginx-light and monit are installed when missing (they are not part of
# the test run).  Every server started here is stopped and every temporary
# file removed.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
seconds=${2:-10}

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || need+=(nginx-light)
command -v monit >/dev/null || [[ -x /usr/bin/monit ]] || need+=(monit)
if ((${#need[@]})); then
    apt-get update -qq >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi
[[ -x $build/bin/tvx_agent ]] || { echo "no $build/bin/tvx_agent: build it first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 bench/bench_conns.py "$build" "$seconds" "$work"
