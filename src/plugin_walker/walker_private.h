// The walker's records, shared by its files (walker.cpp: jobs and their
// control; walker_scan.cpp: the job thread; walker_finish.cpp: file
// batches on the work queue and directories finishing).
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/token.h"
#include "walker.h"

struct zworkq_s;

struct walker_s {
    std::recursive_mutex lock;  // guards jobs
    std::vector<std::shared_ptr<walker_job>> jobs;
    zworkq_s* queue = nullptr;
    // Files queued by every job, and the pause of scans beyond the limit.
    std::mutex flow_lock;
    std::condition_variable flow_cv;
    uint64_t queued_files = 0;
};

// A file of a batch, as the scan read it.
struct walker_file_entry {
    std::string name;
    uint64_t size;
    uint32_t at, mt, ct;
    uid_t uid;
    bool described;  // false: its statx failed (no owner, size and times 0)
};

struct walker_job_s {
    walker_s* walker = nullptr;
    std::string root;
    walker_callbacks callbacks{};
    void* user_data = nullptr;
    std::shared_ptr<void> keep_alive;
    uint32_t handle = 0;

    std::mutex lock;  // guards what follows, up to the thread
    std::condition_variable cv;  // state changes and batches finishing
    int state = WALKER_WALKING;
    std::atomic<bool> aborted{false};
    std::vector<walker_dir_s*> pending;  // a stack: the scan is depth-first
    uint32_t pending_batches = 0;
    uint32_t next_id = 1;
    walker_summary summary;
    std::unique_ptr<topn_lists> lists;
    walkperf_stats_s perf{};

    usermap_s* map = nullptr;
    filetype_matcher_s matcher;
    TokenHolder token;
    std::thread thread;

    ~walker_job_s();
};

// A work item: files of one directory.
struct walker_batch {
    std::shared_ptr<walker_job> job;
    walker_dir_s* dir = nullptr;
    std::vector<walker_file_entry> files;
};

// Time in seconds as the result files hold it: before 1970 gives 0, past
// 2106 gives 4294967295.
uint32_t walker_unix_time(int64_t seconds);

// walker_scan.cpp: the job thread.
void walker_job_thread(std::shared_ptr<walker_job> job);
// A new directory record under parent (null for the root), pending on the
// job; null when memory ran out.  The caller holds no job lock.
walker_dir_s* walker_queue_dir(walker_job* job, walker_dir_s* parent, std::string path,
                               const struct statx* st, const char* owner);

// walker_finish.cpp
void walker_batch_engine(void* item);
void walker_batch_done(void* item);
// Drops one reference of dir; a directory reaching 0 finishes (and so,
// perhaps, its ancestors).
void walker_drop_ref(walker_job* job, walker_dir_s* dir);
// Wakes a job waiting for its state or batches and every paused scan.
void walker_wake(walker_job* job);
