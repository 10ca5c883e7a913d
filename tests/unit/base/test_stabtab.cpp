// Tables of string tables: inner tables made on first use, and deleted
// exactly once whichever way their entry goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/pool.h"
#include "base/stab.h"
#include "base/stabtab.h"

namespace {

// Records inner tables as they are deleted: each test's inner table holds a
// pointer whose value destructor lands here.
std::vector<int> deleted;
void note_deleted(void* id)
{
    deleted.push_back(*static_cast<int*>(id));
}

stab_t* marked_inner(int* id)
{
    stab_t* inner = stab_new(nullptr);
    stab_addp_ref(inner, "marker", id, note_deleted);
    return inner;
}

}  // namespace

TEST(Stabtab, SettersCreateInnerTablesOnFirstUse)
{
    stab_t* outer = stabtab_new2(STAB_CASE_SENSITIVE);
    EXPECT_EQ(nullptr, stabtab_get(outer, "eth0"));
    EXPECT_EQ(0, stabtab_set(outer, "eth0", "Address", "10.0.0.1"));
    EXPECT_EQ(0, stabtab_setn(outer, "eth0", "mtu", 1500));
    EXPECT_EQ(0, stabtab_setu(outer, "eth0", "flags", 7u));
    EXPECT_EQ(0, stabtab_setl(outer, "eth0", "bytes", INT64_C(1) << 40));
    EXPECT_EQ(0, stabtab_setd(outer, "eth0", "load", 0.25));
    EXPECT_EQ(0, stabtab_setb(outer, "eth0", "up", 1));
    EXPECT_EQ(0, stabtab_setp(outer, "eth0", "ctx", outer));
    EXPECT_EQ(0, stabtab_set(outer, "ETH0", "Address", "other"));

    stab_t* inner = stabtab_get(outer, "eth0");
    ASSERT_NE(nullptr, inner);
    EXPECT_EQ(7, stab_size(inner));
    // Outer names follow the outer flags; inner keys always ignore case.
    EXPECT_STREQ("10.0.0.1", stab_get(inner, "ADDRESS"));
    EXPECT_EQ(1500, stab_getn(inner, "mtu"));
    EXPECT_EQ(INT64_C(1) << 40, stab_getl(inner, "bytes"));
    EXPECT_EQ(1, stab_getb(inner, "up"));
    EXPECT_EQ(outer, stab_getp(inner, "ctx"));
    EXPECT_EQ(2, stab_size(outer));
    EXPECT_STREQ("other", stab_get(stabtab_get(outer, "ETH0"), "address"));
    stabtab_delete(outer);
}

TEST(Stabtab, ReplaceRemoveAndDeleteEachDeleteTheInnerTableOnce)
{
    deleted.clear();
    int ids[4] = {0, 1, 2, 3};
    stab_t* outer = stabtab_new();
    ASSERT_EQ(0, stabtab_replace(outer, "a", marked_inner(&ids[0])));
    ASSERT_EQ(0, stabtab_replace(outer, "a", marked_inner(&ids[1])));  // deletes 0
    stab_t* same = stabtab_get(outer, "a");
    ASSERT_EQ(0, stabtab_replace(outer, "A", same));  // storing it again keeps it
    EXPECT_EQ(std::vector<int>{0}, deleted);

    ASSERT_EQ(0, stabtab_replace(outer, "b", marked_inner(&ids[2])));
    EXPECT_EQ(0, stabtab_remove(outer, "b"));  // deletes 2
    EXPECT_EQ(2, stabtab_remove(outer, "b"));
    ASSERT_EQ(0, stabtab_replace(outer, "c", marked_inner(&ids[3])));
    stabtab_delete(outer);  // deletes 1 and 3
    std::sort(deleted.begin() + 2, deleted.end());
    EXPECT_EQ((std::vector<int>{0, 2, 1, 3}), deleted);
}

TEST(Stabtab, MergeCopiesOneInnerTable)
{
    stab_t* outer = stabtab_new();
    stabtab_set(outer, "defaults", "port", "4092");
    stabtab_set(outer, "defaults", "name", "agent");
    stab_t* dest = stab_new("port", "1", "kept", "yes", nullptr);
    EXPECT_EQ(0, stabtab_merge(dest, outer, "defaults"));
    EXPECT_EQ(0, stabtab_merge(dest, outer, "absent"));
    EXPECT_EQ(3, stab_size(dest));
    EXPECT_STREQ("4092", stab_get(dest, "port"));
    EXPECT_STREQ("agent", stab_get(dest, "name"));
    stab_delete(dest);
    stabtab_delete(outer);
}

TEST(Stabtab, PoolDeletesTheOuterAndInnerTables)
{
    deleted.clear();
    int id = 9;
    pool_t* pool = pool_new();
    stab_t* outer = stabtab_pnew(pool);
    ASSERT_EQ(0, stabtab_replace(outer, "x", marked_inner(&id)));
    pool_delete(pool);
    EXPECT_EQ(std::vector<int>{9}, deleted);
}
