// Array tables: arrays made on first append, key case rules, replacement,
// enumeration in string-table order, and concurrent appends.
#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/atab.h"
#include "base/stab.h"
#include "runtime/testpoint.h"
#include "support.h"

namespace {

// Turns an integer into an opaque item pointer so items are told apart by value without
// allocating; the tests only cast it back.
void* item(intptr_t n)
{
    return reinterpret_cast<void*>(n);
}

// Destroyed items in call order; tests clear it after setup and compare whole sequences, so the
// order of destruction is checked too.
std::vector<intptr_t> g_destroyed;
void record_destroy(void* p)
{
    g_destroyed.push_back(reinterpret_cast<intptr_t>(p));
}

std::vector<std::string> keys_of(atab_t* t)
{
    std::vector<std::string> out;
    atab_iter_t it;
    for (const char* k = atab_first(t, &it); k; k = atab_next(t, &it)) out.emplace_back(k);
    return out;
}

using S = std::vector<std::string>;
using V = std::vector<intptr_t>;

using tvx_test::FailingAllocations;

TEST(Atab, AppendCreatesArraysAndKeysIgnoreCase)
{
    atab_t* t = atab_new(record_destroy);
    g_destroyed.clear();
    // Default keys ignore case, so "Disk" and "DISK" share one array and "net" makes a second.
    EXPECT_EQ(atab_append(t, "Disk", item(1)), 0);
    EXPECT_EQ(atab_append(t, "DISK", item(2)), 0);
    EXPECT_EQ(atab_append(t, "net", item(3)), 0);
    // A null key counts keys; a key counts its items, and an absent key gives 0.
    EXPECT_EQ(atab_size(t, nullptr), 2);
    EXPECT_EQ(atab_size(t, "disk"), 2);
    EXPECT_EQ(atab_size(t, "absent"), 0);
    array_t* disk = atab_get(t, "disk");
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(array_get(disk, 1), item(2));
    EXPECT_EQ(array_destructor(disk), record_destroy);
    EXPECT_EQ(atab_get(t, "absent"), nullptr);
    // A null key is refused with 2, the same code an absent key gets on removal.
    EXPECT_EQ(atab_append(t, nullptr, item(4)), 2);

    // The key keeps its first spelling.
    array_t* keys = atab_keys(t);
    // atab_keys returns a new array the caller deletes; its strings are copied out first, and they
    // must come in enumeration order.
    ASSERT_NE(keys, nullptr);
    S copies;
    for (int i = 0; i < array_size(keys); ++i)
        copies.emplace_back(static_cast<char*>(array_get(keys, i)));
    array_delete(keys);
    EXPECT_EQ(copies, keys_of(t));
    EXPECT_NE(std::find(copies.begin(), copies.end(), "Disk"), copies.end());

    // Removal ignores case too and destroys the array's items in order; the second removal finds
    // nothing.
    EXPECT_EQ(atab_remove(t, "DISK"), 0);
    EXPECT_EQ(g_destroyed, (V{1, 2}));
    EXPECT_EQ(atab_remove(t, "disk"), 2);
    atab_delete(t);
    EXPECT_EQ(g_destroyed, (V{1, 2, 3}));
}

TEST(Atab, CaseSensitiveKeysAndStringTableOrder)
{
    // With STAB_CASE_SENSITIVE, "alpha" and "Alpha" are separate keys, hence 8, and "ALPHA"
    // matches neither.
    atab_t* t = atab_new2(nullptr, STAB_CASE_SENSITIVE);
    stab_t* s = stab_new2(STAB_CASE_SENSITIVE, nullptr);
    const char* names[] = {"alpha", "Alpha", "beta", "gamma", "delta", "x", "yy", "zzz"};
    for (const char* k : names) {
        atab_append(t, k, item(1));
        stab_add(s, k, "1");
    }
    EXPECT_EQ(atab_size(t, nullptr), 8);
    EXPECT_EQ(atab_size(t, "ALPHA"), 0);
    // Keys enumerate as a string table with the same keys would.
    S expected;
    stab_iter_t si;
    for (const char* k = stab_first(s, &si); k; k = stab_next(s, &si)) expected.emplace_back(k);
    EXPECT_EQ(keys_of(t), expected);
    stab_delete(s);
    atab_delete(t);
}

TEST(Atab, SetReplacesTheKeysArrayAndApplyVisitsEveryItem)
{
    atab_t* t = atab_new(record_destroy);
    g_destroyed.clear();
    atab_append(t, "k", item(1));
    array_t* fresh = array_new(record_destroy);
    array_append(fresh, item(7));
    array_append(fresh, item(8));
    // Setting by "K" replaces the whole array of "k": only old item 1 is destroyed, and the fresh
    // array itself is stored.
    EXPECT_EQ(atab_set(t, "K", fresh), 0);
    EXPECT_EQ(g_destroyed, V{1});
    EXPECT_EQ(atab_get(t, "k"), fresh);
    EXPECT_EQ(atab_set(t, "k", fresh), 0);  // the same array again: kept
    EXPECT_EQ(array_size(fresh), 2);
    // A null array or null key returns 2 and leaves "k" holding 7 and 8.
    EXPECT_EQ(atab_set(t, "k", nullptr), 2);
    EXPECT_EQ(atab_set(t, nullptr, fresh), 2);
    atab_append(t, "other", item(9));

    std::vector<std::pair<std::string, intptr_t>> seen;
    // The expected order is keys as keys_of gives them, and within each key its array's items by
    // index.
    atab_apply(
        t,
        [](const char* key, void* p, void* out) {
            static_cast<std::vector<std::pair<std::string, intptr_t>>*>(out)->emplace_back(
                key, reinterpret_cast<intptr_t>(p));
        },
        &seen);
    std::vector<std::pair<std::string, intptr_t>> expected;
    for (const std::string& k : keys_of(t))
        for (intptr_t v : (k == "k" ? V{7, 8} : V{9})) expected.emplace_back(k, v);
    EXPECT_EQ(seen, expected);

    // With the extra reference the first delete only drops it; the second destroys 7, 8 and 9.
    EXPECT_EQ(atab_reference(t), t);
    atab_delete(t);
    EXPECT_EQ(g_destroyed, V{1});
    atab_delete(t);
    EXPECT_EQ(g_destroyed.size(), 4u);
    atab_delete(nullptr);
}

TEST(Atab, OutOfMemoryIsReportedAsOne)
{
    atab_t* t = atab_new(nullptr);
    atab_append(t, "old", item(1));
    {
        // Inside this scope allocations fail: creation and atab_keys give null, and append gives
        // 1.
        FailingAllocations failing;
        EXPECT_EQ(atab_new(nullptr), nullptr);
        EXPECT_EQ(atab_append(t, "new", item(2)), 1);
        EXPECT_EQ(atab_keys(t), nullptr);
    }
    // The failed append left nothing behind: one key, no "new", and the retry succeeds.
    EXPECT_EQ(atab_size(t, nullptr), 1);
    EXPECT_EQ(atab_get(t, "new"), nullptr);
    EXPECT_EQ(atab_append(t, "new", item(2)), 0);
    atab_delete(t);
}

TEST(Atab, ConcurrentAppendsToSharedKeys)
{
    // Four threads put 1000 items each over ten keys, so each key should hold 400; any lost append
    // lowers a count.
    atab_t* t = atab_new(nullptr);
    constexpr int kThreads = 4;
    constexpr int kPerThread = 1000;
    std::vector<std::thread> threads;
    for (int w = 0; w < kThreads; ++w)
        threads.emplace_back([t] {
            for (int i = 0; i < kPerThread; ++i)
                atab_append(t, ("key" + std::to_string(i % 10)).c_str(), item(i + 1));
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(atab_size(t, nullptr), 10);
    for (int k = 0; k < 10; ++k)
        EXPECT_EQ(atab_size(t, ("KEY" + std::to_string(k)).c_str()), kThreads * kPerThread / 10);
    atab_delete(t);
}

}  // namespace
