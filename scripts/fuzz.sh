#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan+UBSan, in build-fuzz/) and runs
# each for the given number of seconds on its seed corpus and its regressions.
#   scripts/fuzz.sh [seconds] [target...]     default 300 s, every target
# Prints the executions and findings per target and exits non-zero when any
# target found a crash, a leak or a time-out.  Crashing inputs land in
# build-fuzz/findings/<name>/; a real finding goes into
# tests/fuzz/regressions/<name>/ before its fix.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-300}
shift || true
case "$seconds" in
  ''|*[!0-9]*) echo "usage: $0 [seconds] [target...]" >&2; exit 2 ;;
esac

scripts/deps.sh
dir=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DTVX_FUZZ=ON -DTVX_SANITIZE=ON \
  -DTVX_BENCH=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for src in tests/fuzz/fuzz_*.cpp; do
    targets+=("$(basename "$src" .cpp)")
  done
fi
cmake --build "$dir" -j2 --target "${targets[@]}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

failed=0
summary=()
for target in "${targets[@]}"; do
  name=${target#fuzz_}
  work=tests/fuzz/corpus-work/$name
  findings=$dir/findings/$name
  rm -rf "$findings"
  mkdir -p "$work" "$findings"
  inputs=("$work")
  for seeds in tests/fuzz/corpus/$name tests/fuzz/regressions/$name; do
    [ -d "$seeds" ] && inputs+=("$seeds")
  done
  log=$dir/findings/$name.log
  echo "== $target: ${seconds}s on ${inputs[*]}"
  set +e
  # The work corpus comes first: new inputs go there, never into the seeds.
  "$dir/bin/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/" "${inputs[@]}" >"$log" 2>&1
  rc=$?
  set -e
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  artifacts=$(find "$findings" -maxdepth 1 -type f | wc -l)
  if [ "$rc" -ne 0 ] || [ "$artifacts" -ne 0 ]; then
    failed=1
    summary+=("$target: ${execs:-?} executions, FINDING (exit $rc, $artifacts input(s) in $findings, log $log)")
    grep -m3 -E 'ERROR: |runtime error:|SUMMARY:' "$log" || tail -5 "$log"
  else
    summary+=("$target: ${execs:-?} executions, no findings")
  fi
done

echo
echo "== fuzz summary (${seconds}s per target)"
printf '%s\n' "${summary[@]}"
exit "$failed"
