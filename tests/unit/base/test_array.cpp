// Arrays: growth points, the null item, index and removal operations, the
// key-based removals, sorting, reference counts and out-of-memory paths.
#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/array.h"
#include "base/pool.h"
#include "runtime/testpoint.h"
#include "support.h"

// The library's storage growth goes through realloc; this test program
// provides its own realloc so it can watch the sizes asked for and refuse
// one request on demand.
namespace {
// Points at the vector of requested sizes while a test is recording; null means nothing is
// recorded.
std::vector<size_t>* g_realloc_sizes = nullptr;  // recording when non-null
// One-shot flag: the next realloc fails and clears it, so only the single growth under test is
// refused.
bool g_fail_next_realloc = false;
}  // namespace

// Every realloc in the process passes through here, including those made by gtest and the standard
// library, so the flags are set only immediately around the call under test. RTLD_NEXT finds the
// next realloc definition in lookup order.
extern "C" void* realloc(void* block, size_t size)
{
    using realloc_fn = void* (*)(void*, size_t);
    static realloc_fn real = reinterpret_cast<realloc_fn>(dlsym(RTLD_NEXT, "realloc"));
    // The refusal is checked before recording, so a refused request never appears in the sizes.
    if (g_fail_next_realloc) {
        g_fail_next_realloc = false;
        return nullptr;
    }
    if (g_realloc_sizes) g_realloc_sizes->push_back(size);
    return real(block, size);
}

namespace {

// The array's default null item. The tests expect it from reads past the end and from empty
// removals, and they expect it in every unused slot.
void* const kNull = reinterpret_cast<void*>(uintptr_t{0x80818283u});

// Items are small integers carried in the pointer; the destructor records
// which were destroyed, in order.
std::vector<intptr_t> g_destroyed;
// Records each destroyed item in order, so tests can check both which items were destroyed and the
// order.
void record_destroy(void* item)
{
    g_destroyed.push_back(reinterpret_cast<intptr_t>(item));
}
void* item(intptr_t n)
{
    return reinterpret_cast<void*>(n);
}

// Wraps an array with items 100, 101, and so on. Deleting the wrapper runs the destructor on
// whatever remains, so checks of g_destroyed must come before it leaves scope.
struct Array {
    explicit Array(array_destructor_fn destructor = record_destroy, int n = 0)
        : a(array_new(destructor))
    {
        // Constructing another Array partway through a test also clears the records made by
        // earlier ones.
        g_destroyed.clear();
        for (int i = 0; i < n; ++i) array_append(a, item(100 + i));
    }
    ~Array() { array_delete(a); }
    std::vector<intptr_t> items() const
    {
        std::vector<intptr_t> out;
        for (int i = 0; i < array_size(a); ++i)
            out.push_back(reinterpret_cast<intptr_t>(array_get(a, i)));
        return out;
    }
    array_t* a;
};

using V = std::vector<intptr_t>;

using tvx_test::FailingAllocations;

TEST(Array, GrowsTo16ThenDoublesAndKeepsNullItemPastTheEnd)
{
    // No destructor, so items are plain integers and deletion destroys nothing.
    Array arr(nullptr);
    std::vector<size_t> sizes;
    g_realloc_sizes = &sizes;
    for (int i = 0; i < 16; ++i) ASSERT_EQ(array_append(arr.a, item(i + 1)), 0);
    // With 16 items at capacity 16, index 16 is the extra slot, and it holds the null item.
    EXPECT_EQ(array_get(arr.a, 16), kNull);
    EXPECT_EQ(array_items(arr.a)[16], kNull);  // the extra slot at index capacity
    for (int i = 16; i < 65; ++i) ASSERT_EQ(array_append(arr.a, item(i + 1)), 0);
    g_realloc_sizes = nullptr;
    // capacity + 1 slots: 32 at the 17th item, 64 at the 33rd, 128 at the
    // 65th (the first 16 + 1 slots are a fresh block, not a reallocation).
    EXPECT_EQ(sizes,
              (std::vector<size_t>{33 * sizeof(void*), 65 * sizeof(void*), 129 * sizeof(void*)}));
    // Every unused slot up to index 128 holds the null item, so growth fills the whole new tail,
    // not just the slot after the last item.
    for (int i = 65; i <= 128; ++i) EXPECT_EQ(array_items(arr.a)[i], kNull) << i;
    EXPECT_EQ(array_get(arr.a, -1), kNull);
    EXPECT_EQ(array_null(arr.a), kNull);
}

TEST(Array, OneGrowthStepForALargeNeed)
{
    // a has 20 items, so its capacity has already doubled to 32; b has 70.
    Array a(nullptr, 20), b(nullptr, 70);  // a: capacity 32
    std::vector<size_t> sizes;
    g_realloc_sizes = &sizes;
    // The 90 items needed are reached in one realloc to 96 slots plus the null slot, instead of
    // doubling 32 to 64 to 128. b's items move over and b is left empty.
    ASSERT_EQ(array_cat(a.a, b.a), 0);
    g_realloc_sizes = nullptr;
    // 90 rounded up to a multiple of 32.
    EXPECT_EQ(sizes, (std::vector<size_t>{97 * sizeof(void*)}));
    EXPECT_EQ(array_size(a.a), 90);
    EXPECT_EQ(array_size(b.a), 0);
    EXPECT_EQ(array_get(b.a, 0), kNull);
    EXPECT_EQ(array_get(a.a, 20), item(100));
    EXPECT_EQ(array_get(a.a, 89), item(169));
    EXPECT_EQ(array_cat(a.a, a.a), 1);
}

// 16 items fill the first block exactly, so the next append, unshift and cat each need a realloc.
// Each refused growth returns 3 and leaves both arrays and the destruction log untouched.
TEST(Array, FailedGrowthKeepsTheItems)
{
    Array arr(record_destroy, 16);
    g_fail_next_realloc = true;
    EXPECT_EQ(array_append(arr.a, item(7)), 3);
    g_fail_next_realloc = true;
    EXPECT_EQ(array_unshift(arr.a, item(7)), 3);
    Array other(nullptr, 1);
    g_fail_next_realloc = true;
    EXPECT_EQ(array_cat(arr.a, other.a), 3);
    EXPECT_EQ(array_size(other.a), 1);
    EXPECT_TRUE(g_destroyed.empty());
    ASSERT_EQ(array_size(arr.a), 16);
    EXPECT_EQ(array_get(arr.a, 15), item(115));
    EXPECT_EQ(array_append(arr.a, item(7)), 0);  // and it still grows later
    EXPECT_EQ(array_size(arr.a), 17);
}

TEST(Array, OutOfMemoryLeavesArraysAsTheyWere)
{
    Array arr(record_destroy, 3);
    Array fresh;
    array_t* grepped;
    {
        // Inside this block the calls are expected to fail: array_new returns null, the other
        // calls return 3, and grep returns null.
        FailingAllocations failing;
        EXPECT_EQ(array_new(nullptr), nullptr);
        // fresh has no storage yet, so even its first append needs an allocation.
        EXPECT_EQ(array_append(fresh.a, item(1)), 3);  // the first storage
        // Every item maps to the same key. Under failure all three items stay; once the block
        // ends, the same call keeps only the first, 100.
        EXPECT_EQ(array_uniq(arr.a, [](const void*) { return "same"; }), 3);
        grepped = array_grep(
            arr.a, [](void*, void*) { return 0; }, nullptr);
    }
    EXPECT_EQ(grepped, nullptr);
    EXPECT_EQ(arr.items(), (V{100, 101, 102}));
    EXPECT_EQ(array_size(fresh.a), 0);
    EXPECT_TRUE(g_destroyed.empty());
    EXPECT_EQ(array_uniq(arr.a, [](const void*) { return "same"; }), 0);
    EXPECT_EQ(arr.items(), V{100});
}

// Rows run in sequence on one array, so each row's expected items build on the previous row.
// Indexes 0 to count are accepted, and count appends.
TEST(Array, SetChecksTheIndexAndDestroysReplacedItems)
{
    Array arr(record_destroy, 3);
    struct Case {
        int index;
        intptr_t value;
        int rc;
        V items;
        V destroyed;
    } cases[] = {
        {4, 9, 1, {100, 101, 102}, {}},      // count + 1
        {-1, 9, 1, {100, 101, 102}, {}},     // negative
        {3, 9, 0, {100, 101, 102, 9}, {}},   // count appends
        {1, 8, 0, {100, 8, 102, 9}, {101}},  // replacing destroys the old item
        {1, 8, 0, {100, 8, 102, 9}, {101}},  // storing the same item again does not
    };
    for (const Case& c : cases) {
        EXPECT_EQ(array_set(arr.a, c.index, item(c.value)), c.rc) << c.index;
        EXPECT_EQ(arr.items(), c.items) << c.index;
        EXPECT_EQ(g_destroyed, c.destroyed) << c.index;
    }
    // Unlike array_set, replace does not destroy the old item (100 here, so the log stays {101}),
    // and it accepts only existing indexes: 4 equals the count and is refused.
    EXPECT_EQ(array_replace(arr.a, 0, item(5)), 0);  // no destructor
    EXPECT_EQ(array_replace(arr.a, 4, item(5)), 1);
    EXPECT_EQ(g_destroyed, V{101});
    // Both indexes must name existing items; swapping 5 and 9 gives {9, 8, 102, 5}.
    EXPECT_EQ(array_swap(arr.a, 0, 3), 0);
    EXPECT_EQ(array_swap(arr.a, 0, 4), 1);
    EXPECT_EQ(arr.items(), (V{9, 8, 102, 5}));
}

TEST(Array, RemovalsTakeItemsOutWithoutDestroyingThem)
{
    Array arr(record_destroy, 5);
    // Removal matches by pointer value and returns the null item once the value is gone. None of
    // these calls run the destructor; the caller now holds the items.
    EXPECT_EQ(array_remove(arr.a, item(102)), item(102));
    EXPECT_EQ(array_remove(arr.a, item(102)), kNull);
    EXPECT_EQ(array_pop(arr.a), item(104));
    EXPECT_EQ(array_shift(arr.a), item(100));
    EXPECT_EQ(array_unshift(arr.a, item(1)), 0);
    EXPECT_EQ(arr.items(), (V{1, 101, 103}));
    // After shrinking, the slot after the last item holds the null item again.
    EXPECT_EQ(array_items(arr.a)[3], kNull);
    EXPECT_TRUE(g_destroyed.empty());

    Array empty;
    EXPECT_EQ(array_pop(empty.a), kNull);
    EXPECT_EQ(array_shift(empty.a), kNull);
    int cursor;
    EXPECT_EQ(array_first(empty.a, &cursor), kNull);
}

TEST(Array, IterationApplyAndAppendMany)
{
    Array arr(nullptr);
    // kNull ends the argument list, so item 4 after it is never appended.
    ASSERT_EQ(array_append_many(arr.a, item(1), item(0), item(3), kNull, item(4)), 0);
    EXPECT_EQ(arr.items(), (V{1, 0, 3}));  // a null pointer is an ordinary item
    V seen;
    int cursor;
    // The loop stops at the null item rather than at a zero pointer, which is why item 0 is
    // visited.
    for (void* p = array_first(arr.a, &cursor); p != array_null(arr.a);
         p = array_next(arr.a, &cursor))
        seen.push_back(reinterpret_cast<intptr_t>(p));
    EXPECT_EQ(seen, (V{1, 0, 3}));
    EXPECT_EQ(array_next(arr.a, &cursor), kNull);  // stays at the end
    intptr_t sum = 0;
    array_apply(
        arr.a,
        [](void* p, void* s) { *static_cast<intptr_t*>(s) += reinterpret_cast<intptr_t>(p); },
        &sum);
    EXPECT_EQ(sum, 4);
    // A null function is expected to be accepted and do nothing.
    array_apply(arr.a, nullptr, nullptr);
}

TEST(Array, CustomNullItem)
{
    Array arr(nullptr, 2);
    array_opts_t opts{nullptr};
    // With nullptr as the null item, reads past the end and unused slots (index 16 of the first
    // block) give nullptr, and the old default becomes an ordinary item.
    array_set_opts(arr.a, &opts);
    EXPECT_EQ(array_null(arr.a), nullptr);
    EXPECT_EQ(array_get(arr.a, 2), nullptr);
    EXPECT_EQ(array_items(arr.a)[16], nullptr);
    EXPECT_EQ(array_append(arr.a, kNull), 0);  // no longer the null item
    array_opts_t read{};
    array_get_opts(arr.a, &read);
    EXPECT_EQ(read.ao_null_item, nullptr);
    EXPECT_DEATH(array_append(arr.a, nullptr), "item != array_null\\(array\\)");
}

TEST(Array, EmptyDestroysFromTheEndAndDeleteInIndexOrder)
{
    {
        Array arr(record_destroy, 3);
        // Emptying destroys from the last item to the first and leaves the array usable.
        array_empty(arr.a);
        EXPECT_EQ(g_destroyed, (V{102, 101, 100}));
        EXPECT_EQ(array_size(arr.a), 0);
        EXPECT_EQ(array_append(arr.a, item(1)), 0);
        g_destroyed.clear();
    }
    // Leaving the scope deletes the array, destroying only the item added after the empty.
    EXPECT_EQ(g_destroyed, (V{1}));

    array_t* a = array_new(record_destroy);
    array_append_many(a, item(1), item(2), kNull);
    g_destroyed.clear();
    // The extra reference makes the first delete only drop a count. The second delete destroys the
    // items in index order, the reverse of array_empty. A null array is accepted.
    EXPECT_EQ(array_reference(a), a);
    array_delete(a);
    EXPECT_TRUE(g_destroyed.empty());
    array_delete(a);
    EXPECT_EQ(g_destroyed, (V{1, 2}));
    array_delete(nullptr);
}

TEST(Array, PoolDeletesItsArrays)
{
    pool_t* pool = pool_new();
    ASSERT_NE(pool, nullptr);
    // The pool counts the array and deletes it, items included, in pool_delete, so the test never
    // calls array_delete itself.
    array_t* a = array_pnew(pool, record_destroy);
    g_destroyed.clear();
    array_append(a, item(5));
    EXPECT_EQ(pool_size(pool), 1);
    pool_delete(pool);
    EXPECT_EQ(g_destroyed, (V{5}));
}

// The range is inclusive and only items after end are destroyed. A negative start acts as 0, and
// an end past the last item is clamped. Items before start leave the array without being
// destroyed.
TEST(Array, ExtractKeepsARangeDestroyingOnlyTheTail)
{
    struct Case {
        int start, end;
        V kept, destroyed;
    } cases[] = {
        {2, 100, {102, 103, 104}, {}},
        {0, 1, {100, 101}, {102, 103, 104}},
        {-3, 2, {100, 101, 102}, {103, 104}},
        {1, 1, {101}, {102, 103, 104}},
        {7, 9, {}, {}},  // nothing left to keep; items before start are not destroyed
    };
    for (const Case& c : cases) {
        Array arr(record_destroy, 5);
        EXPECT_EQ(array_extract(arr.a, c.start, c.end), 0);
        EXPECT_EQ(arr.items(), c.kept) << c.start << ".." << c.end;
        EXPECT_EQ(g_destroyed, c.destroyed) << c.start << ".." << c.end;
        EXPECT_EQ(array_get(arr.a, static_cast<int>(c.kept.size())), kNull);
        // Destroys the kept items before the wrapper goes; the next row's Array clears the log
        // again.
        array_empty(arr.a);
    }
    Array empty;
    EXPECT_EQ(array_extract(empty.a, 0, 5), 0);
    // An end before start is an assertion failure.
    EXPECT_DEATH(array_extract(empty.a, 3, 2), "end >= start");
}

TEST(Array, GrepKeepsMatchesDestroysTheRestAndDeletesTheOriginal)
{
    array_t* orig = array_new(record_destroy);
    for (int i = 0; i < 6; ++i) array_append(orig, item(i));
    g_destroyed.clear();
    // grep deletes the original, so this extra reference keeps it alive for the size check. The
    // later delete drops the last reference and destroys nothing, because the array is already
    // empty.
    array_reference(orig);  // so the original can be inspected afterwards
    array_t* even = array_grep(
        orig,
        [](void* p, void*) { return static_cast<int>(reinterpret_cast<intptr_t>(p) % 2 == 0); },
        nullptr);
    ASSERT_NE(even, nullptr);
    // Non-matching items are destroyed at once, in index order. The new array takes the original's
    // destructor.
    EXPECT_EQ(g_destroyed, (V{1, 3, 5}));
    ASSERT_EQ(array_size(even), 3);
    EXPECT_EQ(array_get(even, 2), item(4));
    EXPECT_EQ(array_destructor(even), record_destroy);
    // The items belong to the new array alone.
    EXPECT_EQ(array_size(orig), 0);
    g_destroyed.clear();
    array_delete(orig);
    EXPECT_TRUE(g_destroyed.empty());
    array_delete(even);
    EXPECT_EQ(g_destroyed, (V{0, 2, 4}));
}

// Items for the key functions: heap strings the array owns.
struct Strings {
    // The array owns heap copies, and std::free as its destructor releases any item the array
    // removes.
    explicit Strings(std::initializer_list<const char*> texts) : a(array_new(std::free))
    {
        for (const char* t : texts) array_append(a, strdup(t));
    }
    ~Strings() { array_delete(a); }
    std::vector<std::string> items() const
    {
        std::vector<std::string> out;
        for (int i = 0; i < array_size(a); ++i)
            out.emplace_back(static_cast<char*>(array_get(a, i)));
        return out;
    }
    array_t* a;
};
using S = std::vector<std::string>;

TEST(Array, UniqAndRemoveMultipleCompareKeysIgnoringCase)
{
    Strings s{"a", "A", "b", "c", "B", "a"};
    // The first item for each case-insensitive key is kept in order, and later duplicates are
    // freed.
    EXPECT_EQ(array_uniq(s.a, array_string_keyof), 0);
    EXPECT_EQ(s.items(), (S{"a", "b", "c"}));  // under ASan: the removed copies were freed

    Strings t{"x", "Keep", "y", "X", "z"};
    Strings drop{"X", "Z", "absent"};
    // Every item of t whose key matches any key in drop is removed and freed; "absent" matches
    // nothing, and drop is left unchanged.
    EXPECT_EQ(array_remove_multiple(t.a, drop.a, array_string_keyof), 0);
    EXPECT_EQ(t.items(), (S{"Keep", "y"}));
    EXPECT_EQ(drop.items(), (S{"X", "Z", "absent"}));

    // Removing an array's own keys from it empties it without reading freed keys.
    EXPECT_EQ(array_remove_multiple(drop.a, drop.a, array_string_keyof), 0);
    EXPECT_EQ(array_size(drop.a), 0);
}

// Records to sort: a key and the order they were added in.
struct Rec {
    const char* key;
    int seq;
};
// The array hands the comparator pointers to its slots, so each argument points to a Rec pointer.
int by_key(const void* a, const void* b)
{
    return std::strcmp((*static_cast<Rec* const*>(a))->key, (*static_cast<Rec* const*>(b))->key);
}
// The context carries the direction, and -1 reverses the order.
int by_key_dir(const void* a, const void* b, void* dir)
{
    return by_key(a, b) * static_cast<int>(reinterpret_cast<intptr_t>(dir));
}
// Checks that the second context reaches the comparator unchanged.
int by_key_dir_offset(const void* a, const void* b, void* dir, void* offset)
{
    EXPECT_EQ(reinterpret_cast<intptr_t>(offset), 42);
    return by_key_dir(a, b, dir);
}

TEST(Array, SortsAreStable)
{
    // Enough records to go past the small-run sort into merging.
    std::vector<Rec> recs;
    const char* keys[] = {"m", "c", "x", "c", "a", "m"};
    // Keys repeat every six records and seq holds the insertion order, so stability is visible
    // among equal keys.
    for (int i = 0; i < 60; ++i) recs.push_back({keys[i % 6], i});
    auto check = [&](array_t* a, int dir) {
        // Neighbours must be in order for the given direction, and equal keys must keep rising
        // seq, in the descending variant too.
        for (int i = 1; i < array_size(a); ++i) {
            auto* p = static_cast<Rec*>(array_get(a, i - 1));
            auto* q = static_cast<Rec*>(array_get(a, i));
            int order = std::strcmp(p->key, q->key) * dir;
            ASSERT_LE(order, 0) << i;
            if (order == 0) {
                ASSERT_LT(p->seq, q->seq) << "equal keys reordered at " << i;
            }
        }
    };
    for (int variant = 0; variant < 3; ++variant) {
        array_t* a = array_new(nullptr);
        for (Rec& r : recs) array_append(a, &r);
        if (variant == 0) array_sort_0(a, by_key);
        if (variant == 1) array_sort_1(a, by_key_dir, reinterpret_cast<void*>(intptr_t{-1}));
        if (variant == 2)
            array_sort_2(a, by_key_dir_offset, reinterpret_cast<void*>(intptr_t{1}),
                         reinterpret_cast<void*>(intptr_t{42}));
        check(a, variant == 1 ? -1 : 1);
        EXPECT_EQ(array_size(a), 60);
        array_delete(a);
    }
}

TEST(Array, DefaultSortIgnoresCaseAndCompareSortsBoth)
{
    Strings s{"beta", "Alpha", "gamma", "ALPHA", "Beta"};
    // "Alpha" stays before "ALPHA" because the default order ignores case and keeps equal items in
    // insertion order.
    array_sort_1(s.a, nullptr, nullptr);  // falls back to the default
    EXPECT_EQ(s.items(), (S{"Alpha", "ALPHA", "beta", "Beta", "gamma"}));

    Strings a{"b", "a"}, b{"A", "B"}, c{"a", "c"}, d{"a"};
    // Both arrays are sorted first (a becomes {a, b}), then compared item by item ignoring case.
    // An array that is a prefix of the other compares as -1, and the longer one as 1.
    EXPECT_EQ(array_compare_0(a.a, b.a, nullptr), 0);
    EXPECT_EQ(a.items(), (S{"a", "b"}));
    EXPECT_LT(array_compare_0(a.a, c.a, nullptr), 0);
    EXPECT_EQ(array_compare_0(d.a, c.a, nullptr), -1);
    EXPECT_EQ(array_compare_0(c.a, d.a, nullptr), 1);
}

TEST(Array, NullItemAndNullArrayAreAssertions)
{
    Array arr(nullptr);
    // Storing the null item and passing a null array each trip an assertion.
    EXPECT_DEATH(array_append(arr.a, kNull), "item != array_null\\(array\\)");
    EXPECT_DEATH(array_unshift(arr.a, kNull), "item != array_null\\(array\\)");
    EXPECT_DEATH(array_size(nullptr), "0 != array");
}

}  // namespace
