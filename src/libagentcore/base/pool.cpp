// Memory pools: each pool is a list of cleanup registrations.  Allocations
// are plain heap blocks whose free is registered; deleting the pool runs the
// registrations first in, first run.
#include "base/pool.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "base/array.h"
#include "base/hash.h"
#include "base/stab.h"
#include "runtime/msgs.h"
#include "runtime/testpoint.h"

namespace {

struct cleanup_rec {
    const char* file;  // constant string of the registering site, not copied
    int line;
    void* data;
    pool_cleanup_fn routine;
};

}  // namespace

struct pool_s {
    std::mutex lock;
    std::list<cleanup_rec> cleanups;
    // Set while pool_delete walks the list: pool_release and pool_free then
    // run from inside a cleanup on the deleting thread, which holds the lock.
    std::atomic<bool> deleting{false};
    std::thread::id deleting_thread;
    bool global = false;
};

namespace {

// Retry configuration of the untracked (default) pool.
struct default_pool_config_s {
    int pdc_retry = 0;
    int pdc_sleep_inited = 0;
    int pdc_sleep_ms = 0;
};
default_pool_config_s default_pool_config;

// The global pool lives for the whole process and is never destroyed, so
// code that runs after the exit handler (other atexit handlers, static
// destructors) still finds a working, if empty, pool.
union global_pool_holder {
    pool_s pool;
    global_pool_holder() : pool() { pool.global = true; }
    ~global_pool_holder() {}
};

void pool_shutdown(void)
{
    pool_delete(nullptr);
}

pool_s* global_pool()
{
    static global_pool_holder* holder = [] {
        static global_pool_holder storage;
        if (std::atexit(pool_shutdown) != 0)
            msgs_log(7, "Failed to register pool_shutdown() with atexit().\n");
        return &storage;
    }();
    return &holder->pool;
}

pool_s* resolve(pool_t* pool)
{
    return pool ? pool : global_pool();
}

// Every allocation result passes the "mem"/"alloc" test point, which can
// turn it into a failure; any value other than the real block counts as
// one, since a replacement could never be a usable block.
bool alloc_hook_passes(void* block, const char* file, int line)
{
    return testpoint_hitp(block, "mem", "alloc", file, line) == block;
}

bool should_retry(pool_t* pool)
{
    return pool == nullptr && default_pool_config.pdc_retry != 0;
}

void retry_pause()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(default_pool_config.pdc_sleep_ms));
}

// A zero-byte request still gets a distinct block, so null always means
// failure and a registered block is never freed twice by realloc(p, 0).
size_t nonzero(size_t size)
{
    return size ? size : 1;
}

void* heap_alloc(pool_t* pool, size_t size, const char* file, int line)
{
    const bool retry = should_retry(pool);
    for (;;) {
        void* block = std::malloc(nonzero(size));
        if (block && alloc_hook_passes(block, file, line)) return block;
        std::free(block);
        if (!retry) return nullptr;
        retry_pause();
    }
}

void* heap_realloc(pool_t* pool, void* block, size_t size, const char* file, int line)
{
    const bool retry = should_retry(pool);
    for (;;) {
        // The test point is asked before the heap is touched: a simulated
        // failure must leave the old block exactly as it was.
        if (alloc_hook_passes(block, file, line)) {
            void* moved = std::realloc(block, nonzero(size));
            if (moved) return moved;
        }
        if (!retry) return nullptr;
        retry_pause();
    }
}

void register_block(pool_t* pool, void* block, const char* file, int line)
{
    if (pool && block) pool_add_cleanup_real(pool, std::free, block, file, line);
}

bool is_deleting_thread(const pool_s* p)
{
    return p->deleting.load() && p->deleting_thread == std::this_thread::get_id();
}

int release_locked(pool_s* p, uintptr_t address)
{
    for (auto it = p->cleanups.begin(); it != p->cleanups.end(); ++it) {
        if (reinterpret_cast<uintptr_t>(it->data) == address) {
            p->cleanups.erase(it);
            return 1;
        }
    }
    return 0;
}

// Registrations are matched by address only: the block may already be gone.
int release_address(pool_t* pool, uintptr_t address)
{
    pool_s* p = resolve(pool);
    if (is_deleting_thread(p)) return release_locked(p, address);
    std::lock_guard guard(p->lock);
    return release_locked(p, address);
}

const char* dump_note(const cleanup_rec& rec, char* buffer, size_t size)
{
    if (rec.routine == pool_cleanup_string) {
        const char* s = *static_cast<char**>(rec.data);
        std::snprintf(buffer, size, " (string: %s)", s ? s : "(null)");
    } else if (rec.routine == pool_cleanup_stab) {
        return " (stab)";
    } else if (rec.routine == pool_cleanup_array) {
        return " (array)";
    } else if (rec.routine == pool_cleanup_hash) {
        return " (hash)";
    } else if (rec.routine == pool_cleanup_file) {
        const char* path = static_cast<const char*>(rec.data);
        std::snprintf(buffer, size, " (file: %s)", path ? path : "(null)");
    } else {
        std::snprintf(buffer, size, " (cleanup routine: %p)", reinterpret_cast<void*>(rec.routine));
    }
    return buffer;
}

}  // namespace

pool_t* pool_new(void)
{
    global_pool();
    try {
        return std::make_unique<pool_s>().release();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void pool_delete(pool_t* pool)
{
    pool_s* p = resolve(pool);
    {
        std::lock_guard guard(p->lock);
        p->deleting_thread = std::this_thread::get_id();
        p->deleting = true;
        // Each record leaves the list before its routine runs, so a routine
        // that releases other blocks of this pool edits the list safely.
        while (!p->cleanups.empty()) {
            cleanup_rec rec = p->cleanups.front();
            p->cleanups.pop_front();
            rec.routine(rec.data);
        }
        p->deleting = false;
    }
    if (!p->global) std::unique_ptr<pool_s> owned(p);
}

pool_t* pool_default(void)
{
    return nullptr;
}

void pool_default_free(void* block)
{
    pool_free(pool_default(), block);
}

void pool_default_config_sleep(int retry, int milliseconds)
{
    AC_ASSERT(!default_pool_config.pdc_sleep_inited);
    default_pool_config.pdc_sleep_inited = 1;
    default_pool_config.pdc_retry = retry;
    default_pool_config.pdc_sleep_ms = milliseconds;
}

void* pool_alloc(pool_t* pool, size_t size, const char* file, int line)
{
    void* block = heap_alloc(pool, size, file, line);
    register_block(pool, block, file, line);
    return block;
}

void* pool_zalloc(pool_t* pool, size_t size, const char* file, int line)
{
    void* block = pool_alloc(pool, size, file, line);
    if (block) std::memset(block, 0, size);
    return block;
}

void* pool_realloc(pool_t* pool, void* block, size_t size, const char* file, int line)
{
    if (!block) return pool_alloc(pool, size, file, line);
    // Only the old address is needed afterwards, to find its registration.
    const uintptr_t old_address = reinterpret_cast<uintptr_t>(block);
    void* moved = heap_realloc(pool, block, size, file, line);
    if (moved && reinterpret_cast<uintptr_t>(moved) != old_address && pool) {
        release_address(pool, old_address);
        register_block(pool, moved, file, line);
    }
    return moved;
}

char* pstrdup(pool_t* pool, const char* string, const char* file, int line)
{
    AC_ASSERT(string != nullptr);
    return pstrndup(pool, string, std::strlen(string), file, line);
}

char* pstrndup(pool_t* pool, const char* string, size_t length, const char* file, int line)
{
    AC_ASSERT(string != nullptr);
    char* copy = static_cast<char*>(pool_alloc(pool, length + 1, file, line));
    if (!copy) return nullptr;
    std::memcpy(copy, string, length);
    copy[length] = '\0';
    return copy;
}

void pool_add_cleanup_real(pool_t* pool, pool_cleanup_fn routine, void* data, const char* file,
                           int line)
{
    pool_s* p = resolve(pool);
    // A cleanup that registers on its own pool would wait for ever on the lock.
    AC_ASSERT(!is_deleting_thread(p));
    try {
        std::lock_guard guard(p->lock);
        p->cleanups.push_back(cleanup_rec{file, line, data, routine});
    } catch (const std::bad_alloc&) {
        // No record, no registration: the block simply stays untracked.
    }
}

void pool_remove_cleanup(pool_t* pool, pool_cleanup_fn routine, void* data)
{
    pool_s* p = resolve(pool);
    AC_ASSERT(!is_deleting_thread(p));
    std::lock_guard guard(p->lock);
    p->cleanups.remove_if(
        [&](const cleanup_rec& rec) { return rec.routine == routine && rec.data == data; });
}

int pool_release(pool_t* pool, void* block)
{
    return release_address(pool, reinterpret_cast<uintptr_t>(block));
}

void pool_free(pool_t* pool, void* block)
{
    if (!block) return;
    pool_release(pool, block);
    std::free(block);
}

int pool_size(pool_t* pool)
{
    pool_s* p = resolve(pool);
    std::lock_guard guard(p->lock);
    return static_cast<int>(p->cleanups.size());
}

void pool_dump(pool_t* pool)
{
    pool_s* p = resolve(pool);
    std::lock_guard guard(p->lock);
    std::printf("Pool %p:%s\n", static_cast<void*>(p), p->global ? " (global pool)" : "");
    char note[1100];
    for (const cleanup_rec& rec : p->cleanups) {
        std::printf("  %p\t%-*s %d%s\n", rec.data, 15, rec.file ? rec.file : "", rec.line,
                    dump_note(rec, note, sizeof note));
    }
    std::fflush(stdout);
}

void pool_cleanup_string(void* string_address)
{
    char** slot = static_cast<char**>(string_address);
    if (slot && *slot) {
        std::free(*slot);
        *slot = nullptr;
    }
}

namespace {

// Deletes the object a registered variable points to and clears the
// variable, so an object deleted earlier by hand is not deleted twice.
template <typename T>
void delete_through(void* address, void (*destroy)(T*))
{
    T** slot = static_cast<T**>(address);
    if (slot && *slot) {
        destroy(*slot);
        *slot = nullptr;
    }
}

}  // namespace

void pool_cleanup_stab(void* stab_address)
{
    delete_through<stab_t>(stab_address, stab_delete);
}

void pool_cleanup_array(void* array_address)
{
    delete_through<array_t>(array_address, array_delete);
}

void pool_cleanup_hash(void* hash_address)
{
    delete_through<hash_t>(hash_address, hash_delete);
}

void pool_cleanup_file(void* path)
{
    const char* p = static_cast<const char*>(path);
    if (p && *p) unlink(p);
}

void pool_cleanup_file_and_name(void* path)
{
    pool_cleanup_file(path);
    std::free(path);
}
