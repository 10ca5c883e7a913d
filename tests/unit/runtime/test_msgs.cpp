#include "runtime/msgs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/pool.h"
#include "runtime/syslog.h"
#include "support.h"

namespace {

// The repeat table is process-wide: each test starts from an empty table
// and flushes what it leaves into its own log directory.
class MsgsTest : public testing::Test {
protected:
    void SetUp() override
    {
        msgs_flush(1);
        syslog_force_directory(dir.path().c_str());
    }
    void TearDown() override { msgs_flush(1); }

    // The messages of the application log, without time stamp and level.
    std::vector<std::string> messages() const
    {
        std::vector<std::string> out;
        const std::string text = tvx_test::read_file(dir.file("application.log"));
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(start, end - start);
            size_t body = line.find("]: ");
            out.push_back(body == std::string::npos ? line : line.substr(body + 3));
            start = end + 1;
        }
        return out;
    }
    std::string levels() const { return tvx_test::read_file(dir.file("application.log")); }

    tvx_test::TempDir dir;
};

using Strings = std::vector<std::string>;

}  // namespace

using Msgs = MsgsTest;

TEST_F(Msgs, RepeatedWarningIsWrittenAtPowersOfTwo)
{
    for (int i = 0; i < 5; ++i) msgs_log(4, "disk %s is slow\n", "sda");
    EXPECT_EQ(messages(), (Strings{"disk sda is slow", "disk sda is slow",
                                   "disk sda is slow (repeated 2 times)"}));
    msgs_flush(0);
    EXPECT_EQ(messages().size(), 4u);
    EXPECT_EQ(messages().back(), "disk sda is slow");
    msgs_flush(0);  // nothing pending any more
    EXPECT_EQ(messages().size(), 4u);
}

TEST_F(Msgs, SteadyRepeatsDoubleTheInterval)
{
    for (int i = 0; i < 21; ++i) msgs_log(6, "tick");
    msgs_flush(0);
    EXPECT_EQ(messages(),
              (Strings{"tick", "tick", "tick (repeated 2 times)", "tick (repeated 4 times)",
                       "tick (repeated 8 times)", "tick (repeated 5 times)"}));
}

TEST_F(Msgs, SevereLevelsAreNeverSuppressed)
{
    for (int level = 0; level <= 3; ++level)
        for (int i = 0; i < 5; ++i) msgs_log(level, "failure");
    EXPECT_EQ(messages(), Strings(20, "failure"));
}

TEST_F(Msgs, SameTextAtAnotherLevelIsAnotherMessage)
{
    msgs_log(4, "same");
    msgs_log(5, "same");
    msgs_log(12, "same");  // level 4 again: only the low bits count, second occurrence
    EXPECT_EQ(messages(), (Strings{"same", "same", "same"}));
    const std::string text = levels();
    EXPECT_NE(text.find(":NOTIC]: same"), std::string::npos);
}

TEST_F(Msgs, NewMessageEvictsTheLeastSeenSlot)
{
    // Every slot seen five times (one occurrence pending) except w9, seen
    // three times but most recently: fewest sightings decide, not age.
    for (int round = 0; round < 5; ++round)
        for (int i = 0; i < 32; ++i)
            if (i != 9) msgs_log(4, "w%d", i);
    for (int round = 0; round < 3; ++round) msgs_log(4, "w9");
    const size_t before = messages().size();
    msgs_log(4, "w32");
    const Strings all = messages();
    const Strings tail(all.begin() + static_cast<long>(before), all.end());
    EXPECT_EQ(tail, (Strings{"w9", "w32"}));  // w9's pending occurrence, then the newcomer
}

TEST_F(Msgs, EvictionTiesGoToTheEarliestSeen)
{
    for (int round = 0; round < 3; ++round)
        for (int i = 0; i < 32; ++i) msgs_log(4, "t%d", i);
    // All seen three times: the earliest, t0, makes room and shows its
    // pending occurrence.  The newcomer, seen once, is the next victim and
    // has nothing pending.
    const size_t before = messages().size();
    msgs_log(4, "t32");
    msgs_log(4, "t33");
    const Strings all = messages();
    const Strings tail(all.begin() + static_cast<long>(before), all.end());
    EXPECT_EQ(tail, (Strings{"t0", "t32", "t33"}));
    // t1 kept its slot: its fourth occurrence is due now with a count.
    msgs_log(4, "t1");
    EXPECT_EQ(messages().back(), "t1 (repeated 2 times)");
}

TEST_F(Msgs, FlushWithReleaseForgetsEveryMessage)
{
    for (int i = 0; i < 3; ++i) msgs_log(4, "again");
    msgs_flush(1);
    msgs_log(4, "again");  // a fresh first occurrence
    EXPECT_EQ(messages(), (Strings{"again", "again", "again", "again"}));
}

TEST_F(Msgs, ErrnoSuffixAndErrorState)
{
    errno = ENOENT;
    msgs_log_errno(3, "open %s failed\n", "f.txt");
    EXPECT_EQ(errno, ENOENT);  // logging leaves the caller's error alone
    errno = 9999;
    msgs_log_last_error(3, "odd");
    EXPECT_EQ(errno, 9999);
    errno = EACCES;
    msgs_log(4, "plain");
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(messages(), (Strings{"open f.txt failed (Error 2: No such file or directory)",
                                   "odd (Error 9999)", "plain"}));
}

TEST_F(Msgs, MessagesAreCutAtOneThousandBytes)
{
    const std::string huge(3000, 'm');
    msgs_log(3, "%s", huge.c_str());
    errno = ENOENT;
    msgs_log_errno(3, "%s", huge.c_str());
    const Strings got = messages();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], std::string(999, 'm'));
    EXPECT_EQ(got[1], std::string(999, 'm'));  // no room left for the suffix
}

TEST_F(Msgs, NoMemoryMessage)
{
    msgs_log_no_memory("widget");
    EXPECT_NE(levels().find(" CRIT]: Error: Unable to allocate memory for widget.\n"),
              std::string::npos);
}

TEST_F(Msgs, ErrorTexts)
{
    char* text = msgs_error_string(ENOENT);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "No such file or directory");
    pool_default_free(text);
    EXPECT_EQ(msgs_error_string(99999), nullptr);
    errno = EACCES;
    text = msgs_errno_string();
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "Permission denied");
    EXPECT_EQ(errno, EACCES);
    pool_default_free(text);
    text = msgs_last_error_string();
    EXPECT_STREQ(text, "Permission denied");
    pool_default_free(text);
}
