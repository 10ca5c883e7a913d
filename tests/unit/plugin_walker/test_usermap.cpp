// The user map: numbering, names through the accounts of tests/unit/accounts
// (nss_wrapper), the order of the core's hash table, and concurrent use.
#include "usermap.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/logon.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"
#include "support.h"

namespace {

// The name usermap_name is expected to give a known account: the host's short name, a backslash,
// then the account.
std::string host_name(const char* account)
{
    char host[256];
    logon_host_short_name(host, sizeof host);
    return std::string(host) + "\\" + account;
}

// Each test gets a fresh map, freed in TearDown. logs captures the log so that failed account
// lookups can be checked.
class UserMap : public testing::Test {
protected:
    void SetUp() override
    {
        map = usermap_new();
        ASSERT_NE(map, nullptr);
    }
    void TearDown() override { usermap_delete(map); }
    std::string log() const { return logs.text(); }

    tvx_test::CapturedLog logs;
    usermap_s* map = nullptr;
};

}  // namespace

TEST_F(UserMap, OwnersAreNumberedInOrderOfFirstAppearanceAndNamed)
{
    const std::string bob = usermap_lookup_or_add(map, 4102);
    const std::string root = usermap_lookup_or_add(map, 0);
    const std::string unknown = usermap_lookup_or_add(map, 777777);
    // The SID text is "S-1-22-1-" followed by the decimal uid, whether or not an account exists
    // for it.
    EXPECT_EQ(bob, "S-1-22-1-4102");
    EXPECT_EQ(root, "S-1-22-1-0");
    EXPECT_EQ(unknown, "S-1-22-1-777777");
    // A second sight changes nothing and hands out the same text.
    EXPECT_EQ(usermap_lookup_or_add(map, 4102), usermap_lookup_or_add(map, 4102));

    // Numbers start at 1 and follow first appearance, so uids 4102, 0 and 777777 get 1, 2 and 3.
    EXPECT_EQ(usermap_number(map, bob.c_str()), 1u);
    EXPECT_EQ(usermap_number(map, root.c_str()), 2u);
    EXPECT_EQ(usermap_number(map, unknown.c_str()), 3u);
    EXPECT_EQ(usermap_name(map, bob.c_str()), host_name("bob"));
    EXPECT_EQ(usermap_name(map, root.c_str()), host_name("root"));
    EXPECT_EQ(usermap_name(map, unknown.c_str()), unknown) << "an unknown uid keeps its SID text";
    // The failed name lookup for the unknown uid is logged with error 2.
    EXPECT_NE(log().find("Failed to LookupAccountSid(S-1-22-1-777777) 2\n"), std::string::npos)
        << log();

    // SID texts compare without regard to case; absent ones have no number.
    EXPECT_EQ(usermap_number(map, "s-1-22-1-4102"), 1u);
    // uid 4101 was never added, and 0 is the number reported for an absent SID.
    EXPECT_EQ(usermap_number(map, "S-1-22-1-4101"), 0u);
    // Absent SIDs, the empty text among them, are named USERMAP_FAILED_NAME rather than echoed
    // back.
    EXPECT_STREQ(usermap_name(map, "S-1-22-1-4101"), USERMAP_FAILED_NAME);
    EXPECT_STREQ(usermap_name(map, ""), USERMAP_FAILED_NAME);
    EXPECT_EQ(usermap_number(map, ""), 0u);
}

// The map iterates as the core's 101-bucket hash table does: by bucket of
// the case-folded hash, so result files list owners in that order.
TEST_F(UserMap, EntriesComeInTheHashTablesOrder)
{
    std::set<std::string> added;
    // Adds 43 uids: 1000, 1007, and so on up to 1294.
    for (uid_t uid = 1000; uid < 1300; uid += 7) added.insert(usermap_lookup_or_add(map, uid));
    std::set<std::string> seen;
    int last_bucket = -1;
    usermap_iter_t iter;
    for (const char* sid = usermap_first(map, &iter); sid; sid = usermap_next(map, &iter)) {
        // Buckets may never decrease along the iteration. Order within one bucket is not checked.
        const int bucket = hash_string_icase(sid) % USERMAP_BUCKETS;
        EXPECT_GE(bucket, last_bucket) << sid;
        last_bucket = bucket;
        EXPECT_TRUE(seen.insert(sid).second) << sid;
    }
    EXPECT_EQ(seen, added);
}

TEST_F(UserMap, ConcurrentLookupsAddEachOwnerOnce)
{
    constexpr int kThreads = 6;
    constexpr uid_t kOwners = 120;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (uid_t i = 0; i < kOwners; ++i) {
                // Odd threads walk the uids upward and even threads walk them downward, so threads
                // race to add the same uids from both ends.
                const uid_t uid = 50000 + (t % 2 ? i : kOwners - 1 - i);
                const char* sid = usermap_lookup_or_add(map, uid);
                ASSERT_NE(sid, nullptr);
                EXPECT_NE(usermap_number(map, sid), 0u);
                // The uids 50000 to 50119 are expected to have no account, so each name equals its
                // SID text.
                EXPECT_STREQ(usermap_name(map, sid), sid);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<uint32_t> numbers;
    usermap_iter_t iter;
    for (const char* sid = usermap_first(map, &iter); sid; sid = usermap_next(map, &iter))
        numbers.insert(usermap_number(map, sid));
    // 120 distinct numbers running from 1 to 120 mean that every uid got exactly one number and
    // none was skipped or repeated.
    EXPECT_EQ(numbers.size(), kOwners);
    EXPECT_EQ(*numbers.begin(), 1u);
    EXPECT_EQ(*numbers.rbegin(), kOwners);
}
