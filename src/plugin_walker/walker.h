// The walker: the engine behind "filewalk-start".  Each walk is a job whose
// thread scans directories depth-first (one statx per entry, relative to
// the open directory) and hands the files, in batches of one directory, to
// a work queue shared by all jobs.  Directory records finish bottom-up
// once their files and subdirectories have finished; each finished record
// goes to the directory callback, and when the root finishes the summary
// callback gets the totals and the interesting files.
//
// Lock order: walker lock, then job lock.  Callbacks run with neither held.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "filetype.h"
#include "topn.h"
#include "usermap.h"
#include "walkperf.h"


// Job states.
enum { WALKER_WALKING = 0, WALKER_DONE = 1, WALKER_FINAL = 2 };

// Files queued by all jobs beyond which a job's scan pauses.
#define WALKER_QUEUE_LIMIT 50000
// Files handed to the work queue as one item.
#define WALKER_BATCH_FILES 512

// A histogram entry: (count, bytes) under a key (a file-type key, or an
// owner's SID text from the job's user map).
typedef struct walker_hist_ent_s {
    uintptr_t key;
    uint32_t count;
    uint64_t bytes;
} walker_hist_ent;
// Entries in order of first appearance.
typedef std::vector<walker_hist_ent> walker_hist;

typedef struct walker_job_s walker_job;

// A directory as the directory callback sees it.
typedef struct walker_dir_s {
    walker_job* job;
    std::string wd_dirname;  // full path
    int references;
    walker_dir_s* parent;
    uint32_t pi;
    uint32_t at, mt, ct;
    const char* owner;  // SID text, "" when unreadable
    uint32_t id;
    uint32_t lf, ld, ll;
    uint64_t ls;
    walker_hist owners, types;
    uint64_t lfz;
    uint32_t omt, aat;
    uint32_t cf, cd, cl;
    uint64_t cs;
    walker_hist cowners, ctypes;
    uint64_t atime_sum;
    dev_t dev;
    ino_t ino;
    bool enter;  // false for a directory that repeats an ancestor (a loop)
    const char* name() const;
} walker_dir_s;

// What the summary callback gets.
typedef struct walker_summary_s {
    std::string root;
    uint32_t start_time, end_time;
    uint32_t total_files, total_dirs;
    uint64_t total_bytes;
    std::vector<walker_file_rec> interesting;
} walker_summary;

// Callbacks return nonzero to go on; 0 aborts the walk.
typedef struct walker_callbacks_s {
    int (*summary)(const walker_summary* summary, filetype_matcher_s* matcher, usermap_s* map,
                   void* user_data);
    int (*directory)(const walker_dir_s* dir, filetype_matcher_s* matcher, usermap_s* map,
                     void* user_data);
    int (*file)(const walker_file_rec* file, filetype_matcher_s* matcher, usermap_s* map,
                void* user_data);
    // Last, on the job thread, once nothing of the walk runs any more
    // (after the summary, or instead of it when the walk was aborted or
    // its root could not be read); may be null.
    void (*finished)(void* user_data);
} walker_callbacks;

typedef struct walker_s walker_s;

typedef struct walker_job_params_s {
    const char* root;
    const char* file_types;
    uint32_t max_large, max_old_mtime, max_old_atime, max_new_mtime;
    const char* user;
    const char* password;
    walker_callbacks callbacks;
    void* user_data;
    uint32_t handle;  // names the job in listings
    // Held by the job until it is freed, so user_data outlives every
    // callback whoever drops it first.
    std::shared_ptr<void> keep_alive;
} walker_job_params;

// Null when memory or a thread resource ran out (logged).
walker_s* walker_new(unsigned threads);
// Stops and joins every job, then the work queue; every thread of the
// walker has ended when it returns.
void walker_delete(walker_s* walker);
void walker_set_parallelism(walker_s* walker, unsigned threads);

// Starts a job; 1 on success, else 0 with errno (13115, 13114) and a fixed
// text in *error_text.
int walker_start_job(walker_s* walker, const walker_job_params* params, const char** error_text);
// 1 when a job for user_data is there and not final, copying its progress
// (rates refreshed) into snapshot when not null; final jobs met on the way
// are joined and dropped.
int walker_snapshot(walker_s* walker, void* user_data, walkperf_snapshot_t* snapshot);
// Removes the job of user_data, aborts it and joins its thread; 1 when
// there was one.  The job's callbacks have all returned when this returns.
int walker_stop_job(walker_s* walker, void* user_data);
// What a listing tells of one job.
typedef struct walker_job_info_s {
    uint32_t handle;
    std::string root;
    int state;
} walker_job_info;
// The jobs in start order, each read under its lock.
std::vector<walker_job_info> walker_job_list(walker_s* walker);

// "walking", "done", "final" or "unknown".
const char* walker_state_name(int state);
