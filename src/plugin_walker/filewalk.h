// The job manager of the file-walk plugin: walk IDs, the walks running,
// the completed results and the results directory, which holds one
// directory per walk named by its ID.  A walk directory with a
// "results.zip" is a complete result; one without is removed, but only
// when it holds nothing but a walk's own files.
//
// Lock order: the manager lock, then the walker's locks.  Job threads are
// joined only with the manager lock released, since a finishing walk
// takes it to register its result.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "walker.h"

typedef struct filewalk_mgr_s filewalk_mgr;

// Result formats.
enum { FILEWALK_FORMAT_XML = 1, FILEWALK_FORMAT_CSV = 2 };

// Status of a walk.
enum { FILEWALK_UNKNOWN = 0, FILEWALK_RUNNING = 1, FILEWALK_COMPLETED = 2 };

typedef struct filewalk_start_params_s {
    const char* path;
    const char* file_types;
    const char* result_format;
    uint32_t max_large, max_old_mtime, max_old_atime, max_new_mtime;
    const char* user;
    const char* password;
} filewalk_start_params;

typedef struct filewalk_diag_s {
    std::vector<walker_job_info> jobs;
    std::vector<std::pair<uint32_t, uint64_t>> walks;  // handle, walk ID
    std::vector<uint64_t> results;
} filewalk_diag;

// Null when it could not be made (logged).  Runs the recovery scan.
filewalk_mgr* filewalk_mgr_new(const char* results_path, unsigned threads);
// Stops every walk; every thread of the plugin has ended when it returns.
void filewalk_mgr_delete(filewalk_mgr* manager);

// Starts a walk: 1 with its ID, or 0 with errno and *error_text (empty when
// the reason mapping should speak).
int filewalk_mgr_start(filewalk_mgr* manager, const filewalk_start_params* params, uint64_t* id,
                       std::string* error_text);
// FILEWALK_UNKNOWN, FILEWALK_RUNNING (with the progress copied when asked)
// or FILEWALK_COMPLETED.
int filewalk_mgr_status(filewalk_mgr* manager, uint64_t id, walkperf_snapshot_t* progress);
// Stop (stop nonzero): the walk ends and its directory goes, whatever
// state it was in.  Flush: 0 while the walk runs, else its result goes.
// 1 otherwise, also for an ID that names nothing.
int filewalk_mgr_stop_flush(filewalk_mgr* manager, uint64_t id, int stop);
// Moves to another results path: the walks running are stopped and the
// results are those found there.  1 on success (also when unchanged).
int filewalk_mgr_set_path(filewalk_mgr* manager, const char* results_path);
void filewalk_mgr_set_threads(filewalk_mgr* manager, unsigned threads);
std::string filewalk_mgr_path(filewalk_mgr* manager);
void filewalk_mgr_snapshot(filewalk_mgr* manager, filewalk_diag* diag);

// A walk ID from its text: plain decimal without leading zeros, signs or
// anything else, at most 2^64 - 1; 0 when invalid.
uint64_t filewalk_parse_id(const char* text);
