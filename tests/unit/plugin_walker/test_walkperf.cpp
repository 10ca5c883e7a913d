// Walk progress and its rates over the last ten seconds, on a clock of the
// test's own.
#include "walkperf.h"

#include <gtest/gtest.h>

namespace {

constexpr int64_t kStart = 1000000000;

TEST(WalkPerf, RatesCoverTheSlotsSeenSoFar)
{
    walkperf_stats_s stats;
    walkperf_init(&stats, kStart);
    walkperf_file_queued(&stats, 30);
    walkperf_dir_queued(&stats);
    walkperf_file_done(&stats, 10, kStart + 50000);
    walkperf_file_done(&stats, 10, kStart + 250000);
    walkperf_dir_done(&stats, kStart + 450000);
    walkperf_update_rates(&stats, kStart + 500000);
    // Half a second: 20 files and one directory.
    EXPECT_DOUBLE_EQ(stats.snapshot.files_per_second, 40.0);
    EXPECT_DOUBLE_EQ(stats.snapshot.dirs_per_second, 2.0);
    EXPECT_EQ(stats.snapshot.files_total, 30u);
    EXPECT_EQ(stats.snapshot.files_done, 20u);
    EXPECT_EQ(stats.snapshot.dirs_total, 1u);
    EXPECT_EQ(stats.snapshot.dirs_done, 1u);
    walkperf_file_dropped(&stats, 5);
    EXPECT_EQ(stats.snapshot.files_total, 25u);
}

TEST(WalkPerf, OldSlotsLeaveTheWindow)
{
    walkperf_stats_s stats;
    walkperf_init(&stats, kStart);
    walkperf_file_done(&stats, 100, kStart);
    // 9.95 s later the first slot is still inside the window...
    walkperf_update_rates(&stats, kStart + 9950000);
    EXPECT_NEAR(stats.snapshot.files_per_second, 100 / 9.95, 1e-9);
    // ...and one slot further it has left it.
    walkperf_update_rates(&stats, kStart + 10050000);
    EXPECT_EQ(stats.snapshot.files_per_second, 0.0);
    // A long silence clears every slot at once.
    walkperf_file_done(&stats, 10, kStart + 10060000);
    walkperf_update_rates(&stats, kStart + 60000000);
    EXPECT_EQ(stats.snapshot.files_per_second, 0.0);
    EXPECT_EQ(stats.snapshot.files_done, 110u);
}

TEST(WalkPerf, AClockGoingBackwardsRestartsTheSlot)
{
    walkperf_stats_s stats;
    walkperf_init(&stats, kStart);
    walkperf_file_done(&stats, 4, kStart - 1000);
    walkperf_update_rates(&stats, kStart + 200000 - 1000);
    EXPECT_DOUBLE_EQ(stats.snapshot.files_per_second, 4 / 0.2);
    walkperf_update_rates(&stats, kStart - 1000);
    EXPECT_EQ(stats.snapshot.dirs_per_second, 0.0);
}

}  // namespace
