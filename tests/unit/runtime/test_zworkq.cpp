// Work queues: worker start-up up to the maximum parallelism, idle workers
// leaving, changing the maximum, the bounded waits, and deletion with items
// still queued or in process.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/testpoint.h"
#include "runtime/zthread.h"
#include "runtime/zworkq.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr long kLongIdleMs = 60000;  // workers never time out within a test

using tvx_test::FailingAllocations;

// Watches a queue from the engine's side: which items ran, in what order,
// how many at once, on how many distinct workers, and how many workers have
// ended.  Worker ends are seen through a thread-local key whose destructor
// runs when a worker thread finishes.
class Probe {
public:
    Probe() : key_(zthread_local_new(worker_ended)) {}
    ~Probe()
    {
        // Deleting a queue waits for its workers' clean-up; this only covers
        // a test that failed before deleting its queue.
        wait_for([&] { return ended_ == started_; });
        zthread_local_delete(key_);
    }

    struct Item {
        Probe* probe;
        int id;
        bool gated;
    };

    // Items for the queue, numbered 0..n-1; gated items wait for open_gate.
    std::vector<Item*> make_items(int n, bool gated)
    {
        std::vector<Item*> made;
        for (int i = 0; i < n; ++i) {
            items_.push_back(std::make_unique<Item>(Item{this, int(items_.size()), gated}));
            made.push_back(items_.back().get());
        }
        return made;
    }

    static void engine(void* arg)
    {
        Item* item = static_cast<Item*>(arg);
        item->probe->run(*item);
    }

    static void done(void* arg)
    {
        Item* item = static_cast<Item*>(arg);
        std::lock_guard lock(item->probe->lock_);
        item->probe->done_.push_back(item->id);
        item->probe->changed_.notify_all();
    }

    static void abort(void* arg) { static_cast<Item*>(arg)->probe->open_gate(); }

    void open_gate()
    {
        std::lock_guard lock(lock_);
        gate_open_ = true;
        changed_.notify_all();
    }

    // Waits (bounded) for a condition over the probe's state.
    template <class Pred>
    bool wait_for(Pred pred)
    {
        std::unique_lock lock(lock_);
        return changed_.wait_for(lock, 10s, pred);
    }

    template <class Fn>
    auto locked(Fn fn)
    {
        std::lock_guard lock(lock_);
        return fn();
    }

    int running()
    {
        return locked([&] { return running_; });
    }
    int max_running()
    {
        return locked([&] { return max_running_; });
    }
    int started()
    {
        return locked([&] { return started_; });
    }
    int ended()
    {
        return locked([&] { return ended_; });
    }
    std::vector<int> ran()
    {
        return locked([&] { return ran_; });
    }
    std::vector<int> done_ids()
    {
        return locked([&] { return done_; });
    }

    // Fields read by predicates inside wait_for (the lock is held there).
    int running_ = 0;
    int started_ = 0;
    int ended_ = 0;
    std::vector<int> ran_;
    std::vector<int> done_;

private:
    void run(const Item& item)
    {
        // Registered before taking the lock: the key's destructor takes it.
        const bool first_item_on_worker = zthread_local_get(key_) == nullptr;
        if (first_item_on_worker) zthread_local_set(key_, this);
        std::unique_lock lock(lock_);
        started_ += first_item_on_worker;
        ran_.push_back(item.id);
        max_running_ = std::max(max_running_, ++running_);
        changed_.notify_all();
        if (item.gated) changed_.wait(lock, [&] { return gate_open_; });
        --running_;
        changed_.notify_all();
    }

    static void worker_ended(void* value)
    {
        Probe* probe = static_cast<Probe*>(value);
        std::lock_guard lock(probe->lock_);
        ++probe->ended_;
        probe->changed_.notify_all();
    }

    zthread_local_s* key_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool gate_open_ = false;
    int max_running_ = 0;
    std::vector<std::unique_ptr<Item>> items_;
};

zworkq_s* new_queue(unsigned max, long idle_ms = kLongIdleMs)
{
    return zworkq_new(max, idle_ms, Probe::engine, Probe::done);
}

void add_all(zworkq_s* queue, const std::vector<Probe::Item*>& items)
{
    for (Probe::Item* item : items) ASSERT_EQ(0, zworkq_add(queue, item));
}

std::vector<int> sorted(std::vector<int> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

std::vector<int> iota(int from, int to)
{
    std::vector<int> v;
    for (int i = from; i < to; ++i) v.push_back(i);
    return v;
}

TEST(Zworkq, ItemsAreServedInOrderAndReleasedByDone)
{
    Probe probe;
    zworkq_s* queue = new_queue(1);
    ASSERT_NE(nullptr, queue);
    add_all(queue, probe.make_items(20, false));
    EXPECT_EQ(0, zworkq_wait_for_empty(queue, 0));
    EXPECT_EQ(iota(0, 20), probe.ran());
    EXPECT_EQ(iota(0, 20), probe.done_ids());
    EXPECT_EQ(1, probe.started());
    zworkq_delete(queue);
}

TEST(Zworkq, MaximumParallelismBoundsTheWorkersStarted)
{
    Probe probe;
    zworkq_s* queue = new_queue(2);
    ASSERT_NE(nullptr, queue);
    EXPECT_EQ(2, zworkq_available(queue));
    add_all(queue, probe.make_items(5, true));
    ASSERT_TRUE(probe.wait_for([&] { return probe.running_ == 2; }));
    EXPECT_EQ(0, zworkq_available(queue));
    EXPECT_EQ(3u, zworkq_length(queue));

    probe.open_gate();
    EXPECT_EQ(0, zworkq_wait_for_empty(queue, 0));
    EXPECT_EQ(2, probe.max_running());
    EXPECT_EQ(2, probe.started());
    const std::vector<int> ran = probe.ran();
    EXPECT_EQ((std::vector<int>{0, 1}), sorted({ran[0], ran[1]}))
        << "the first two held the workers";
    EXPECT_EQ(2, zworkq_available(queue));
    zworkq_delete(queue);
}

TEST(Zworkq, IdleWorkerLeavesAndTheNextAddStartsANewOne)
{
    Probe probe;
    zworkq_s* queue = new_queue(2, 50);
    ASSERT_NE(nullptr, queue);
    add_all(queue, probe.make_items(1, false));
    ASSERT_TRUE(probe.wait_for([&] { return probe.ended_ == 1; }));
    EXPECT_EQ(0, zworkq_wait_for_empty(queue, 0));

    add_all(queue, probe.make_items(1, false));
    ASSERT_TRUE(probe.wait_for([&] { return probe.done_.size() == 2; }));
    EXPECT_EQ(2, probe.started());
    ASSERT_TRUE(probe.wait_for([&] { return probe.ended_ == 2; }));
    zworkq_delete(queue);
}

TEST(Zworkq, BurstOfAddsIsNotLeftToOneSleepingWorker)
{
    Probe probe;
    zworkq_s* queue = new_queue(2);
    ASSERT_NE(nullptr, queue);
    // One worker, now idle.
    add_all(queue, probe.make_items(1, false));
    ASSERT_EQ(0, zworkq_wait_for_empty(queue, 0));
    ASSERT_TRUE(probe.wait_for([&] { return probe.done_.size() == 1; }));

    // Two long items added back to back must both run at once.
    add_all(queue, probe.make_items(2, true));
    EXPECT_TRUE(probe.wait_for([&] { return probe.running_ == 2; }));
    probe.open_gate();
    EXPECT_EQ(0, zworkq_wait_for_empty(queue, 0));
    zworkq_delete(queue);
}

TEST(Zworkq, LoweringTheMaximumLetsSurplusWorkersLeaveAfterTheirItem)
{
    Probe probe;
    zworkq_s* queue = new_queue(4);
    ASSERT_NE(nullptr, queue);
    add_all(queue, probe.make_items(4, true));
    ASSERT_TRUE(probe.wait_for([&] { return probe.running_ == 4; }));
    add_all(queue, probe.make_items(6, false));

    EXPECT_EQ(0, zworkq_set_max_parallelism(queue, 1));
    EXPECT_EQ(-3, zworkq_available(queue));
    probe.open_gate();
    ASSERT_TRUE(probe.wait_for([&] { return probe.ended_ == 3; }));
    EXPECT_EQ(0, zworkq_wait_for_empty(queue, 0));
    EXPECT_EQ(iota(0, 10), sorted(probe.done_ids()));
    EXPECT_EQ(4, probe.started());
    EXPECT_EQ(3, probe.ended()) << "the last worker stays";
    zworkq_delete(queue);
}

TEST(Zworkq, RaisingTheMaximumStartsWorkersForWaitingItemsAtOnce)
{
    Probe probe;
    zworkq_s* queue = new_queue(1);
    ASSERT_NE(nullptr, queue);
    add_all(queue, probe.make_items(11, true));
    ASSERT_TRUE(probe.wait_for([&] { return probe.running_ == 1; }));
    EXPECT_EQ(10u, zworkq_length(queue));

    EXPECT_EQ(0, zworkq_set_max_parallelism(queue, 3));
    EXPECT_TRUE(probe.wait_for([&] { return probe.running_ == 3; }));
    // At or below the worker count nothing more starts.
    EXPECT_EQ(0, zworkq_set_max_parallelism(queue, 3));
    probe.open_gate();
    EXPECT_EQ(0, zworkq_wait_for_empty(queue, 0));
    EXPECT_EQ(3, probe.started());
    EXPECT_EQ(3, probe.max_running());

    // Nothing waiting: raising starts no worker either.
    EXPECT_EQ(0, zworkq_set_max_parallelism(queue, 8));
    add_all(queue, probe.make_items(1, false));
    EXPECT_EQ(0, zworkq_wait_for_empty(queue, 0));
    EXPECT_EQ(3, probe.started());
    zworkq_delete(queue);
}

TEST(Zworkq, BoundedWaitsTimeOutAndSucceed)
{
    Probe probe;
    zworkq_s* queue = new_queue(2);
    ASSERT_NE(nullptr, queue);
    EXPECT_EQ(0, zworkq_wait_for_empty(queue, 10));
    EXPECT_EQ(0, zworkq_wait_until_not_full(queue, 10));

    add_all(queue, probe.make_items(2, true));
    ASSERT_TRUE(probe.wait_for([&] { return probe.running_ == 2; }));
    for (auto wait : {zworkq_wait_for_empty, zworkq_wait_until_not_full}) {
        const auto start = Clock::now();
        EXPECT_EQ(2, wait(queue, 40));
        EXPECT_GE(Clock::now() - start, 39ms);
    }

    std::thread opener([&] {
        std::this_thread::sleep_for(20ms);
        probe.open_gate();
    });
    EXPECT_EQ(0, zworkq_wait_until_not_full(queue, 10000));
    EXPECT_EQ(0, zworkq_wait_for_empty(queue, 10000));
    opener.join();
    zworkq_delete(queue);
}

TEST(Zworkq, DeleteReleasesQueuedItemsWithoutTheEngine)
{
    Probe probe;
    zworkq_s* queue = new_queue(1);
    ASSERT_NE(nullptr, queue);
    add_all(queue, probe.make_items(1, true));
    ASSERT_TRUE(probe.wait_for([&] { return probe.running_ == 1; }));
    add_all(queue, probe.make_items(3, false));
    // No worker may take the rest once the running item ends.
    zworkq_set_max_parallelism(queue, 0);
    probe.open_gate();
    ASSERT_TRUE(probe.wait_for([&] { return probe.ended_ == 1; }));
    EXPECT_EQ(3u, zworkq_length(queue));

    zworkq_delete(queue);
    EXPECT_EQ(std::vector<int>{0}, probe.ran());
    EXPECT_EQ(iota(0, 4), probe.done_ids());
}

// The owner of a queue may free what workers' thread-exit clean-up touches
// (a library's per-thread state, a plugin's code) as soon as the queue is
// deleted: deletion returns only after every worker has ended, also the ones
// that left by themselves earlier.
TEST(Zworkq, DeleteReturnsAfterEveryWorkerFinishedItsThreadExit)
{
    static std::atomic<int> finished{0};
    finished = 0;
    zthread_local_s* key = zthread_local_new([](void*) {
        std::this_thread::sleep_for(50ms);  // a slow per-thread clean-up
        ++finished;
    });
    ASSERT_NE(nullptr, key);
    auto engine = [](void* key) { zthread_local_set(static_cast<zthread_local_s*>(key), key); };
    zworkq_s* queue = zworkq_new(3, 20, engine, nullptr);
    ASSERT_NE(nullptr, queue);
    ASSERT_EQ(0, zworkq_add(queue, key));
    // The first worker leaves after its idle time; the next add starts another.
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(0, zworkq_add(queue, key));
    ASSERT_EQ(0, zworkq_add(queue, key));
    ASSERT_EQ(0, zworkq_wait_for_empty(queue, 10000));

    zworkq_delete(queue);
    const int workers = finished.load();
    EXPECT_GE(workers, 2);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(workers, finished.load()) << "a worker was still ending after deletion";
    zthread_local_delete(key);
}

TEST(Zworkq, DeleteFastAbortsItemsInProcess)
{
    Probe probe;
    zworkq_s* queue = new_queue(2);
    ASSERT_NE(nullptr, queue);
    add_all(queue, probe.make_items(5, true));
    ASSERT_TRUE(probe.wait_for([&] { return probe.running_ == 2; }));

    // The engines return only through the abort function.
    zworkq_delete_fast(queue, Probe::abort);
    EXPECT_EQ((std::vector<int>{0, 1}), sorted(probe.ran()));
    EXPECT_EQ(iota(0, 5), sorted(probe.done_ids()));
}

TEST(Zworkq, ConcurrentAddsAndDeletesHandEveryItemToDoneOnce)
{
    for (int round = 0; round < 10; ++round) {
        Probe probe;
        zworkq_s* queue = new_queue(4, round % 2 ? 1 : kLongIdleMs);
        ASSERT_NE(nullptr, queue);
        std::vector<std::vector<Probe::Item*>> batches;
        for (int t = 0; t < 4; ++t) batches.push_back(probe.make_items(200, false));
        std::vector<std::thread> producers;
        for (auto& batch : batches) producers.emplace_back([&] { add_all(queue, batch); });
        for (auto& t : producers) t.join();
        // Most rounds delete with work still queued or in process.
        if (round % 3 == 0) {
            EXPECT_EQ(0, zworkq_wait_for_empty(queue, 0));
        }
        zworkq_delete(queue);

        EXPECT_EQ(iota(0, 800), sorted(probe.done_ids()));
        const std::vector<int> ran = sorted(probe.ran());
        EXPECT_EQ(ran.end(), std::adjacent_find(ran.begin(), ran.end())) << "an item ran twice";
        EXPECT_LE(probe.max_running(), 4);
    }
}

TEST(Zworkq, CreationFailsCleanlyWhenMemoryRunsOut)
{
    FailingAllocations failing;
    EXPECT_EQ(nullptr, zworkq_new(2, 100, Probe::engine, Probe::done));
}

}  // namespace
