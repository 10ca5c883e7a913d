// Priority queues: extraction order, ties, replacing the top, and the
// queue without a comparison.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "base/priq.h"

namespace {

void* item(intptr_t n)
{
    return reinterpret_cast<void*>(n);
}
intptr_t value(void* p)
{
    return reinterpret_cast<intptr_t>(p);
}
int by_value(const void* a, const void* b)
{
    return static_cast<int>(reinterpret_cast<intptr_t>(a) - reinterpret_cast<intptr_t>(b));
}
// Ranks by the tens digit only, so items with the same tens tie.
int by_tens(const void* a, const void* b)
{
    return static_cast<int>(value(const_cast<void*>(a)) / 10 - value(const_cast<void*>(b)) / 10);
}

std::vector<intptr_t> g_destroyed;
void record_destroy(void* p)
{
    g_destroyed.push_back(value(p));
}

std::vector<intptr_t> drain(priq_t* q)
{
    std::vector<intptr_t> out;
    while (priq_size(q) > 0) out.push_back(value(priq_extract_top(q)));
    return out;
}

using V = std::vector<intptr_t>;

TEST(Priq, ExtractsHighestFirst)
{
    struct Case {
        V in, out;
    } cases[] = {
        {{3, 1, 4, 1, 5}, {5, 4, 3, 1, 1}},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9}, {9, 8, 7, 6, 5, 4, 3, 2, 1}},
        {{9, 8, 7, 6, 5, 4, 3, 2, 1}, {9, 8, 7, 6, 5, 4, 3, 2, 1}},
        {{2}, {2}},
    };
    for (const Case& c : cases) {
        priq_t* q = priq_new(by_value, nullptr);
        for (intptr_t v : c.in) ASSERT_EQ(priq_insert(q, item(v)), 0);
        EXPECT_EQ(value(priq_top(q)), c.out.front());
        EXPECT_EQ(drain(q), c.out);
        EXPECT_EQ(priq_top(q), nullptr);
        EXPECT_EQ(priq_extract_top(q), nullptr);
        priq_delete(q);
    }
}

TEST(Priq, TiesNeverMoveAnItem)
{
    priq_t* q = priq_new(by_tens, nullptr);
    for (intptr_t v : {10, 11, 12, 20, 13}) priq_insert(q, item(v));
    // Heap order by the sift rules: 20 rises above 11 and then 10 only.
    array_t* heap = priq_to_array(q);
    V slots;
    for (int i = 0; i < array_size(heap); ++i) slots.push_back(value(array_get(heap, i)));
    EXPECT_EQ(slots, (V{20, 10, 12, 11, 13}));
    // Each extraction moves the last slot to the top, where ties keep it.
    EXPECT_EQ(drain(q), (V{20, 13, 11, 12, 10}));
    priq_delete(q);
}

TEST(Priq, ReplaceTopDestroysTheOldTop)
{
    priq_t* q = priq_new(by_value, record_destroy);
    g_destroyed.clear();
    EXPECT_EQ(priq_replace_top(q, item(4)), 0);  // empty: appended
    for (intptr_t v : {7, 2, 5}) priq_insert(q, item(v));
    EXPECT_EQ(priq_compare_top(q, item(7)), 0);
    EXPECT_GT(priq_compare_top(q, item(1)), 0);
    EXPECT_EQ(priq_replace_top(q, item(1)), 0);
    EXPECT_EQ(g_destroyed, V{7});
    EXPECT_EQ(priq_replace_top(q, priq_top(q)), 0);  // same item: kept alive
    EXPECT_EQ(g_destroyed, V{7});
    EXPECT_EQ(drain(q), (V{5, 4, 2, 1}));
    EXPECT_EQ(priq_comparator(q), by_value);
    priq_insert(q, item(3));
    priq_insert(q, item(8));
    priq_delete(q);
    EXPECT_EQ(g_destroyed, (V{7, 8, 3}));
}

TEST(Priq, WithoutComparisonFirstInFirstOut)
{
    priq_t* q = priq_new(nullptr, nullptr);
    for (intptr_t v : {3, 1, 4, 1, 5}) priq_insert(q, item(v));
    EXPECT_EQ(priq_compare_top(q, item(9)), 0);
    EXPECT_EQ(drain(q), (V{3, 1, 4, 1, 5}));
    priq_delete(q);
    priq_delete(nullptr);
}

}  // namespace
