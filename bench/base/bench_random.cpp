// Throughput of the process-wide generator: single words and whole batches.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "base/random.h"

static void BM_RandGetu(benchmark::State& state)
{
    for (auto _ : state) benchmark::DoNotOptimize(tarvex_rand_getu());
    // Each tarvex_rand_getu call is counted as 4 bytes, so the rate is comparable with
    // BM_RandBytes1024.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4);
}
BENCHMARK(BM_RandGetu);

static void BM_RandBytes1024(benchmark::State& state)
{
    // The buffer starts uninitialised, and the generator overwrites all 1024 bytes each pass.
    std::array<uint8_t, 1024> buffer;
    for (auto _ : state) {
        tarvex_rand_bytes(buffer.data(), buffer.size());
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_RandBytes1024);

static void BM_RandGetuContended(benchmark::State& state)
{
    for (auto _ : state) benchmark::DoNotOptimize(tarvex_rand_getu());
}
// Four threads call the same generator at once, so the figure includes their contention. Compare
// it with BM_RandGetu.
BENCHMARK(BM_RandGetuContended)->Threads(4);
