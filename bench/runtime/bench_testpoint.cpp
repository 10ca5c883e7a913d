// Cost of a test-point hook: with no test point defined (the normal case,
// one flag test) and with a defined test point that does not match.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "runtime/testpoint.h"

static void BM_HookInactive(benchmark::State& state)
{
    int value = 1;
    for (auto _ : state) benchmark::DoNotOptimize(testpoint_hitp(&value, "mem", "alloc", AC_HERE));
}
BENCHMARK(BM_HookInactive);

static void BM_HookActiveNoMatch(benchmark::State& state)
{
    char path[] = "/tmp/tvx_bench_tp_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        state.SkipWithError("mkstemp failed");
        return;
    }
    const std::string spec = "testpoint -m ^http$ -n open -e 1 -r 0\n";
    const bool written = write(fd, spec.data(), spec.size()) == static_cast<ssize_t>(spec.size());
    close(fd);
    setenv("TARVEX_TESTPOINTS", path, 1);
    testpoint_start("bench", 0);
    int value = 1;
    if (!written) state.SkipWithError("writing the test-point file failed");
    for (auto _ : state) benchmark::DoNotOptimize(testpoint_hitp(&value, "mem", "alloc", AC_HERE));
    testpoint_stop();
    unsetenv("TARVEX_TESTPOINTS");
    unlink(path);
}
BENCHMARK(BM_HookActiveNoMatch);
