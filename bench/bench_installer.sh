#!/usr/bin/env bash
# Whole runs of the self-extracting installer (unpack, setup script, clean-up)
# against a makeself archive of the same two members (TVXagent.tar and a
# setup script that only exits 0), timed by hyperfine in the same run.
# Goals: median time at most 1.0 times makeself's, size at most 1.25 times.
#   bench/bench_installer.sh [build-dir]        (as root: the installer needs it)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" --target installer_bench >/dev/null
ours=$build/bench/installer_bench

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/content"
cp "$build/bench/installer_bench_files/TVXagent.tar" "$build/bench/installer_bench_files/agentsetup.sh" "$work/content/"
chmod 0755 "$work/content/agentsetup.sh"
makeself --quiet --nox11 "$work/content" "$work/makeself.run" "installer benchmark" ./agentsetup.sh >/dev/null

export TMPDIR="$work/tmp"
mkdir "$TMPDIR"
hyperfine --warmup 3 --min-runs 30 --style basic --export-json "$work/times.json" \
  -n makeself "$work/makeself.run --quiet --nox11 --noprogress" \
  -n installer "$ours"

/usr/bin/python3 - "$work/times.json" "$work/makeself.run" "$ours" <<'PY'
import json, os, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
time_ratio = results["installer"]["median"] / results["makeself"]["median"]
size_ratio = os.path.getsize(sys.argv[3]) / os.path.getsize(sys.argv[2])
print("median: installer {:.2f} ms, makeself {:.2f} ms, ratio {:.2f} (goal <= 1.0)".format(
    results["installer"]["median"] * 1e3, results["makeself"]["median"] * 1e3, time_ratio))
print("size: installer {} bytes, makeself {} bytes, ratio {:.2f} (goal <= 1.25)".format(
    os.path.getsize(sys.argv[3]), os.path.getsize(sys.argv[2]), size_ratio))
ok = time_ratio <= 1.0 and size_ratio <= 1.25
print("goals met" if ok else "GOALS MISSED")
sys.exit(0 if ok else 1)
PY
