// Progress of a walk: totals and counts done, and the rates of the last ten
// seconds from 100 slots of a tenth of a second each.  Times are
// microseconds of the monotonic clock; callers pass them in, so the rates
// can be checked against a clock of the test's choosing.  Not locked: the
// job's lock guards it.
#pragma once

#include <cstdint>

#define WALKPERF_SLOTS 100
#define WALKPERF_SLOT_US 100000
#define WALKPERF_WINDOW_US 10000000

typedef struct walkperf_snapshot_s {
    uint32_t files_total;
    uint32_t dirs_total;
    uint32_t files_done;
    uint32_t dirs_done;
    double files_per_second;
    double dirs_per_second;
} walkperf_snapshot_t;

typedef struct walkperf_stats_s {
    int64_t start_us;
    uint64_t counter;
    uint32_t slot_files[WALKPERF_SLOTS];
    uint32_t slot_dirs[WALKPERF_SLOTS];
    walkperf_snapshot_t snapshot;
} walkperf_stats_s;

// The monotonic clock in microseconds.
int64_t walkperf_now_us(void);

void walkperf_init(walkperf_stats_s* stats, int64_t now_us);
void walkperf_file_queued(walkperf_stats_s* stats, uint32_t count);
void walkperf_file_dropped(walkperf_stats_s* stats, uint32_t count);
void walkperf_dir_queued(walkperf_stats_s* stats);
void walkperf_file_done(walkperf_stats_s* stats, uint32_t count, int64_t now_us);
void walkperf_dir_done(walkperf_stats_s* stats, int64_t now_us);
// Refreshes the two rates of the snapshot.
void walkperf_update_rates(walkperf_stats_s* stats, int64_t now_us);
