#!/usr/bin/env bash
# Whole walks through the file-walk API against du, ncdu, gdu and duc.
#
#   bench/bench_walk.sh [build-dir] [rounds] [small|large|both]
#
# Two trees, built once and cached under bench/.cache/ (git-ignored):
#   small: 100,000 files in 2,000 directories of 50;
#   large: 1,000,000 files, 9,000 directories of 100 and one of 100,000.
# File sizes are set with ftruncate (sparse, no data written).  Each round
# runs, one after the other on a warm cache: `du -s`, `ncdu -0 -o /dev/null`,
# `gdu -n -p`, `duc index`, and a whole walk of the real tvx_agent in csv
# and in xml (default 15 threads), timed from posting "filewalk-start" to
# the "completed" status, polled every 5 ms on one keep-alive connection.
# Prints per tool the median wall time, its ratio to du and its peak RSS;
# for the agent the growth of its peak RSS during the walk (the peak is
# reset through /proc/<pid>/clear_refs before each walk).
# Goals: the agent's walk at most 1.5 times du's time at both sizes; its
# peak RSS growth under 64 MB at 1,000,000 files, and at 100,000 files at
# most 1.25 times that.
# ncdu, gdu and duc are installed here when missing; they are not part of
# the test run.  Everything started here is stopped and temporary files
# removed; the cached trees stay.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
rounds=${2:-5}
which=${3:-both}

need=()
command -v ncdu >/dev/null || need+=(ncdu)
command -v gdu >/dev/null || need+=(gdu)
command -v duc >/dev/null || need+=(duc)
if ((${#need[@]})); then
    apt-get update -qq >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi
exec /usr/bin/python3 bench/bench_walk.py "$build" "$rounds" "$which"
