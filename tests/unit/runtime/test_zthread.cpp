// The threading layer: once-controls, mutex ownership rules, condition
// variable wake-ups, thread-local clean-up at thread end, exit codes and
// named semaphores shared between processes.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/testpoint.h"
#include "runtime/zthread.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;

// Runs fn on a plain thread and returns its result.
template <class Fn>
auto on_other_thread(Fn fn)
{
    // The result is value-initialised, and the thread is joined before it is read, so the lambda's
    // write is complete when it is returned.
    decltype(fn()) result{};
    std::thread([&] { result = fn(); }).join();
    return result;
}

using tvx_test::FailingAllocations;

// ---- once ---------------------------------------------------------------

std::atomic<int> once_runs{0};
// This is set only after the 20 ms sleep, so a caller that sees it false after zthread_once
// returns was let go before the body had finished.
std::atomic<bool> once_finished{false};

void slow_once_body()
{
    ++once_runs;
    // The sleep keeps the body running while the other callers arrive.
    std::this_thread::sleep_for(20ms);
    once_finished = true;
}

TEST(Zthread, OnceRunsExactlyOnceAndLateCallersWaitForIt)
{
    once_runs = 0;
    once_finished = false;
    zthread_once_t once = ZTHREAD_ONCE_INIT;
    std::atomic<int> returned_early{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 6; ++i) {
        callers.emplace_back([&] {
            EXPECT_EQ(0, zthread_once(&once, slow_once_body));
            if (!once_finished) ++returned_early;
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(1, once_runs.load());
    EXPECT_EQ(0, returned_early.load());
    // A call after completion returns 0 without running the body again.
    EXPECT_EQ(0, zthread_once(&once, slow_once_body));
    EXPECT_EQ(1, once_runs.load());
}

// ---- mutexes ------------------------------------------------------------

TEST(Zthread, MutexUnlockByNonOwnerLeavesItLocked)
{
    zthread_mutex_s* mutex = zthread_mutex_new();
    ASSERT_NE(nullptr, mutex);
    ASSERT_EQ(0, zthread_mutex_lock(mutex));
    // A held plain mutex refuses trylock with 1, even for its owner.
    EXPECT_EQ(1, zthread_mutex_trylock(mutex)) << "not recursive";

    // An unlock from a thread that does not own the mutex fails, and the next line shows the lock
    // is still held.
    EXPECT_NE(0, on_other_thread([&] { return zthread_mutex_unlock(mutex); }));
    EXPECT_EQ(1, on_other_thread([&] { return zthread_mutex_trylock(mutex); })) << "still held";

    EXPECT_EQ(0, zthread_mutex_unlock(mutex));
    // The lambda returns 0 only if the other thread could both take and release the mutex, and -1
    // if its trylock failed.
    EXPECT_EQ(0, on_other_thread([&] {
                  return zthread_mutex_trylock(mutex) == 0 ? zthread_mutex_unlock(mutex) : -1;
              }));
    zthread_mutex_delete(mutex);
}

TEST(Zthread, MutexesExcludeEachOther)
{
    zthread_mutex_s* plain = zthread_mutex_new();
    zthread_rmutex_s* recursive = zthread_rmutex_new();
    ASSERT_NE(nullptr, plain);
    ASSERT_NE(nullptr, recursive);
    long plain_count = 0, recursive_count = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // Four threads doing 2000 rounds each give 8000. The counters are plain longs, so any
            // failure of exclusion would show as a lower total.
            for (int i = 0; i < 2000; ++i) {
                zthread_mutex_lock(plain);
                ++plain_count;
                zthread_mutex_unlock(plain);
                zthread_rmutex_lock(recursive);
                // The owner locks the recursive mutex twice and must unlock it twice.
                zthread_rmutex_lock(recursive);
                ++recursive_count;
                zthread_rmutex_unlock(recursive);
                zthread_rmutex_unlock(recursive);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(8000, plain_count);
    EXPECT_EQ(8000, recursive_count);
    zthread_rmutex_delete(recursive);
    zthread_mutex_delete(plain);
}

TEST(Zthread, RecursiveMutexCountsItsDepth)
{
    zthread_rmutex_s* mutex = zthread_rmutex_new();
    ASSERT_NE(nullptr, mutex);
    ASSERT_EQ(0, zthread_rmutex_lock(mutex));
    // A trylock by the owner succeeds and adds a second level.
    ASSERT_EQ(0, zthread_rmutex_trylock(mutex));
    auto other_try = [&] {
        return on_other_thread([&] {
            if (zthread_rmutex_trylock(mutex) != 0) return 1;
            zthread_rmutex_unlock(mutex);
            return 0;
        });
    };
    // The non-owner's unlock is refused and the depth stays at two.
    EXPECT_NE(0, on_other_thread([&] { return zthread_rmutex_unlock(mutex); }));
    EXPECT_EQ(0, zthread_rmutex_unlock(mutex));
    EXPECT_EQ(1, other_try()) << "one level still held";
    EXPECT_EQ(0, zthread_rmutex_unlock(mutex));
    EXPECT_EQ(0, other_try());
    // Unlocking at depth zero fails.
    EXPECT_NE(0, zthread_rmutex_unlock(mutex)) << "not held any more";
    zthread_rmutex_delete(mutex);
}

// ---- condition variables ------------------------------------------------

struct CondFixture {
    zthread_mutex_s* mutex = zthread_mutex_new();
    zthread_cond_s* cond = zthread_cond_new();
    int waiting = 0;  // guarded by mutex
    int woken = 0;    // guarded by mutex
    ~CondFixture()
    {
        zthread_cond_delete(cond);
        zthread_mutex_delete(mutex);
    }

    // Blocks until n threads are inside a wait (they count themselves under
    // the mutex and release it only by waiting).
    void await_waiters(int n)
    {
        // A waiter increments waiting under the mutex and releases it only inside timedwait.
        // Seeing waiting == n while holding the mutex therefore means all n threads are inside the
        // wait.
        for (;;) {
            zthread_mutex_lock(mutex);
            // This returns with the mutex held, so the caller must unlock it. A signal sent before
            // that reaches threads that are already waiting.
            if (waiting == n) return;  // with the mutex held
            zthread_mutex_unlock(mutex);
            std::this_thread::sleep_for(1ms);
        }
    }

    int wait_once(long milliseconds)
    {
        zthread_mutex_lock(mutex);
        ++waiting;
        // In these tests the wait returns 0 when woken, 1 when the caller does not hold the mutex
        // and 2 on time-out. Callers pass -1 where only a signal should end the wait.
        const int rc = zthread_cond_timedwait(cond, mutex, milliseconds);
        --waiting;
        // Every return is counted, time-outs included.
        ++woken;
        zthread_mutex_unlock(mutex);
        return rc;
    }
};

TEST(Zthread, CondTimedWaitResults)
{
    CondFixture f;
    // A caller that does not hold the mutex fails at once.
    const auto start = std::chrono::steady_clock::now();
    // No thread holds the mutex, so the call returns 1 at once.
    EXPECT_EQ(1, zthread_cond_timedwait(f.cond, f.mutex, 5000));
    zthread_mutex_lock(f.mutex);
    // The main thread holds the mutex, but the caller is another thread, so this also returns 1.
    EXPECT_EQ(1, on_other_thread([&] { return zthread_cond_timedwait(f.cond, f.mutex, 5000); }));
    // Both failing calls returned long before their 5000 ms limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    // A signal with nobody waiting is not kept for a later waiter.
    zthread_cond_signal(f.cond);
    // The signal found no waiter, so this wait runs its full 30 ms and returns 2.
    EXPECT_EQ(2, zthread_cond_timedwait(f.cond, f.mutex, 30));
    // The unlock succeeds, which shows that timedwait took the mutex back before returning 2.
    EXPECT_EQ(0, zthread_mutex_unlock(f.mutex)) << "held again after the time-out";
}

TEST(Zthread, CondSignalWakesOneWaiterAndLeavesNoSpareWakeUp)
{
    CondFixture f;
    std::vector<std::thread> waiters;
    std::atomic<int> zeros{0};
    for (int i = 0; i < 3; ++i) waiters.emplace_back([&] { zeros += f.wait_once(-1) == 0; });
    f.await_waiters(3);
    // Signalled twice before anyone ran: still only two threads wake.
    zthread_cond_signal(f.cond);
    zthread_cond_signal(f.cond);
    // The mutex is released briefly so that woken threads can take it back and count themselves.
    // woken is read only while the mutex is held.
    while (f.woken < 2) {
        zthread_mutex_unlock(f.mutex);
        std::this_thread::sleep_for(1ms);
        zthread_mutex_lock(f.mutex);
    }
    zthread_mutex_unlock(f.mutex);
    // The extra 30 ms gives any spare wake-up time to show up before the counts are checked.
    std::this_thread::sleep_for(30ms);
    zthread_mutex_lock(f.mutex);
    EXPECT_EQ(2, f.woken);
    EXPECT_EQ(1, f.waiting);
    // The third waiter needs one more signal before it can end and be joined.
    zthread_cond_signal(f.cond);
    zthread_mutex_unlock(f.mutex);
    for (auto& t : waiters) t.join();
    EXPECT_EQ(3, zeros.load());

    // One waiter, two signals: the second must not wake the next waiter.
    std::thread one([&] { f.wait_once(-1); });
    f.await_waiters(1);
    zthread_cond_signal(f.cond);
    zthread_cond_signal(f.cond);
    zthread_mutex_unlock(f.mutex);
    one.join();
    // The second signal had no waiter left and was not kept, so this new wait times out with 2.
    EXPECT_EQ(2, f.wait_once(30));
}

TEST(Zthread, CondBroadcastWakesEveryWaiterWhileTheMutexIsHeld)
{
    CondFixture f;
    std::vector<std::thread> waiters;
    std::atomic<int> zeros{0};
    for (int i = 0; i < 4; ++i) waiters.emplace_back([&] { zeros += f.wait_once(10000) == 0; });
    f.await_waiters(4);
    // Returns although no waiter can have the mutex back yet.
    EXPECT_EQ(0, zthread_cond_broadcast(f.cond));
    EXPECT_EQ(0, f.woken);
    zthread_mutex_unlock(f.mutex);
    for (auto& t : waiters) t.join();
    EXPECT_EQ(4, zeros.load());
    EXPECT_EQ(4, f.woken);
    // The broadcast is spent: a new waiter times out.
    EXPECT_EQ(2, f.wait_once(30));
    // A broadcast with nobody waiting still returns 0.
    EXPECT_EQ(0, zthread_cond_broadcast(f.cond)) << "nobody waiting";
}

// ---- threads and thread-local keys --------------------------------------

struct LocalKeys {
    zthread_local_s* first = nullptr;
    zthread_local_s* second = nullptr;
    std::vector<std::string> destroyed;  // written only by the ending thread
};
// This is global because the key destructors receive only the stored value. It points at the
// test's local struct only while that test runs.
LocalKeys* keys_under_test = nullptr;

// The first key's destructor sets a value for the second key, which the
// clean-up must then find in a further pass.
void destroy_first(void* value)
{
    keys_under_test->destroyed.push_back(static_cast<const char*>(value));
    // The value is set while the thread is being cleaned up, so destroying it needs a further
    // pass.
    zthread_local_set(keys_under_test->second, const_cast<char*>("from-destructor"));
}

void destroy_second(void* value)
{
    keys_under_test->destroyed.push_back(static_cast<const char*>(value));
}

int set_locals(void*)
{
    zthread_local_set(keys_under_test->first, const_cast<char*>("first"));
    // The thread returns 7 only if zthread_local_get on the same thread sees the value just set.
    return zthread_local_get(keys_under_test->first) ? 7 : -1;
}

TEST(Zthread, ThreadEndRunsKeyDestructorsUntilNoValueIsLeft)
{
    LocalKeys keys;
    keys.first = zthread_local_new(destroy_first);
    keys.second = zthread_local_new(destroy_second);
    ASSERT_NE(nullptr, keys.first);
    ASSERT_NE(nullptr, keys.second);
    keys_under_test = &keys;

    // The main thread's own value for the key must survive the other thread's clean-up, as checked
    // below.
    zthread_local_set(keys.first, const_cast<char*>("main's own"));
    zthread_s* thread = zthread_create(set_locals, nullptr);
    ASSERT_NE(nullptr, thread);
    int exit_code = 0;
    ASSERT_EQ(0, zthread_join(thread, &exit_code));
    EXPECT_EQ(7, exit_code);
    // The first key's destructor runs, then the second key's destructor with the value that the
    // first one set.
    EXPECT_EQ((std::vector<std::string>{"first", "from-destructor"}), keys.destroyed);
    EXPECT_STREQ("main's own", static_cast<const char*>(zthread_local_get(keys.first)));

    // The main thread's value is cleared before the keys are deleted.
    zthread_local_set(keys.first, nullptr);
    zthread_local_delete(keys.second);
    zthread_local_delete(keys.first);
    keys_under_test = nullptr;
}

int return_argument(void* arg)
{
    // The thread argument carries the exit code as an integer packed into the pointer.
    return static_cast<int>(reinterpret_cast<intptr_t>(arg));
}

std::atomic<bool> detached_ran{false};
int mark_detached_ran(void*)
{
    detached_ran = true;
    return 0;
}

TEST(Zthread, JoinReturnsTheExitCodeAndDetachLetsTheThreadRun)
{
    for (int code : {0, 1, 255, -3}) {
        zthread_s* thread =
            zthread_create(return_argument, reinterpret_cast<void*>(intptr_t(code)));
        ASSERT_NE(nullptr, thread);
        // The 12345 start value shows that join really wrote the code.
        int exit_code = 12345;
        ASSERT_EQ(0, zthread_join(thread, &exit_code));
        EXPECT_EQ(code, exit_code);
    }
    zthread_s* quiet = zthread_create(return_argument, nullptr);
    ASSERT_NE(nullptr, quiet);
    // Join accepts a null pointer for the exit code.
    EXPECT_EQ(0, zthread_join(quiet, nullptr));

    detached_ran = false;
    zthread_s* detached = zthread_create(mark_detached_ran, nullptr);
    ASSERT_NE(nullptr, detached);
    EXPECT_EQ(0, zthread_detach(detached));
    // A detached thread cannot be joined, so its run is detected by polling for up to 5 s.
    for (int i = 0; i < 5000 && !detached_ran; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(detached_ran);
}

// A thread hands out a record of itself, then ends with its own code.
struct SelfHandOff {
    std::atomic<zthread_s*> self{nullptr};
    std::atomic<bool> may_end{false};
    std::atomic<int> join_self_result{-1};
};

int publish_self(void* arg)
{
    auto* hand_off = static_cast<SelfHandOff*>(arg);
    zthread_s* self = zthread_self();
    // A second zthread_self call gives a second record for the same thread.
    zthread_s* second = zthread_self();
    // Per the check in the test, a thread joining itself gets 1 back instead of waiting forever.
    hand_off->join_self_result = zthread_join(second, nullptr);  // would never end
    zthread_detach(second);
    hand_off->self = self;
    while (!hand_off->may_end) std::this_thread::sleep_for(1ms);
    return 42;
}

TEST(Zthread, SelfRecordWaitsForItsThreadWithoutOwningIt)
{
    SelfHandOff hand_off;
    zthread_s* thread = zthread_create(publish_self, &hand_off);
    ASSERT_NE(nullptr, thread);
    while (!hand_off.self) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(1, hand_off.join_self_result.load());
    hand_off.may_end = true;
    int from_self = 0, from_creator = 0;
    // The self record and the creator's record both wait for the thread and both get 42.
    EXPECT_EQ(0, zthread_join(hand_off.self, &from_self));
    EXPECT_EQ(0, zthread_join(thread, &from_creator));
    EXPECT_EQ(42, from_self);
    EXPECT_EQ(42, from_creator);
    EXPECT_NE(0u, zthread_id());
    // Thread ids are nonzero and differ between threads.
    EXPECT_NE(zthread_id(), on_other_thread([] { return zthread_id(); }));
}

// ---- named semaphores -----------------------------------------------------

std::string unique_semaphore_name(const char* what)
{
    // The pid in the name keeps concurrent test processes from sharing a semaphore.
    return "unit-" + std::to_string(getpid()) + "-" + what;
}

TEST(Zthread, NamedSemaphoreIsSharedByName)
{
    const std::string name = unique_semaphore_name("shared");
    zthread_sem_s* created = zthread_sem_open(name.c_str(), 1);
    ASSERT_NE(nullptr, created);
    EXPECT_EQ(1, zthread_sem_created(created));
    // The name already exists, so the count of 99 is ignored.
    zthread_sem_s* opened = zthread_sem_open(name.c_str(), 99);
    ASSERT_NE(nullptr, opened);
    EXPECT_EQ(0, zthread_sem_created(opened)) << "existing semaphore keeps its count";

    EXPECT_EQ(0, zthread_sem_wait(opened));
    // A successful post returns nonzero, as the child's check also shows. This post adds 2, and
    // the two waits below take the count back to 0.
    EXPECT_NE(0, zthread_sem_post(created, 2));
    EXPECT_EQ(0, zthread_sem_wait(opened));
    EXPECT_EQ(0, zthread_sem_wait(created));

    // Another process posts through the same name.
    const pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        zthread_sem_s* in_child = zthread_sem_open(name.c_str(), 0);
        // The child exits 0 only if it opened the existing semaphore and its post succeeded. _exit
        // skips the exit handlers and static destructors inherited from the parent.
        _exit(in_child && !zthread_sem_created(in_child) && zthread_sem_post(in_child, 1) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The count was 0 before the fork, so this wait can succeed only on the child's post.
    EXPECT_EQ(0, zthread_sem_wait(created));

    zthread_sem_close(opened);
    zthread_sem_close(created);
    EXPECT_EQ(0, zthread_sem_unlink(name.c_str()));
    // The name is gone after the first unlink, so a second unlink fails.
    EXPECT_NE(0, zthread_sem_unlink(name.c_str()));
}

TEST(Zthread, NamedSemaphoreRejectsUnusableNames)
{
    // A slash in the name is rejected, and so is a 300-character name.
    EXPECT_EQ(nullptr, zthread_sem_open("bad/name", 0));
    EXPECT_EQ(nullptr, zthread_sem_open(std::string(300, 'x').c_str(), 0));
    const std::string name = unique_semaphore_name("too-many");
    EXPECT_EQ(nullptr, zthread_sem_open(name.c_str(), 0x80000000u));
    // This clean-up's result is not checked.
    zthread_sem_unlink(name.c_str());
}

int never_runs(void*)
{
    return 0;
}

TEST(Zthread, CreationFailsCleanlyWhenMemoryRunsOut)
{
    // Allocations fail while this object lives, and every constructor below returns null.
    FailingAllocations failing;
    EXPECT_EQ(nullptr, zthread_mutex_new());
    EXPECT_EQ(nullptr, zthread_rmutex_new());
    EXPECT_EQ(nullptr, zthread_cond_new());
    EXPECT_EQ(nullptr, zthread_local_new(nullptr));
    EXPECT_EQ(nullptr, zthread_create(never_runs, nullptr));
    // Even zthread_self returns null when allocation fails.
    EXPECT_EQ(nullptr, zthread_self());
    EXPECT_EQ(nullptr, zthread_sem_open(unique_semaphore_name("no-memory").c_str(), 0));
}

}  // namespace
