#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
#   scripts/test.sh              normal build in build/
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer in build-asan/
#   scripts/test.sh --tsan       ThreadSanitizer run of the threading, container, ACL, server and walk tests
#                                (and the SAN plugin's HBA lock)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

mode=${1:-}
case "$mode" in
  "")
    scripts/build.sh build
    ctest --test-dir build --output-on-failure -j2
    ;;
  --sanitize)
    scripts/build.sh build-asan -DTVX_SANITIZE=ON
    # pam_wrapper and nss_wrapper are preloaded by the end-to-end tests, ahead
    # of the ASan runtime that the programs link.
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1:verify_asan_link_order=0
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    # The wrappers' RTLD_DEEPBIND loading of libc cannot run under ASan.
    export NSS_WRAPPER_DISABLE_DEEPBIND=1 UID_WRAPPER_DISABLE_DEEPBIND=1
    ctest --test-dir build-asan --output-on-failure -j2
    ;;
  --tsan)
    # The threading, container, ACL and server modules: the rest of the suite runs
    # under the other two builds.
    targets=(test_zthread test_zworkq test_array test_hash test_list test_atab test_priq
             test_stab test_stabtab test_pool test_random test_testpoint
             test_role test_qapid test_httpd test_plx)
    cmake -S . -B build-tsan -G Ninja -DTVX_TSAN=ON -DTVX_BENCH=OFF >/dev/null
    cmake --build build-tsan --target "${targets[@]}"
    export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
    for t in "${targets[@]}"; do
      echo "== $t"
      build-tsan/tests/$t --gtest_brief=1
    done
    # Concurrent upgrade uploads, per-thread impersonation and the walk's user
    # map (the cases that need no test accounts: the account wrappers' own
    # locking is beyond ThreadSanitizer).
    cmake --build build-tsan --target test_upgrade test_token test_usermap
    build-tsan/tests/test_upgrade --gtest_brief=1
    build-tsan/tests/test_token --gtest_brief=1 --gtest_filter='Impersonation.*'
    build-tsan/tests/test_usermap --gtest_brief=1 --gtest_filter='*Concurrent*'
    # The SAN plugin's HBA lock: concurrent enumerations and a held lock.
    cmake --build build-tsan --target test_fcp
    build-tsan/tests/test_fcp --gtest_brief=1 --gtest_filter='Fcp.Concurrent*:Fcp.HeldLock*'
    # File walks started, stopped, flushed and moved to another results path
    # while they run.
    cmake --build build-tsan --target test_filewalk
    build-tsan/tests/test_filewalk --gtest_brief=1 \
      --gtest_filter='*Race*:*StopMidway*:*PathChange*:*FlushAndStop*'
    ;;
  *)
    echo "usage: $0 [--sanitize|--tsan]" >&2
    exit 2
    ;;
esac
