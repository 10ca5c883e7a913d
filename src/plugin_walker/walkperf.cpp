// Walk progress and its ten-second rates.
#include "walkperf.h"

#include <time.h>

#include <cstring>

namespace {

// Moves the slot window up to now; returns the time spent in the current
// slot.
int64_t advance(walkperf_stats_s* stats, int64_t now_us)
{
    // Pulls the slot start back to a time earlier than itself, so the differences below are never
    // negative.
    if (stats->start_us > now_us) stats->start_us = now_us;
    // A gap longer than the whole window leaves every slot stale: all are cleared at once, and the
    // counter still moves on by a full round so the window's first index stays correct.
    if (now_us - stats->start_us > WALKPERF_WINDOW_US) {
        std::memset(stats->slot_files, 0, sizeof stats->slot_files);
        std::memset(stats->slot_dirs, 0, sizeof stats->slot_dirs);
        stats->counter += WALKPERF_SLOTS;
        stats->start_us = now_us;
    }
    // Each tenth of a second that has passed moves the counter on and clears the slot it reuses;
    // 250 ms after start_us this takes two steps and leaves 50 ms.
    while (now_us - stats->start_us >= WALKPERF_SLOT_US) {
        stats->start_us += WALKPERF_SLOT_US;
        ++stats->counter;
        const uint64_t slot = stats->counter % WALKPERF_SLOTS;
        stats->slot_files[slot] = 0;
        stats->slot_dirs[slot] = 0;
    }
    return now_us - stats->start_us;
}

}  // namespace

int64_t walkperf_now_us(void)
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

void walkperf_init(walkperf_stats_s* stats, int64_t now_us)
{
    std::memset(stats, 0, sizeof *stats);
    stats->start_us = now_us;
}

void walkperf_file_queued(walkperf_stats_s* stats, uint32_t count)
{
    stats->snapshot.files_total += count;
}

void walkperf_file_dropped(walkperf_stats_s* stats, uint32_t count)
{
    // Files dropped for lack of an owner were counted as queued but never finish, so they leave
    // the total.
    stats->snapshot.files_total -= count;
}

void walkperf_dir_queued(walkperf_stats_s* stats)
{
    ++stats->snapshot.dirs_total;
}

void walkperf_file_done(walkperf_stats_s* stats, uint32_t count, int64_t now_us)
{
    advance(stats, now_us);
    stats->snapshot.files_done += count;
    stats->slot_files[stats->counter % WALKPERF_SLOTS] += count;
}

void walkperf_dir_done(walkperf_stats_s* stats, int64_t now_us)
{
    advance(stats, now_us);
    ++stats->snapshot.dirs_done;
    ++stats->slot_dirs[stats->counter % WALKPERF_SLOTS];
}

void walkperf_update_rates(walkperf_stats_s* stats, int64_t now_us)
{
    const int64_t remainder = advance(stats, now_us);
    // The oldest slot still in the window; before 100 slots have passed, the first slot.
    const uint64_t first =
        stats->counter >= WALKPERF_SLOTS ? stats->counter - (WALKPERF_SLOTS - 1) : 0;
    uint64_t files = 0, dirs = 0;
    for (uint64_t i = first; i <= stats->counter; ++i) {
        files += stats->slot_files[i % WALKPERF_SLOTS];
        dirs += stats->slot_dirs[i % WALKPERF_SLOTS];
    }
    // Full slots before the current one plus the time spent in it: counter 150, first 51 and 50 ms
    // give 9.95 s.
    const double seconds =
        (double(stats->counter - first) * WALKPERF_SLOT_US + double(remainder)) * 1e-6;
    stats->snapshot.files_per_second = seconds > 0 ? double(files) / seconds : 0;
    stats->snapshot.dirs_per_second = seconds > 0 ? double(dirs) / seconds : 0;
}
