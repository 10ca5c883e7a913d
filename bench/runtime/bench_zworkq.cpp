// Work queue speed: how long an added item waits before its engine starts
// (an idle worker woken, or a new worker started), and how many tiny items
// a queue moves per second at several parallelisms.
#include <atomic>
#include <chrono>
#include <thread>

#include <benchmark/benchmark.h>

#include "runtime/zworkq.h"

namespace {

using Clock = std::chrono::steady_clock;

struct HandOff {
    Clock::time_point started;
    std::atomic<bool> ran{false};
};

void record_start(void* arg)
{
    auto* hand_off = static_cast<HandOff*>(arg);
    hand_off->started = Clock::now();
    hand_off->ran.store(true, std::memory_order_release);
}

// Add -> engine start.  idle_ms > 0 keeps one worker asleep between items;
// idle_ms == 0 lets it leave, so every item pays for a thread start.
void hand_off_latency(benchmark::State& state, long idle_ms)
{
    zworkq_s* queue = zworkq_new(1, idle_ms, record_start, nullptr);
    HandOff hand_off;
    for (auto _ : state) {
        hand_off.ran.store(false, std::memory_order_relaxed);
        const auto added = Clock::now();
        zworkq_add(queue, &hand_off);
        while (!hand_off.ran.load(std::memory_order_acquire)) std::this_thread::yield();
        state.SetIterationTime(std::chrono::duration<double>(hand_off.started - added).count());
        zworkq_wait_for_empty(queue, 0);
        // Give a leaving worker time to go, so the next add starts a new one.
        if (idle_ms == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    zworkq_delete(queue);
}

void BM_HandOffToIdleWorker(benchmark::State& state)
{
    hand_off_latency(state, 60000);
}
BENCHMARK(BM_HandOffToIdleWorker)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_HandOffToNewWorker(benchmark::State& state)
{
    hand_off_latency(state, 0);
}
BENCHMARK(BM_HandOffToNewWorker)->UseManualTime()->Unit(benchmark::kMicrosecond);

std::atomic<long> tiny_items_run{0};
void tiny_engine(void*)
{
    tiny_items_run.fetch_add(1, std::memory_order_relaxed);
}

// Tiny items through a queue whose workers stay alive between batches.
void BM_TinyItemThroughput(benchmark::State& state)
{
    constexpr int kBatch = 10000;
    zworkq_s* queue = zworkq_new(unsigned(state.range(0)), 60000, tiny_engine, nullptr);
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) zworkq_add(queue, nullptr);
        zworkq_wait_for_empty(queue, 0);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    zworkq_delete(queue);
}
BENCHMARK(BM_TinyItemThroughput)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
