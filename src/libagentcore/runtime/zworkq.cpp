// Work queues: items are served first in, first out by an elastic pool of
// worker threads.  Workers are started on demand up to the maximum
// parallelism and leave after the idle time-out without work, or when the
// maximum is lowered below their number.
//
// A worker that leaves hands its thread handle back to the queue, which
// joins it at the next start of a worker or at deletion.  So deleting a
// queue returns only when every worker thread has really ended, including
// its thread-exit clean-up (the TLS library's per-thread state, thread-local
// values): nothing of a worker still runs when its owner goes away.
#include "runtime/zworkq.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <new>
#include <vector>

#include "base/pool.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"
#include "runtime/tracelog.h"
#include "runtime/zthread.h"

struct zworkq_s {
    zthread_mutex_s* wq_mutex = nullptr;
    zthread_cond_s* wq_inc = nullptr;  // work arrived
    zthread_cond_s* wq_dec = nullptr;  // work finished or a worker left
    unsigned wq_max_parallelism = 0;
    long wq_idle_timeout = 0;  // milliseconds
    unsigned wq_threads = 0;
    unsigned wq_idle = 0;
    unsigned wq_processing = 0;
    int wq_quit = 0;
    zworkq_fn wq_engine = nullptr;
    zworkq_fn wq_done = nullptr;
    std::deque<void*> wq_queue;
    std::vector<void*> wq_processing_list;
    // Idle workers already signalled for an item but not yet awake.  Adds
    // arriving in that window start new workers instead of signalling the
    // same sleeper twice, so a burst is not served by a single worker.
    unsigned wq_wakeups_pending = 0;
    // Handles of workers that have left, still to be joined.  Capacity for
    // every running worker is reserved when it starts, so leaving never
    // allocates.
    std::vector<zthread_s*> wq_exited;
};

namespace {

constexpr const char* kTraceModule = "zworkq";
constexpr int kTraceLevel = 64;

AC_PRINTF(1, 2) void trace(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    tracelog_vprintf(kTraceModule, kTraceLevel, format, args);
    va_end(args);
}

// Holds the queue's mutex for a scope.
class QueueLock {
public:
    explicit QueueLock(zworkq_s* queue) : queue_(queue) { zthread_mutex_lock(queue_->wq_mutex); }
    ~QueueLock() { zthread_mutex_unlock(queue_->wq_mutex); }
    QueueLock(const QueueLock&) = delete;
    QueueLock& operator=(const QueueLock&) = delete;

private:
    zworkq_s* queue_;
};

void destroy_queue(zworkq_s* queue)
{
    zthread_cond_delete(queue->wq_dec);
    zthread_cond_delete(queue->wq_inc);
    zthread_mutex_delete(queue->wq_mutex);
    queue->~zworkq_s();
    pool_free(nullptr, queue);
}

// ---- workers ----------------------------------------------------------------

// Runs one item: the engine without the mutex, the done function with it.
void process_first_item(zworkq_s* queue)
{
    void* item = queue->wq_queue.front();
    queue->wq_queue.pop_front();
    ++queue->wq_processing;
    // Capacity for one item per worker was reserved when the worker started.
    queue->wq_processing_list.push_back(item);

    trace("Worker calling engine\n");
    zthread_mutex_unlock(queue->wq_mutex);
    queue->wq_engine(item);
    zthread_mutex_lock(queue->wq_mutex);

    auto& list = queue->wq_processing_list;
    list.erase(std::find(list.begin(), list.end(), item));
    if (queue->wq_done) queue->wq_done(item);
    --queue->wq_processing;
    zthread_cond_broadcast(queue->wq_dec);
}

// Waits while there is nothing to do; true when the idle time-out ended it.
bool wait_for_work(zworkq_s* queue)
{
    while (queue->wq_queue.empty() && !queue->wq_quit) {
        ++queue->wq_idle;
        trace("Worker waiting for work\n");
        const int rc =
            zthread_cond_timedwait(queue->wq_inc, queue->wq_mutex, queue->wq_idle_timeout);
        --queue->wq_idle;
        if (rc == 0 && queue->wq_wakeups_pending > 0) --queue->wq_wakeups_pending;
        // A signal that found no sleeper (this one was just timing out) is
        // no longer owed to anyone.
        queue->wq_wakeups_pending = std::min(queue->wq_wakeups_pending, queue->wq_idle);
        if (rc == 2) {
            trace("Worker timed out while waiting\n");
            return true;
        }
    }
    return false;
}

// What a worker knows of itself: its queue and, once started, its handle.
struct worker_s {
    zworkq_s* w_queue;
    zthread_s* w_thread;
};

// Joins the workers that have left; the threads are at most finishing
// their exit clean-up, so the wait is short.
void join_exited(std::vector<zthread_s*>& exited)
{
    for (zthread_s* thread : exited) zthread_join(thread, nullptr);
    exited.clear();
}

int worker_main(void* arg)
{
    auto* self = static_cast<worker_s*>(arg);
    zworkq_s* queue = self->w_queue;
    zthread_mutex_lock(queue->wq_mutex);
    trace("A worker is starting\n");
    for (;;) {
        const bool timed_out = wait_for_work(queue);
        trace("Work queue: %lu, quit: %d, timedout: %d threads: %u/%u\n",
              static_cast<unsigned long>(queue->wq_queue.size()), queue->wq_quit, timed_out ? 1 : 0,
              queue->wq_threads, queue->wq_max_parallelism);
        if ((queue->wq_queue.empty() && timed_out) || queue->wq_quit ||
            queue->wq_max_parallelism < queue->wq_threads)
            break;
        if (queue->wq_queue.empty()) continue;
        process_first_item(queue);
    }
    trace("Worker exiting\n");
    queue->wq_exited.push_back(self->w_thread);  // capacity reserved at start
    pool_free(nullptr, self);
    --queue->wq_threads;
    zthread_cond_broadcast(queue->wq_dec);
    zthread_mutex_unlock(queue->wq_mutex);
    return 0;
}

// Starts one worker; called with the mutex held.
bool start_worker(zworkq_s* queue)
{
    join_exited(queue->wq_exited);
    try {
        queue->wq_processing_list.reserve(queue->wq_threads + 1);
        queue->wq_exited.reserve(queue->wq_threads + 1);
    } catch (const std::bad_alloc&) {
        msgs_log_no_memory("zworkq processing array");
        return false;
    }
    auto* self = static_cast<worker_s*>(PZALLOC(nullptr, sizeof(worker_s)));
    if (!self) {
        msgs_log_no_memory("zworkq worker");
        return false;
    }
    self->w_queue = queue;
    trace("Creating new worker\n");
    zthread_s* thread = zthread_create(worker_main, self);
    if (!thread) {
        pool_free(nullptr, self);
        msgs_log(TVX_LOG_ERR, "Failed to create thread\n");
        return false;
    }
    // The worker needs the mutex we hold before it looks at its handle or
    // the count.
    self->w_thread = thread;
    ++queue->wq_threads;
    return true;
}

// Wakes an idle worker for a new item, or starts one if there is room.
void provide_worker(zworkq_s* queue)
{
    if (queue->wq_idle > queue->wq_wakeups_pending) {
        ++queue->wq_wakeups_pending;
        zthread_cond_signal(queue->wq_inc);
    } else if (queue->wq_threads < queue->wq_max_parallelism) {
        start_worker(queue);
    }
}

// ---- bounded waits -------------------------------------------------------------

int64_t now_us()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// Waits on dec until `satisfied` holds; 0 ms (or less) waits without limit.
template <class Predicate>
int wait_on_dec(zworkq_s* queue, long milliseconds, Predicate satisfied)
{
    AC_ASSERT(queue != nullptr);
    const bool unlimited = milliseconds <= 0;
    const int64_t deadline = now_us() + int64_t(milliseconds) * 1000;
    QueueLock lock(queue);
    while (!satisfied()) {
        if (unlimited) {
            zthread_cond_wait(queue->wq_dec, queue->wq_mutex);
            continue;
        }
        const int64_t left_us = deadline - now_us();
        if (left_us <= 0) return 2;
        // Round up so a sub-millisecond rest does not spin.
        zthread_cond_timedwait(queue->wq_dec, queue->wq_mutex, long((left_us + 999) / 1000));
    }
    return 0;
}

void shut_down(zworkq_s* queue, zworkq_fn abort)
{
    if (!queue) return;
    zthread_mutex_lock(queue->wq_mutex);
    queue->wq_quit = 1;
    if (abort) {
        for (void* item : queue->wq_processing_list) abort(item);
    }
    if (queue->wq_threads > 0) {
        if (queue->wq_idle > 0) zthread_cond_broadcast(queue->wq_inc);
        while (queue->wq_threads > 0) zthread_cond_wait(queue->wq_dec, queue->wq_mutex);
    }
    // Items never processed still belong to the queue: release them.
    if (queue->wq_done) {
        for (void* item : queue->wq_queue) queue->wq_done(item);
    }
    queue->wq_queue.clear();
    std::vector<zthread_s*> exited;
    exited.swap(queue->wq_exited);
    zthread_mutex_unlock(queue->wq_mutex);
    join_exited(exited);
    destroy_queue(queue);
}

}  // namespace

zworkq_s* zworkq_new(unsigned max_parallelism, long idle_timeout_ms, zworkq_fn engine,
                     zworkq_fn done)
{
    AC_ASSERT(engine != nullptr);
    void* block = pool_alloc(nullptr, sizeof(zworkq_s), AC_HERE);
    if (!block) {
        msgs_log_no_memory("zworkq_s");
        return nullptr;
    }
    zworkq_s* queue;
    try {
        queue = new (block) zworkq_s();
    } catch (const std::bad_alloc&) {
        msgs_log_no_memory("zworkq queue array");
        pool_free(nullptr, block);
        return nullptr;
    }
    queue->wq_max_parallelism = max_parallelism;
    queue->wq_idle_timeout = idle_timeout_ms;
    queue->wq_engine = engine;
    queue->wq_done = done;

    const char* failure = nullptr;
    if (!(queue->wq_mutex = zthread_mutex_new()))
        failure = "Failed to create mutex\n";
    else if (!(queue->wq_inc = zthread_cond_new()))
        failure = "Failed to create inc cond var\n";
    else if (!(queue->wq_dec = zthread_cond_new()))
        failure = "Failed to create dec cond var\n";
    if (failure) {
        msgs_log(TVX_LOG_ERR, "%s", failure);
        destroy_queue(queue);
        return nullptr;
    }
    return queue;
}

int zworkq_add(zworkq_s* queue, void* item)
{
    AC_ASSERT(queue != nullptr);
    QueueLock lock(queue);
    try {
        queue->wq_queue.push_back(item);
    } catch (const std::bad_alloc&) {
        msgs_log_no_memory("zworkq queue array");
        return 3;
    }
    // While quitting the item only waits for the done function at deletion.
    if (!queue->wq_quit) provide_worker(queue);
    return 0;
}

unsigned long zworkq_length(zworkq_s* queue)
{
    AC_ASSERT(queue != nullptr);
    QueueLock lock(queue);
    return queue->wq_queue.size();
}

int zworkq_available(zworkq_s* queue)
{
    AC_ASSERT(queue != nullptr);
    QueueLock lock(queue);
    return int(queue->wq_max_parallelism) - int(queue->wq_processing);
}

int zworkq_set_max_parallelism(zworkq_s* queue, unsigned n)
{
    AC_ASSERT(queue != nullptr);
    QueueLock lock(queue);
    queue->wq_max_parallelism = n;
    // Lowering needs nothing here: surplus workers leave at their next check.
    if (queue->wq_quit || n <= queue->wq_threads) return 0;
    const size_t wanted = std::min<size_t>(queue->wq_queue.size(), n - queue->wq_threads);
    for (size_t i = 0; i < wanted; ++i) {
        if (!start_worker(queue)) break;
    }
    return 0;
}

int zworkq_wait_for_empty(zworkq_s* queue, long milliseconds)
{
    return wait_on_dec(queue, milliseconds,
                       [queue] { return queue->wq_queue.empty() && queue->wq_processing == 0; });
}

int zworkq_wait_until_not_full(zworkq_s* queue, long milliseconds)
{
    return wait_on_dec(queue, milliseconds, [queue] {
        return queue->wq_queue.size() + queue->wq_processing < queue->wq_max_parallelism;
    });
}

void zworkq_delete(zworkq_s* queue)
{
    shut_down(queue, nullptr);
}

void zworkq_delete_fast(zworkq_s* queue, zworkq_fn abort)
{
    shut_down(queue, abort);
}
