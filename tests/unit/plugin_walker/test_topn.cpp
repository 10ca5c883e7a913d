// The top-N lists: bounded, strictly-better replacement, ties kept, and the
// merge that lists each file once with its flags joined.
#include "topn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Only size, atime and mtime vary between tests. Every view lies under "/root/d", and the 7 passed
// here is the pi the merge test expects back.
walker_file_view file(const char* name, uint64_t size, uint32_t atime, uint32_t mtime)
{
    return walker_file_view{"/root/d", name, 7, size, atime, mtime, 1, ""};
}

// Takes the records by value so that the result of take_sorted can be passed straight in.
std::vector<std::string> names(std::vector<walker_file_rec> recs)
{
    std::vector<std::string> out;
    for (const auto& rec : recs) out.emplace_back(rec.name());
    return out;
}

TEST(TopN, KeepsTheBestAndPrefersEntriesHeldOnTies)
{
    topn_list largest(TOPN_LARGEST, 2);
    largest.offer(file("a", 10, 0, 0));
    largest.offer(file("b", 30, 0, 0));
    largest.offer(file("c", 10, 0, 0));  // ties the worst kept: not taken
    largest.offer(file("d", 20, 0, 0));
    // With room for two, a(10) and b(30) fill the list. c(10) only ties the worst kept and is
    // refused, and d(20) then displaces a, so best-first order gives b, d.
    EXPECT_EQ(names(largest.take_sorted()), (std::vector<std::string>{"b", "d"}));

    topn_list oldest(TOPN_OLDEST_ACCESS, 2);
    for (auto f : {file("a", 0, 50, 0), file("b", 0, 40, 0), file("c", 0, 60, 0),
                   file("d", 0, 10, 0)})
        oldest.offer(f);
    // Oldest access keeps the smallest atimes. a(50) and b(40) fill the list, c(60) is worse than
    // both, and d(10) evicts a, giving d(10) then b(40).
    EXPECT_EQ(names(oldest.take_sorted()), (std::vector<std::string>{"d", "b"}));

    topn_list newest(TOPN_NEWEST_MODIFICATION, 1);
    newest.offer(file("a", 0, 0, 5));
    newest.offer(file("b", 0, 0, 9));
    newest.offer(file("c", 0, 0, 9));
    // b and c tie on mtime 9, so c does not displace the b already held.
    EXPECT_EQ(names(newest.take_sorted()), (std::vector<std::string>{"b"}));

    topn_list none(TOPN_OLDEST_MODIFICATION, 0);
    none.offer(file("a", 1, 1, 1));
    // A capacity of zero keeps nothing at all.
    EXPECT_EQ(none.size(), 0u);
}

TEST(TopN, MergeListsEachFileOnceWithItsFlags)
{
    topn_lists lists(1, 1, 1, 1);
    lists.offer(file("big-new", 100, 50, 90));
    lists.offer(file("old", 1, 10, 10));
    // Each of the four lists holds one entry. big-new wins largest and newest modification, and
    // old wins both oldest lists, so the merge yields two records.
    const auto merged = lists.merge();
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(merged[0].path, "/root/d/big-new");
    EXPECT_EQ(merged[0].ff, uint32_t(TOPN_LARGEST | TOPN_NEWEST_MODIFICATION));  // 9
    EXPECT_EQ(merged[1].name(), "old");
    EXPECT_EQ(merged[1].ff, uint32_t(TOPN_OLDEST_ACCESS | TOPN_OLDEST_MODIFICATION));
    EXPECT_EQ(merged[1].pi, 7u);
}

}  // namespace
