/*
 * Exercises a pool that records cleanup registrations and runs them when it is deleted, together
 * with the allocation macros that register their blocks on it. pool_size counts the live
 * registrations. The file-scope recorders g_order and g_runs show which cleanups ran and in what
 * order. capture_dump reads what pool_dump prints to stdout. The recorders keep their values from
 * one test to the next, so each test that relies on one resets it before registering cleanups.
 */
#include "base/pool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/array.h"
#include "base/hash.h"
#include "base/stab.h"
#include "support.h"

namespace {

// Appended to by record_1, record_2 and record_3 in the order they are called; tests clear it
// before the pool_delete whose order they check.
std::vector<int> g_order;
void record_1(void*)
{
    g_order.push_back(1);
}
void record_2(void*)
{
    g_order.push_back(2);
}
void record_3(void*)
{
    g_order.push_back(3);
}

// Counts count_run calls; tests set it to zero before registering, because it keeps its value
// across tests.
int g_runs = 0;
void count_run(void*)
{
    ++g_runs;
}

// Handed to free_sibling as its data: the pool that owns the block and the block itself, which is
// set to null once freed so the test can see the cleanup ran.
struct free_sibling_ctx {
    pool_t* pool;
    void* sibling;
};
// Frees a second block of the same pool from inside pool_delete, then clears the pointer held in
// the context.
void free_sibling(void* data)
{
    auto* ctx = static_cast<free_sibling_ctx*>(data);
    pool_free(ctx->pool, ctx->sibling);
    ctx->sibling = nullptr;
}

// Flushes stdout first so earlier buffered output cannot end up in the captured text, then returns
// exactly what pool_dump printed.
std::string capture_dump(pool_t* pool)
{
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    pool_dump(pool);
    return testing::internal::GetCapturedStdout();
}

}  // namespace

// Three cleanups are added as 1, 2, 3 and must run in that same order, not in reverse.
TEST(Pool, CleanupsRunFirstInFirstRun)
{
    g_order.clear();
    pool_t* pool = pool_new();
    ASSERT_NE(pool, nullptr);
    pool_add_cleanup(pool, record_1, nullptr);
    pool_add_cleanup(pool, record_2, nullptr);
    pool_add_cleanup(pool, record_3, nullptr);
    EXPECT_EQ(pool_size(pool), 3);
    pool_delete(pool);
    EXPECT_EQ(g_order, (std::vector<int>{1, 2, 3}));
}

TEST(Pool, CleanupMayFreeBlockOfSamePoolDuringDelete)
{
    pool_t* pool = pool_new();
    free_sibling_ctx ctx{pool, nullptr};
    // Registered before the sibling, so it runs first and releases it; the
    // sibling's own registration must then not free it a second time.
    pool_add_cleanup(pool, free_sibling, &ctx);
    // PALLOC adds the block as a second registration after the cleanup, which is why the size
    // becomes 2.
    ctx.sibling = PALLOC(pool, 64);
    ASSERT_NE(ctx.sibling, nullptr);
    EXPECT_EQ(pool_size(pool), 2);
    pool_delete(pool);  // would hang if pool_free took the lock, or crash on a double free
    EXPECT_EQ(ctx.sibling, nullptr);
}

// With a null pool nothing is registered: pool_size(nullptr) stays at its earlier value, and both
// blocks are released by hand, one through pool_free and one through pool_default_free.
TEST(Pool, NullPoolAllocationsAreUntracked)
{
    const int before = pool_size(nullptr);
    void* block = PALLOC(nullptr, 32);
    char* copy = PSTRDUP(nullptr, "untracked");
    ASSERT_NE(block, nullptr);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(pool_size(nullptr), before);
    pool_free(nullptr, block);
    pool_default_free(copy);
    EXPECT_EQ(pool_default(), nullptr);
}

TEST(Pool, ReleaseRemovesFirstMatchOnly)
{
    pool_t* pool = pool_new();
    g_runs = 0;
    int data = 0;
    pool_add_cleanup(pool, count_run, &data);
    pool_add_cleanup(pool, count_run, &data);
    // Both registrations carry &data, but pool_release returns 1 and drops only one of them,
    // leaving a size of 1; the remaining one still runs at delete, so g_runs ends at 1. A pointer
    // that matches nothing returns 0.
    EXPECT_EQ(pool_release(pool, &data), 1);
    EXPECT_EQ(pool_size(pool), 1);
    int other = 0;
    EXPECT_EQ(pool_release(pool, &other), 0);
    pool_delete(pool);
    EXPECT_EQ(g_runs, 1);
}

TEST(Pool, RemoveCleanupRemovesEveryMatchWithoutRunning)
{
    pool_t* pool = pool_new();
    g_runs = 0;
    int data = 0, other = 0;
    pool_add_cleanup(pool, count_run, &data);
    pool_add_cleanup(pool, record_1, &data);  // same data, other routine: stays
    pool_add_cleanup(pool, count_run, &other);
    pool_add_cleanup(pool, count_run, &data);
    // Matching needs both the routine and the data. The two count_run/&data entries go without
    // being called, so g_runs stays 0. record_1/&data and count_run/&other remain, giving a size
    // of 2, and each runs once at delete.
    pool_remove_cleanup(pool, count_run, &data);
    EXPECT_EQ(g_runs, 0);
    EXPECT_EQ(pool_size(pool), 2);
    g_order.clear();
    pool_delete(pool);
    EXPECT_EQ(g_runs, 1);
    EXPECT_EQ(g_order, std::vector<int>{1});
}

TEST(Pool, FreeOfUnregisteredBlockStillFrees)
{
    pool_t* pool = pool_new();
    void* block = std::malloc(16);
    // block was never registered; pool_free frees it anyway and leaves the count at 0, and a null
    // pointer is accepted.
    pool_free(pool, block);  // ASan reports a leak if this does not free
    pool_free(pool, nullptr);
    EXPECT_EQ(pool_size(pool), 0);
    pool_delete(pool);
}

TEST(Pool, AllocatorsRegisterTheirBlocks)
{
    pool_t* pool = pool_new();
    auto* zeroed = static_cast<unsigned char*>(PZALLOC(pool, 100));
    ASSERT_NE(zeroed, nullptr);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(zeroed[i], 0);
    char* part = PSTRNDUP(pool, "abcdef", 3);
    EXPECT_STREQ(part, "abc");
    EXPECT_STREQ(PSTRDUP(pool, ""), "");
    EXPECT_NE(PALLOC(pool, 0), nullptr);  // a distinct block, not a failure
    // PZALLOC, PSTRNDUP, PSTRDUP and the zero-size PALLOC each add one registration, giving 4;
    // freeing part removes its entry, leaving 3.
    EXPECT_EQ(pool_size(pool), 4);
    pool_free(pool, part);
    EXPECT_EQ(pool_size(pool), 3);
    pool_delete(pool);  // frees the rest; ASan checks nothing leaks
}

TEST(Pool, ReallocKeepsExactlyOneRegistration)
{
    pool_t* pool = pool_new();
    char* block = static_cast<char*>(PALLOC(pool, 16));
    std::strcpy(block, "kept");
    // Grow until the block moves; each step must leave one registration,
    // under the current address.
    for (size_t size = 32; size <= (1u << 20); size *= 2) {
        // Sizes double from 32 up to 1 MiB, 16 steps in all. PREALLOC moves the existing
        // registration to the returned address instead of adding another, so the count stays 1.
        block = static_cast<char*>(PREALLOC(pool, block, size));
        ASSERT_NE(block, nullptr);
        ASSERT_EQ(pool_size(pool), 1);
    }
    EXPECT_STREQ(block, "kept");
    // pool_release drops the registration without freeing the block, so ownership returns to the
    // caller, which frees it with std::free.
    EXPECT_EQ(pool_release(pool, block), 1);
    EXPECT_EQ(pool_size(pool), 0);
    std::free(block);
    // A null block behaves as an allocation.
    void* fresh = PREALLOC(pool, nullptr, 8);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(pool_size(pool), 1);
    pool_delete(pool);
}

TEST(Pool, VariableCleanupsClearTheVariable)
{
    pool_t* pool = pool_new();
    char* text = PSTRDUP(nullptr, "owned");
    char* freed_early = nullptr;
    stab_t* table = stab_new(nullptr);
    array_t* array = array_new(nullptr);
    hash_t* hash = hash_new(16, 0, nullptr, nullptr, nullptr);
    ASSERT_TRUE(table && array && hash);
    // Each pool_cleanup_* routine gets the address of a variable, disposes of the object it points
    // to and sets the variable to null, as the checks after pool_delete show; a variable that is
    // already null is left as it is.
    pool_add_cleanup(pool, pool_cleanup_string, &text);
    pool_add_cleanup(pool, pool_cleanup_string, &freed_early);  // null: nothing to free
    pool_add_cleanup(pool, pool_cleanup_stab, &table);
    pool_add_cleanup(pool, pool_cleanup_array, &array);
    pool_add_cleanup(pool, pool_cleanup_hash, &hash);
    // The dump names each cleanup's kind; the string cleanup also shows the current text, or
    // (null) for a null pointer.
    const std::string dump = capture_dump(pool);
    for (const char* note :
         {" (string: owned)\n", " (string: (null))\n", " (stab)\n", " (array)\n", " (hash)\n"})
        EXPECT_NE(dump.find(note), std::string::npos) << note;
    pool_delete(pool);  // ASan reports a leak if any object was not deleted
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(table, nullptr);
    EXPECT_EQ(array, nullptr);
    EXPECT_EQ(hash, nullptr);
}

TEST(Pool, FileCleanupsRemoveTheFile)
{
    tvx_test::TempDir dir;
    const std::string path = dir.file("scratch.tmp");
    const std::string named = dir.file("named.tmp");
    tvx_test::write_file(path, "x");
    tvx_test::write_file(named, "y");
    pool_t* pool = pool_new();
    // pool_cleanup_file is given the path text itself rather than a variable's address. path must
    // still exist at pool_delete, when the cleanup reads it. pool_cleanup_file_and_name is given
    // its own heap copy instead.
    pool_add_cleanup(pool, pool_cleanup_file, const_cast<char*>(path.c_str()));
    pool_add_cleanup(pool, pool_cleanup_file, const_cast<char*>(""));  // empty path: nothing
    pool_add_cleanup(pool, pool_cleanup_file_and_name, PSTRDUP(nullptr, named.c_str()));
    pool_delete(pool);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    EXPECT_NE(access(named.c_str(), F_OK), 0);
}

TEST(Pool, DumpListsRegistrationsInOrder)
{
    pool_t* pool = pool_new();
    char* text = PSTRDUP(nullptr, "hello");
    char path[] = "/tmp/x";
    // pool_add_cleanup_real records the source file and line that the dump prints; the file name
    // is left-aligned in a fixed-width column, and an unrecognised routine is shown by its
    // address.
    pool_add_cleanup_real(pool, pool_cleanup_string, &text, "strings.c", 12);
    pool_add_cleanup_real(pool, pool_cleanup_file, path, "files.c", 7);
    pool_add_cleanup_real(pool, count_run, &text, "other.c", 99);
    char expected[512];
    std::snprintf(expected, sizeof expected,
                  "Pool %p:\n"
                  "  %p\tstrings.c       12 (string: hello)\n"
                  "  %p\tfiles.c         7 (file: /tmp/x)\n"
                  "  %p\tother.c         99 (cleanup routine: %p)\n",
                  static_cast<void*>(pool), static_cast<void*>(&text), static_cast<void*>(path),
                  static_cast<void*>(&text), reinterpret_cast<void*>(count_run));
    EXPECT_EQ(capture_dump(pool), expected);
    // Removing count_run and the file cleanup before delete leaves only the string cleanup, so
    // pool_delete frees text without running count_run or touching /tmp/x.
    pool_remove_cleanup(pool, count_run, &text);
    pool_remove_cleanup(pool, pool_cleanup_file, path);
    pool_delete(pool);
    EXPECT_EQ(text, nullptr);
}

TEST(Pool, GlobalPoolDumpIsMarked)
{
    // A null pool dumps the global pool, whose header line carries the " (global pool)" mark.
    EXPECT_NE(capture_dump(nullptr).find(" (global pool)\n"), std::string::npos);
}

TEST(Pool, DefaultConfigMayBeSetOnlyOnce)
{
    pool_default_config_sleep(0, 0);
    // The sleep settings may be set only once; a second call fails an assertion and aborts, which
    // EXPECT_DEATH observes in a child process.
    EXPECT_DEATH(pool_default_config_sleep(1, 10), "!default_pool_config.pdc_sleep_inited");
}
