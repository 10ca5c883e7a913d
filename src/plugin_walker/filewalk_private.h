// What the job manager, its walk records and the result writers share.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "filewalk.h"

// One walk started through the manager; the walker hands it back to every
// callback.  Freeing it closes whatever result file is still open.
struct filewalk_walk {
    filewalk_mgr* manager = nullptr;
    uint64_t id = 0;
    uint32_t handle = 0;
    uint64_t generation = 0;  // the manager's results path it belongs to
    std::string dir;          // the walk directory
    int format = FILEWALK_FORMAT_XML;
    bool stopped = false;  // guarded by the manager lock

    std::mutex lock;  // serialises the result files
    FILE* dirs = nullptr;
    FILE* type_hist = nullptr;
    FILE* owner_hist = nullptr;
    std::vector<std::string> f_log_files;  // in creation order
    bool failed = false;     // a result write failed
    bool completed = false;  // "results.zip" is in place

    ~filewalk_walk();
};

// filewalk_results.cpp: the walker callbacks that write the result files.
walker_callbacks filewalk_result_callbacks(void);
// Creates a result file of the walk and records its name; null on failure
// (logged).  The caller holds the walk's lock.
FILE* filewalk_result_file(filewalk_walk* walk, const char* name);
// Marks the walk failed and logs why (level 3, with errno).
void filewalk_result_failed(filewalk_walk* walk, const char* what, int error);

// filewalk_zip.cpp: packs the walk's result files into "results.zip" in
// their creation order, deleting each once packed; false on any failure
// (logged), with no "results.zip".  The caller holds the walk's lock.
bool filewalk_zip_results(filewalk_walk* walk);

// filewalk_mgr.cpp: a walk whose "results.zip" is in place joins the
// results, unless it was stopped or the results path changed meanwhile.
void filewalk_mgr_register_walk(filewalk_mgr* manager, filewalk_walk* walk);
