// Hash tables: the string hash, growth points, iteration order, replacement
// and removal, reference counts, and concurrent use of one table.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/hash.h"
#include "base/pool.h"
#include "runtime/testpoint.h"
#include "support.h"

namespace {

// An item as callers lay them out: the key pointer first, the link inside.
struct Item {
    // Must stay first: hash_string_comparer is handed the item itself and compares against the
    // string this pointer leads to.
    const char* key;
    int value;
    // The table's link; its offset goes to hash_new, so adding an item allocates nothing for it.
    hash_link_t link;
    // Key storage; snprintf cuts keys to 23 characters, and record_destroy reports this text.
    char text[24];
};

std::vector<std::string> g_destroyed;
void record_destroy(void* p)
{
    g_destroyed.emplace_back(static_cast<Item*>(p)->text);
}

// Owns the items it makes, so tests need not free them.
struct Items {
    // A deque keeps earlier items in place as new ones are made, so pointers held by tables stay
    // valid.
    Item* make(const std::string& key, int value = 0)
    {
        Item& it = store.emplace_back();
        std::snprintf(it.text, sizeof it.text, "%s", key.c_str());
        it.key = it.text;
        it.value = value;
        return &it;
    }
    std::deque<Item> store;
};

// Null hash and compare select the table's defaults, which ignore case.
hash_t* new_table(int size, hash_destructor_fn destructor = nullptr, hash_fn h = nullptr,
                  hash_cmp_fn c = nullptr)
{
    return hash_new(size, offsetof(Item, link), h, c, destructor);
}

std::vector<std::string> keys_in_order(hash_t* t)
{
    std::vector<std::string> out;
    hash_iter_t it;
    for (void* p = hash_first(t, &it); p; p = hash_next(t, &it))
        out.emplace_back(static_cast<Item*>(p)->key);
    return out;
}

// Bucket count, read through hash_stat.
int table_size(hash_t* t)
{
    hash_stat_t st;
    hash_stat(t, &st);
    return st.hs_size;
}

using S = std::vector<std::string>;

using tvx_test::FailingAllocations;

TEST(Hash, StringHashValues)
{
    // Byte i has a weight cycling every 16 bytes (1, 3, 7, ...); only the first 128 bytes count,
    // each as a signed char, and the sum is cut to 16 bits. For 128 "a": 97 * 476 * 8 = 369376,
    // and 369376 & 0xFFFF = 41696.
    const std::string a128(128, 'a');
    struct Case {
        std::string key;
        uint16_t hash;
    } cases[] = {
        {"", 0},
        {"a", 97},
        {"abc", 97 + 98 * 3 + 99 * 7},
        {std::string(16, 'a'), 97 * 476},         // the sixteen weights sum to 476
        {std::string(17, 'a'), 97 * 477},         // byte 16 has weight 1 again
        {a128, (97 * 476 * 8) & 0xFFFF},          // truncated to 16 bits
        {a128 + "zzz", (97 * 476 * 8) & 0xFFFF},  // bytes past 128 do not count
        {"\xff", 0xFFFF},                         // bytes are signed
        {"a\x80", static_cast<uint16_t>(97 - 128 * 3)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hash_string(c.key.c_str()), c.hash) << c.key;
        EXPECT_EQ(hash_stringn(c.key.c_str(), c.key.size()), c.hash) << c.key;
    }
    // The length form stops after n bytes.
    EXPECT_EQ(hash_stringn("abc", 2), 97 + 98 * 3);
    EXPECT_EQ(hash_string_icase("AbC"), hash_string("abc"));
    EXPECT_EQ(hash_string_icasen("ABCD", 3), hash_string("abc"));
    // Folding covers A to Z only, so these UTF-8 bytes hash alike either way.
    EXPECT_EQ(hash_string_icase("\xc3\x89"), hash_string("\xc3\x89"));  // only A-Z fold
    EXPECT_NE(hash_string("ABC"), hash_string("abc"));
}

TEST(Hash, Comparers)
{
    Items items;
    Item* item = items.make("Key");
    // Comparers return 0 on a match; the icase one still needs the full key, so a prefix or a
    // longer key differs.
    EXPECT_EQ(hash_string_comparer("Key", item), 0);
    EXPECT_NE(hash_string_comparer("KEY", item), 0);
    EXPECT_EQ(hash_string_comparer_icase("kEY", item), 0);
    EXPECT_NE(hash_string_comparer_icase("Ke", item), 0);
    EXPECT_NE(hash_string_comparer_icase("Keys", item), 0);
}

TEST(Hash, GrowsAtLoad200UpTo32767Buckets)
{
    hash_t* t = new_table(0);
    Items items;
    EXPECT_EQ(table_size(t), 7);
    // Growth happens at the start of the add that finds stored * 100 / size
    // at 200: the 15th add for 7 buckets (14 stored), the 31st for 15, ...
    std::vector<std::pair<int, int>> due;  // (add number, size after it)
    // Sizes go 7, 15, 31, ... up to 32767, each growth due on the add whose number equals the new
    // size; 16383 grows to 32767 and nothing follows.
    for (int s = 7; s < 32767; s = 2 * s + 1) due.emplace_back(2 * s + 1, 2 * s + 1);
    size_t next = 0;
    int size = 7;
    for (int n = 1; n <= 70000; ++n) {
        Item* it = items.make("k" + std::to_string(n));
        ASSERT_EQ(hash_add(t, it->key, it), 0);
        // The add just before a due one must not have grown yet.
        if (next < due.size() && n == due[next].first - 1) {
            ASSERT_EQ(table_size(t), size) << "grew early, at add " << n;
        } else if (next < due.size() && n == due[next].first) {
            size = due[next++].second;
            ASSERT_EQ(table_size(t), size) << "add " << n;
        }
    }
    hash_stat_t st;
    hash_stat(t, &st);
    EXPECT_EQ(st.hs_items_stored, 70000u);
    EXPECT_EQ(st.hs_size, 32767);
    // Lookups in upper case still find keys added before several regrowths.
    for (int n : {1, 14, 15, 69999}) {
        std::string key = "K" + std::to_string(n);  // default: ignoring case
        auto* got = static_cast<Item*>(hash_get(t, key.c_str()));
        ASSERT_NE(got, nullptr) << key;
        EXPECT_STREQ(got->key, ("k" + std::to_string(n)).c_str());
    }
    hash_delete(t);

    // A table made with size 3 stays at 3 buckets even with 100 items.
    hash_t* fixed = new_table(3);
    for (int n = 0; n < 100; ++n) {
        Item* it = items.make("f" + std::to_string(n));
        hash_add(fixed, it->key, it);
    }
    EXPECT_EQ(table_size(fixed), 3);
    hash_delete(fixed);
}

TEST(Hash, IterationFollowsBucketsAndHeadInsertion)
{
    // "a" 97 % 7 = 6, "b" 98 % 7 = 0, "c" 99 % 7 = 1, "h" 104 % 7 = 6.
    hash_t* t = new_table(0, nullptr, hash_string, hash_string_comparer);
    Items items;
    for (const char* k : {"a", "b", "c", "h"}) hash_add(t, k, items.make(k));
    // Buckets are walked from 0 upward and each chain newest first, so "h" precedes "a" in bucket
    // 6.
    EXPECT_EQ(keys_in_order(t), (S{"b", "c", "h", "a"}));
    hash_stat_t st;
    hash_stat(t, &st);
    EXPECT_EQ(st.hs_buckets_used, 3);
    EXPECT_EQ(st.hs_longest_chain, 2u);
    hash_delete(t);
}

TEST(Hash, GrowthMovesChainsInBucketOrderToNewHeads)
{
    // Expected order from the rule itself: head insertion, and on growth
    // each old chain, buckets in order, moved to the heads of the new ones.
    std::vector<std::vector<std::string>> model(7);
    auto regrow = [&](size_t size) {
        std::vector<std::vector<std::string>> next(size);
        for (auto& chain : model)
            for (auto& k : chain) {
                // Moving each key to the head of its new chain reverses the order of keys that
                // share a destination.
                auto& dest = next[hash_string(k.c_str()) % size];
                dest.insert(dest.begin(), k);
            }
        model = next;
    };
    hash_t* t = new_table(0, nullptr, hash_string, hash_string_comparer);
    Items items;
    for (int n = 0; n < 40; ++n) {
        std::string k = "key" + std::to_string(n * 7);
        size_t stored = static_cast<size_t>(n);
        // Mirrors the growth rule: the 40 adds regrow at stored 14 (7 to 15) and at stored 30 (15
        // to 31).
        if (stored * 100 / model.size() >= 200) regrow(2 * model.size() + 1);
        auto& chain = model[hash_string(k.c_str()) % model.size()];
        chain.insert(chain.begin(), k);
        Item* it = items.make(k);
        hash_add(t, it->key, it);
    }
    S expected;
    for (auto& chain : model) expected.insert(expected.end(), chain.begin(), chain.end());
    ASSERT_EQ(model.size(), 31u);
    EXPECT_EQ(keys_in_order(t), expected);
    hash_delete(t);
}

TEST(Hash, EqualKeyReplacesInPlace)
{
    hash_t* t = new_table(1, record_destroy);  // one chain: order is visible
    Items items;
    for (const char* k : {"one", "two", "three"}) hash_add(t, k, items.make(k));
    g_destroyed.clear();
    Item* second = items.make("TWO", 2);
    // Under the default case-ignoring compare "TWO" equals "two": the old item is destroyed and
    // the new one takes its place in the chain, so the count stays 3.
    EXPECT_EQ(hash_add(t, "TWO", second), 0);
    EXPECT_EQ(g_destroyed, S{"two"});
    EXPECT_EQ(keys_in_order(t), (S{"three", "TWO", "one"}));
    hash_stat_t st;
    hash_stat(t, &st);
    EXPECT_EQ(st.hs_items_stored, 3u);
    // Adding the stored item again under its own key keeps it alive.
    EXPECT_EQ(hash_add(t, "two", second), 0);
    EXPECT_EQ(g_destroyed, S{"two"});
    EXPECT_EQ(hash_get(t, "Two"), second);

    // Removal returns 2 for an absent key and 0 after destroying the removed item.
    EXPECT_EQ(hash_remove(t, "absent"), 2);
    EXPECT_EQ(hash_remove(t, "two"), 0);
    EXPECT_EQ(g_destroyed, (S{"two", "TWO"}));
    EXPECT_EQ(hash_get(t, "two"), nullptr);
    EXPECT_EQ(hash_remove(t, "two"), 2);
    EXPECT_EQ(keys_in_order(t), (S{"three", "one"}));
    hash_delete(t);
}

TEST(Hash, ReferencesApplyAndDeletion)
{
    hash_t* t = new_table(0, record_destroy);
    Items items;
    for (const char* k : {"a", "b", "c", "h"}) hash_add(t, k, items.make(k));
    // fn may remove the item it is given.
    hash_apply(
        t,
        [](void* p, void* table) {
            auto* it = static_cast<Item*>(p);
            // Removing "b" and "h" from inside the callback leaves "c" and "a", so the walk
            // survives its current item going away.
            if (it->key[0] == 'h' || it->key[0] == 'b')
                hash_remove(static_cast<hash_t*>(table), it->key);
        },
        t);
    EXPECT_EQ(keys_in_order(t), (S{"c", "a"}));
    g_destroyed.clear();
    // The extra reference makes the first delete only drop it; the second destroys the items.
    EXPECT_EQ(hash_reference(t), t);
    hash_delete(t);
    EXPECT_TRUE(g_destroyed.empty());
    hash_delete(t);
    EXPECT_EQ(g_destroyed, (S{"c", "a"}));  // iteration order
    hash_delete(nullptr);

    pool_t* pool = pool_new();
    // A table made on a pool is destroyed with the pool, its items through the destructor.
    hash_t* pooled = hash_pnew(pool, 0, offsetof(Item, link), nullptr, nullptr, record_destroy);
    hash_add(pooled, "p", items.make("p"));
    g_destroyed.clear();
    pool_delete(pool);
    EXPECT_EQ(g_destroyed, S{"p"});

    // Sizes outside 0 to 65535 are refused with null.
    EXPECT_EQ(new_table(-1), nullptr);
    EXPECT_EQ(new_table(65536), nullptr);
    hash_t* big = new_table(65535);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(table_size(big), 65535);
    hash_delete(big);
}

TEST(Hash, WithoutMemoryForBucketsTheTableKeepsItsSize)
{
    hash_t* t = new_table(0);
    Items items;
    // Fourteen items fill 7 buckets to load 200, so the next add is due to grow.
    for (int n = 0; n < 14; ++n) {
        Item* it = items.make("k" + std::to_string(n));
        hash_add(t, it->key, it);
    }
    Item* fifteenth = items.make("k14");
    {
        FailingAllocations failing;
        EXPECT_EQ(new_table(0), nullptr);
        EXPECT_EQ(hash_add(t, fifteenth->key, fifteenth), 0);  // items need no memory
        // The bucket allocation fails but the add still succeeds, keeping 7 buckets and all items.
        EXPECT_EQ(table_size(t), 7);
    }
    EXPECT_EQ(keys_in_order(t).size(), 15u);
    // "k3" was the fourth item made and is still found after the failed growth.
    EXPECT_EQ(hash_get(t, "k3"), &items.store[3]);
    Item* sixteenth = items.make("k15");
    hash_add(t, sixteenth->key, sixteenth);
    // With memory back, the next add grows to 15.
    EXPECT_EQ(table_size(t), 15);
    hash_delete(t);
}

TEST(Hash, PreconditionsAreAssertions)
{
    hash_t* t = new_table(0);
    // EXPECT_DEATH matches the assertion text printed when the precondition fails.
    EXPECT_DEATH(hash_first(t, nullptr), "0 != iterp");
    EXPECT_DEATH(hash_get(nullptr, "x"), "0 != table");
    hash_delete(t);
}

TEST(Hash, ConcurrentAddsGetsAndRemoves)
{
    hash_t* t = new_table(0);
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2000;
    // All items are made before the threads start, so no deque is touched while they run.
    std::vector<Items> items(kThreads);
    for (int w = 0; w < kThreads; ++w)
        for (int i = 0; i < kPerThread; ++i)
            items[w].make("t" + std::to_string(w) + "-" + std::to_string(i), i);
    Items shared;
    for (int w = 0; w < kThreads; ++w) shared.make("shared", w);

    std::atomic<int> missing{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kThreads; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < kPerThread; ++i) {
                Item* it = &items[w].store[i];
                hash_add(t, it->key, it);
                // Each thread's keys are its own, so no other thread removes one before this
                // lookup; any miss is counted.
                if (hash_get(t, it->key) != it) ++missing;
                hash_add(t, "shared", &shared.store[w]);  // replaced by whoever comes last
                if (i % 2) hash_remove(t, it->key);
                hash_iter_t iter;
                if (i % 500 == 0)
                    for (void* p = hash_first(t, &iter); p; p = hash_next(t, &iter)) {
                    }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(missing.load(), 0);
    hash_stat_t st;
    hash_stat(t, &st);
    // Even i survive, 1000 per thread, plus the one "shared" item: 4001.
    EXPECT_EQ(st.hs_items_stored, static_cast<uint32_t>(kThreads * kPerThread / 2 + 1));
    // Iteration must reach exactly the stored count.
    EXPECT_EQ(keys_in_order(t).size(), st.hs_items_stored);
    hash_delete(t);
}

}  // namespace
