// The threading layer: once-controls, owner-checked mutexes, condition
// variables with counted wake-ups, thread-local keys cleaned up when our
// threads end, joinable threads with exit codes, and named semaphores shared
// between processes.
#include "runtime/zthread.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/pool.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"

struct zthread_mutex_s {
    std::mutex zm_lock;
    // The owner's thread id, 0 when free.  Only the owner writes its own id,
    // so a non-owner reading it can never mistake itself for the owner.
    std::atomic<unsigned long> zm_owner{0};
};

struct zthread_rmutex_s {
    std::recursive_mutex zr_lock;
    std::atomic<unsigned long> zr_owner{0};
    unsigned zr_depth = 0;  // touched by the owner only
};

struct zthread_cond_s {
    std::mutex zc_lock;                  // guards every count below
    std::condition_variable zc_wake;     // waiters sleep here
    std::condition_variable zc_drained;  // broadcasters sleep here
    uint64_t zc_generation = 0;          // bumped by each broadcast
    uint64_t zc_drained_generation = 0;  // broadcasts whose waiters all woke
    unsigned zc_waiters = 0;             // threads inside a wait
    unsigned zc_wakeups = 0;             // signals granted but not yet taken
    unsigned zc_broadcast_left = 0;      // broadcast-woken waiters still inside
};

struct zthread_local_s {
    pthread_key_t zl_key;
    zthread_local_destructor zl_destructor;
};

namespace {

// What a thread leaves behind for whoever waits for it.
struct ThreadState {
    zthread_fn ts_func = nullptr;
    void* ts_arg = nullptr;
    // The running thread's own reference, handed over at its start so the
    // state outlives a record that was detached before the thread ran.
    std::shared_ptr<ThreadState> ts_keep_alive;
    std::mutex ts_lock;
    std::condition_variable ts_ended_cv;
    bool ts_ended = false;
    int ts_exit_code = 0;

    void finish(int exit_code)
    {
        std::lock_guard lock(ts_lock);
        if (ts_ended) return;
        ts_exit_code = exit_code;
        ts_ended = true;
        ts_ended_cv.notify_all();
    }

    int wait_for_end()
    {
        std::unique_lock lock(ts_lock);
        ts_ended_cv.wait(lock, [this] { return ts_ended; });
        return ts_exit_code;
    }
};

}  // namespace

struct zthread_s {
    pthread_t zt_handle;
    std::shared_ptr<ThreadState> zt_state;
    // False for the second handle made by zthread_self: such a record may
    // wait for its thread but never joins or detaches the thread itself.
    bool zt_own;
};

struct zthread_sem_s {
    sem_t* zs_handle;
    char* zs_name;
    int zs_created;
};

namespace {

// ---- records in pool memory -------------------------------------------

template <class T>
T* construct_record(const char* label, const char* file, int line)
{
    void* block = pool_alloc(nullptr, sizeof(T), file, line);
    if (!block) {
        msgs_log_no_memory(label);
        return nullptr;
    }
    return new (block) T();
}

template <class T>
void destroy_record(T* record)
{
    if (!record) return;
    record->~T();
    pool_free(nullptr, record);
}

// ---- thread ids -------------------------------------------------------

// gettid() is a system call; mutexes record their owner on every lock.
thread_local unsigned long t_thread_id = 0;

unsigned long current_thread_id()
{
    if (t_thread_id == 0) t_thread_id = static_cast<unsigned long>(gettid());
    return t_thread_id;
}

// The child of fork() runs on a thread with a new id.
void forget_thread_id_after_fork()
{
    t_thread_id = 0;
}
const bool atfork_registered = [] {
    return pthread_atfork(nullptr, nullptr, forget_thread_id_after_fork) == 0;
}();

// ---- library initialisation and the key registry ----------------------

// Every thread-local key, so a thread ending can clear its values.  The lock
// is recursive because key destructors may create, set or delete keys.
struct KeyRegistry {
    std::recursive_mutex kr_lock;
    std::vector<zthread_local_s*> kr_keys;
};

// Never destroyed: detached threads may still end after exit() has begun.
alignas(KeyRegistry) unsigned char registry_storage[sizeof(KeyRegistry)];
KeyRegistry* key_registry = nullptr;
bool init_succeeded = false;
zthread_once_t init_once = ZTHREAD_ONCE_INIT;

void zthread_atexit()
{
    // The keys belong to their creators; the registry only forgets them.
    std::lock_guard lock(key_registry->kr_lock);
    key_registry->kr_keys.clear();
}

void zthread_init()
{
    key_registry = new (registry_storage) KeyRegistry();
    if (std::atexit(zthread_atexit) != 0) {
        msgs_log(TVX_LOG_ERR, "Failed to register zthread_atexit() with atexit()\n");
        return;
    }
    init_succeeded = true;
}

bool ensure_initialised()
{
    zthread_once(&init_once, zthread_init);
    if (!init_succeeded) {
        msgs_log(TVX_LOG_ERR, "zthread_init failed\n");
        return false;
    }
    return true;
}

// ---- helpers for the condition variable --------------------------------

// Mutex hand-over used while a thread waits on a condition.
void release_owned(zthread_mutex_s* mutex)
{
    mutex->zm_owner.store(0, std::memory_order_relaxed);
    mutex->zm_lock.unlock();
}

void reacquire(zthread_mutex_s* mutex)
{
    mutex->zm_lock.lock();
    mutex->zm_owner.store(current_thread_id(), std::memory_order_relaxed);
}

// Limits beyond a few decades are as good as none and would overflow the
// clock's arithmetic.
constexpr long kLongestWaitMs = 1000L * 60 * 60 * 24 * 365 * 30;

// ---- threads ------------------------------------------------------------

// The calling thread's shared state: set at start for our own threads, made
// on demand for others so that zthread_self works everywhere.
struct SelfState {
    std::shared_ptr<ThreadState> ss_state;
    ~SelfState()
    {
        if (ss_state) ss_state->finish(0);
    }
};
thread_local SelfState t_self;

void run_local_destructors()
{
    if (!key_registry) return;
    std::lock_guard lock(key_registry->kr_lock);
    // A destructor may set values again; repeat until a pass finds none.
    for (bool found = true; found;) {
        found = false;
        // Indexed because a destructor may add or delete keys.
        for (size_t i = 0; i < key_registry->kr_keys.size(); ++i) {
            zthread_local_s* key = key_registry->kr_keys[i];
            void* value = pthread_getspecific(key->zl_key);
            if (!value) continue;
            found = true;
            zthread_local_destructor destructor = key->zl_destructor;
            pthread_setspecific(key->zl_key, nullptr);
            if (destructor) destructor(value);
        }
    }
}

void* thread_main(void* arg)
{
    std::shared_ptr<ThreadState> state = std::move(static_cast<ThreadState*>(arg)->ts_keep_alive);
    t_self.ss_state = state;
    const int exit_code = state->ts_func(state->ts_arg);
    run_local_destructors();
    state->finish(exit_code);
    return nullptr;
}

}  // namespace

// ---- once -----------------------------------------------------------------

int zthread_once(zthread_once_t* once, zthread_once_fn func)
{
    AC_ASSERT(once != nullptr);
    AC_ASSERT(func != nullptr);
    if (__atomic_load_n(&once->zo_done, __ATOMIC_ACQUIRE)) return 0;
    if (__atomic_fetch_add(&once->zo_counter, 1, __ATOMIC_ACQ_REL) == 0) {
        func();
        __atomic_store_n(&once->zo_done, 1, __ATOMIC_RELEASE);
        return 0;
    }
    while (!__atomic_load_n(&once->zo_done, __ATOMIC_ACQUIRE)) sched_yield();
    return 0;
}

unsigned long zthread_id(void)
{
    return current_thread_id();
}

// ---- non-recursive mutex --------------------------------------------------

zthread_mutex_s* zthread_mutex_new(void)
{
    if (!ensure_initialised()) return nullptr;
    return construct_record<zthread_mutex_s>("zthread_mutex_s", AC_HERE);
}

void zthread_mutex_delete(zthread_mutex_s* mutex)
{
    if (!mutex) return;
    // Deleting a mutex one still holds is common at teardown; let it go first.
    if (mutex->zm_owner.load(std::memory_order_relaxed) == current_thread_id())
        release_owned(mutex);
    destroy_record(mutex);
}

int zthread_mutex_lock(zthread_mutex_s* mutex)
{
    AC_ASSERT(mutex != nullptr);
    try {
        mutex->zm_lock.lock();
    } catch (const std::system_error& error) {
        msgs_log(TVX_LOG_ERR, "failed to lock mutex (%d)", error.code().value());
        return 1;
    }
    mutex->zm_owner.store(current_thread_id(), std::memory_order_relaxed);
    return 0;
}

int zthread_mutex_trylock(zthread_mutex_s* mutex)
{
    AC_ASSERT(mutex != nullptr);
    const unsigned long self = current_thread_id();
    // Not recursive: the owner asking again is simply refused.
    if (mutex->zm_owner.load(std::memory_order_relaxed) == self) return 1;
    if (!mutex->zm_lock.try_lock()) return 1;
    mutex->zm_owner.store(self, std::memory_order_relaxed);
    return 0;
}

int zthread_mutex_unlock(zthread_mutex_s* mutex)
{
    AC_ASSERT(mutex != nullptr);
    if (mutex->zm_owner.load(std::memory_order_relaxed) != current_thread_id()) return 1;
    release_owned(mutex);
    return 0;
}

// ---- recursive mutex --------------------------------------------------------

zthread_rmutex_s* zthread_rmutex_new(void)
{
    if (!ensure_initialised()) return nullptr;
    return construct_record<zthread_rmutex_s>("zthread_rmutex_s", AC_HERE);
}

void zthread_rmutex_delete(zthread_rmutex_s* mutex)
{
    if (!mutex) return;
    if (mutex->zr_owner.load(std::memory_order_relaxed) == current_thread_id()) {
        while (mutex->zr_depth > 0) zthread_rmutex_unlock(mutex);
    }
    destroy_record(mutex);
}

int zthread_rmutex_lock(zthread_rmutex_s* mutex)
{
    AC_ASSERT(mutex != nullptr);
    try {
        mutex->zr_lock.lock();
    } catch (const std::system_error& error) {
        msgs_log(TVX_LOG_ERR, "failed to lock mutex (%d)", error.code().value());
        return 1;
    }
    mutex->zr_owner.store(current_thread_id(), std::memory_order_relaxed);
    ++mutex->zr_depth;
    return 0;
}

int zthread_rmutex_trylock(zthread_rmutex_s* mutex)
{
    AC_ASSERT(mutex != nullptr);
    if (!mutex->zr_lock.try_lock()) return 1;
    mutex->zr_owner.store(current_thread_id(), std::memory_order_relaxed);
    ++mutex->zr_depth;
    return 0;
}

int zthread_rmutex_unlock(zthread_rmutex_s* mutex)
{
    AC_ASSERT(mutex != nullptr);
    // Releasing a lock held by another thread would corrupt it: refuse.
    if (mutex->zr_owner.load(std::memory_order_relaxed) != current_thread_id()) return 1;
    if (--mutex->zr_depth == 0) mutex->zr_owner.store(0, std::memory_order_relaxed);
    mutex->zr_lock.unlock();
    return 0;
}

// ---- condition variables ----------------------------------------------------

zthread_cond_s* zthread_cond_new(void)
{
    return construct_record<zthread_cond_s>("zthread_cond_s", AC_HERE);
}

void zthread_cond_delete(zthread_cond_s* cond)
{
    destroy_record(cond);
}

int zthread_cond_wait(zthread_cond_s* cond, zthread_mutex_s* mutex)
{
    return zthread_cond_timedwait(cond, mutex, -1);
}

int zthread_cond_timedwait(zthread_cond_s* cond, zthread_mutex_s* mutex, long milliseconds)
{
    AC_ASSERT(cond != nullptr);
    AC_ASSERT(mutex != nullptr);
    if (mutex->zm_owner.load(std::memory_order_relaxed) != current_thread_id()) return 1;

    // Negative limits wait for ever, as do limits too large to matter.
    const bool unlimited = milliseconds < 0 || milliseconds > kLongestWaitMs;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(unlimited ? 0 : milliseconds);
    bool woken = true;
    {
        std::unique_lock lock(cond->zc_lock);
        const uint64_t generation = cond->zc_generation;
        ++cond->zc_waiters;
        // Counted as a waiter before the mutex goes, so no signal is missed.
        release_owned(mutex);
        auto ready = [&] { return cond->zc_generation != generation || cond->zc_wakeups > 0; };
        if (unlimited)
            cond->zc_wake.wait(lock, ready);
        else
            woken = cond->zc_wake.wait_until(lock, deadline, ready);
        --cond->zc_waiters;
        if (cond->zc_generation != generation) {
            // Woken by a broadcast: the last one out releases the broadcaster.
            if (--cond->zc_broadcast_left == 0) {
                cond->zc_drained_generation = cond->zc_generation;
                cond->zc_drained.notify_all();
            }
        } else if (woken) {
            --cond->zc_wakeups;
        }
    }
    reacquire(mutex);
    return woken ? 0 : 2;
}

int zthread_cond_signal(zthread_cond_s* cond)
{
    AC_ASSERT(cond != nullptr);
    std::lock_guard lock(cond->zc_lock);
    // Only waiters not already promised a wake-up count; extra signals would
    // otherwise wake later waiters for nothing.
    const unsigned unwoken = cond->zc_waiters - cond->zc_broadcast_left;
    if (unwoken > cond->zc_wakeups) {
        ++cond->zc_wakeups;
        cond->zc_wake.notify_one();
    }
    return 0;
}

int zthread_cond_broadcast(zthread_cond_s* cond)
{
    AC_ASSERT(cond != nullptr);
    std::unique_lock lock(cond->zc_lock);
    if (cond->zc_waiters == 0) return 0;
    const uint64_t generation = ++cond->zc_generation;
    cond->zc_broadcast_left = cond->zc_waiters;
    cond->zc_wakeups = 0;  // every waiter is woken now
    cond->zc_wake.notify_all();
    cond->zc_drained.wait(lock, [&] { return cond->zc_drained_generation >= generation; });
    return 0;
}

// ---- thread-local keys ------------------------------------------------------

zthread_local_s* zthread_local_new(zthread_local_destructor destructor)
{
    if (!ensure_initialised()) return nullptr;
    zthread_local_s* key = construct_record<zthread_local_s>("zthread_local_s", AC_HERE);
    if (!key) return nullptr;
    // No system destructor: values are cleaned up by our own thread start,
    // in repeated passes.
    const int error = pthread_key_create(&key->zl_key, nullptr);
    if (error != 0) {
        msgs_log(TVX_LOG_ERR, "failed to allocate thread local storage (%d)", error);
        destroy_record(key);
        return nullptr;
    }
    key->zl_destructor = destructor;
    try {
        std::lock_guard lock(key_registry->kr_lock);
        key_registry->kr_keys.push_back(key);
    } catch (const std::bad_alloc&) {
        msgs_log_no_memory("thread local key registry");
        pthread_key_delete(key->zl_key);
        destroy_record(key);
        return nullptr;
    }
    return key;
}

void zthread_local_delete(zthread_local_s* key)
{
    if (!key) return;
    {
        std::lock_guard lock(key_registry->kr_lock);
        std::erase(key_registry->kr_keys, key);
    }
    pthread_key_delete(key->zl_key);
    destroy_record(key);
}

int zthread_local_set(zthread_local_s* key, void* value)
{
    AC_ASSERT(key != nullptr);
    return pthread_setspecific(key->zl_key, value) == 0 ? 0 : 1;
}

void* zthread_local_get(zthread_local_s* key)
{
    AC_ASSERT(key != nullptr);
    return pthread_getspecific(key->zl_key);
}

// ---- threads --------------------------------------------------------------

zthread_s* zthread_create(zthread_fn func, void* arg)
{
    AC_ASSERT(func != nullptr);
    if (!ensure_initialised()) return nullptr;
    zthread_s* thread = construct_record<zthread_s>("zthread_s", AC_HERE);
    if (!thread) return nullptr;
    try {
        thread->zt_state = std::make_shared<ThreadState>();
    } catch (const std::bad_alloc&) {
        msgs_log_no_memory("zthread state");
        destroy_record(thread);
        return nullptr;
    }
    ThreadState& state = *thread->zt_state;
    state.ts_func = func;
    state.ts_arg = arg;
    state.ts_keep_alive = thread->zt_state;
    thread->zt_own = true;
    const int error = pthread_create(&thread->zt_handle, nullptr, thread_main, &state);
    if (error != 0) {
        msgs_log(TVX_LOG_ERR, "failed to create thread (%d)", error);
        state.ts_keep_alive.reset();
        destroy_record(thread);
        return nullptr;
    }
    return thread;
}

int zthread_detach(zthread_s* thread)
{
    AC_ASSERT(thread != nullptr);
    int result = 0;
    if (thread->zt_own && pthread_detach(thread->zt_handle) != 0) result = 1;
    destroy_record(thread);
    return result;
}

int zthread_join(zthread_s* thread, int* exit_code)
{
    AC_ASSERT(thread != nullptr);
    // Waiting for oneself would never end.
    if (pthread_equal(thread->zt_handle, pthread_self())) return 1;
    if (thread->zt_own && pthread_join(thread->zt_handle, nullptr) != 0) return 1;
    const int code = thread->zt_state->wait_for_end();
    if (exit_code) *exit_code = code;
    destroy_record(thread);
    return 0;
}

zthread_s* zthread_self(void)
{
    if (!t_self.ss_state) {
        try {
            t_self.ss_state = std::make_shared<ThreadState>();
        } catch (const std::bad_alloc&) {
            msgs_log_no_memory("zthread state");
            return nullptr;
        }
    }
    zthread_s* thread = construct_record<zthread_s>("zthread_s", AC_HERE);
    if (!thread) return nullptr;
    thread->zt_handle = pthread_self();
    thread->zt_state = t_self.ss_state;
    thread->zt_own = false;
    return thread;
}

// ---- named semaphores --------------------------------------------------------

// System-wide names live in one flat namespace; ours carry a prefix.
static std::string semaphore_name(const char* name)
{
    return std::string("/tvx-") + name;
}

zthread_sem_s* zthread_sem_open(const char* name, unsigned initial_count)
{
    AC_ASSERT(name != nullptr);
    zthread_sem_s* sem =
        static_cast<zthread_sem_s*>(pool_zalloc(nullptr, sizeof(zthread_sem_s), AC_HERE));
    if (!sem) {
        msgs_log_no_memory("zthread_sem_s");
        return nullptr;
    }
    const std::string full_name = semaphore_name(name);
    sem->zs_name = pstrdup(nullptr, full_name.c_str(), AC_HERE);
    if (!sem->zs_name) {
        msgs_log_no_memory("semaphore name");
        pool_free(nullptr, sem);
        return nullptr;
    }
    // Open an existing one first; create it if there is none.  A creator
    // racing us turns EEXIST into a second chance to open.
    for (int attempt = 0; attempt < 2 && !sem->zs_handle; ++attempt) {
        sem_t* handle = sem_open(sem->zs_name, 0);
        if (handle != SEM_FAILED) {
            sem->zs_handle = handle;
            break;
        }
        if (errno != ENOENT) break;
        handle = sem_open(sem->zs_name, O_CREAT | O_EXCL, 0666, initial_count);
        if (handle != SEM_FAILED) {
            sem->zs_handle = handle;
            sem->zs_created = 1;
        } else if (errno != EEXIST) {
            break;
        }
    }
    if (!sem->zs_handle) {
        msgs_log(TVX_LOG_ERR, "failed to create semaphore (%u)", unsigned(errno));
        pool_free(nullptr, sem->zs_name);
        pool_free(nullptr, sem);
        return nullptr;
    }
    return sem;
}

int zthread_sem_wait(zthread_sem_s* sem)
{
    AC_ASSERT(sem != nullptr);
    while (sem_wait(sem->zs_handle) != 0) {
        if (errno != EINTR) return 1;
    }
    return 0;
}

int zthread_sem_post(zthread_sem_s* sem, unsigned n)
{
    AC_ASSERT(sem != nullptr);
    AC_ASSERT(n != 0);
    for (unsigned i = 0; i < n; ++i) {
        if (sem_post(sem->zs_handle) != 0) return 0;
    }
    return 1;
}

void zthread_sem_close(zthread_sem_s* sem)
{
    if (!sem) return;
    sem_close(sem->zs_handle);
    pool_free(nullptr, sem->zs_name);
    pool_free(nullptr, sem);
}

int zthread_sem_created(zthread_sem_s* sem)
{
    AC_ASSERT(sem != nullptr);
    return sem->zs_created;
}

int zthread_sem_unlink(const char* name)
{
    AC_ASSERT(name != nullptr);
    return sem_unlink(semaphore_name(name).c_str()) == 0 ? 0 : 1;
}
