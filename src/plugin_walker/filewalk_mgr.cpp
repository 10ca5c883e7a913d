// The job manager: walk IDs, the walks and results lists, the recovery
// scan of the results path, status, stop, flush and path changes.
//
// Job threads are stopped and joined only after the manager lock is
// released (a finishing walk takes it to register its result), and the
// walker is held by shared ownership so that a path change meanwhile
// cannot free it under a stop.
#include <dirent.h>
#include <inttypes.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/random.h"
#include "filewalk_dir.h"
#include "filewalk_private.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"
#include "runtime/tracelog.h"
#include "xml/api_util.h"

namespace {

// Walk IDs are drawn within these 60 bits, so any ID from draw_id is at most 2^60 - 1. Zero is
// rejected separately, because filewalk_parse_id returns zero for any text that is not an ID.
constexpr uint64_t kIdMask = (uint64_t(1) << 60) - 1;

using WalkerPtr = std::shared_ptr<walker_s>;
using WalkPtr = std::shared_ptr<filewalk_walk>;

// Wraps walker_new in shared ownership with walker_delete as the deleter. A null walker becomes an
// empty pointer, which filewalk_mgr_new and filewalk_mgr_set_path treat as failure.
WalkerPtr make_walker(unsigned threads)
{
    walker_s* walker = walker_new(threads);
    return walker ? WalkerPtr(walker, walker_delete) : nullptr;
}

// Deleter for the listing in recovery_scan, so the directory stream is closed on every return
// path.
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

// Shared by the API calls and by job threads finishing a walk. After construction every field is
// read and written under lock, which is recursive.
struct filewalk_mgr_s {
    std::recursive_mutex lock;
    // Shared so that stop_flush can keep a walker alive while it joins a job after the lock is
    // dropped, even if a path change swaps the walker out meanwhile.
    WalkerPtr walker;
    // IDs whose walk directory was complete when registered. register_result refuses duplicates.
    std::vector<uint64_t> results;
    // Walks started on the current walker and not yet dropped by status, stop or flush.
    std::vector<WalkPtr> walks;
    std::string path;
    // Kept for the new walker built on each path change.
    unsigned threads = 15;
    // Raised on each path change. A walk keeps the value from its start, and a mismatch stops its
    // result from joining the new path's results.
    uint64_t generation = 1;
    // Handle for the next walk's job; it is unsigned 32-bit, so it wraps.
    uint32_t next_handle = 1;

    bool has_result(uint64_t id) const
    {
        return std::find(results.begin(), results.end(), id) != results.end();
    }
    WalkPtr find_walk(uint64_t id) const
    {
        for (const auto& walk : walks)
            if (walk->id == id) return walk;
        return nullptr;
    }
    void drop_walk(const WalkPtr& walk)
    {
        walks.erase(std::remove(walks.begin(), walks.end(), walk), walks.end());
    }
    void drop_result(uint64_t id)
    {
        results.erase(std::remove(results.begin(), results.end(), id), results.end());
    }
};

namespace {

// Adds a complete result, or removes the walk directory of an incomplete
// one.  The caller holds the manager lock.
void register_result(filewalk_mgr* manager, uint64_t id)
{
    // A duplicate ID is only logged. Its directory is not removed, since it belongs to the result
    // already listed.
    if (manager->has_result(id)) {
        msgs_log(TVX_LOG_DEBUG, "Filewalk result ID conflict: %" PRIu64 "\n", id);
        return;
    }
    const std::string dir = filewalk_dir_path(manager->path, id);
    const bool complete = filewalk_dir_complete(dir);
    tracelog_printf("filewalk", 48, "Logs for result ID %" PRIu64 " are %s\n", id,
                    complete ? "complete" : "incomplete");
    // At startup this removes the directories of walks that were cut off before their zip was in
    // place.
    if (complete)
        manager->results.push_back(id);
    else
        filewalk_dir_remove(dir);
}

// Registers every walk directory under the results path.  The caller
// holds the manager lock.
bool recovery_scan(filewalk_mgr* manager)
{
    std::unique_ptr<DIR, DirCloser> listing(::opendir(manager->path.c_str()));
    if (!listing) {
        msgs_log(TVX_LOG_ERR, "Error in FindFirstFile(%s) %u\n", manager->path.c_str(),
                 unsigned(errno));
        return false;
    }
    // IDs are gathered first and registered only after the listing is closed, so incomplete walk
    // directories are removed once the stream is no longer being read.
    std::vector<uint64_t> found;
    while (const dirent* entry = ::readdir(listing.get())) {
        const uint64_t id = filewalk_parse_id(entry->d_name);
        // Only names that print back to themselves count, so ".", "..", "007" and "temp" are all
        // skipped.
        if (id == 0) continue;
        // DT_UNKNOWN is accepted because some filesystems do not fill in d_type. Such entries are
        // registered without checking that they are directories.
        if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
        found.push_back(id);
    }
    listing.reset();
    for (const uint64_t id : found) register_result(manager, id);
    return true;
}

// A fresh walk ID: nonzero, at most 2^60 - 1, used by no walk or result.
uint64_t draw_id(filewalk_mgr* manager)
{
    // Redraws until the masked value is nonzero and matches no listed walk or result. The caller
    // holds the lock, so no other start can take the same ID meanwhile.
    for (;;) {
        const uint64_t id = tarvex_rand_getlu() & kIdMask;
        if (id != 0 && !manager->find_walk(id) && !manager->has_result(id)) return id;
    }
}

// Matching ignores case, so "XML" and "Csv" are accepted. Null or any other text gives 0, which
// filewalk_mgr_start reports as invalid input.
int parse_format(const char* text)
{
    if (text && strcasecmp(text, "xml") == 0) return FILEWALK_FORMAT_XML;
    if (text && strcasecmp(text, "csv") == 0) return FILEWALK_FORMAT_CSV;
    return 0;
}

}  // namespace

// Accepts only the canonical decimal form: digits are summed with an overflow check, then the
// value is printed back and compared with the whole text. For example "42" gives 42, while "042",
// "42x", "" and "18446744073709551616" all give 0.
uint64_t filewalk_parse_id(const char* text)
{
    if (!text) return 0;
    uint64_t value = 0;
    const char* p = text;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const uint64_t digit = uint64_t(*p - '0');
        // The check comes before multiplying: value * 10 + digit fits in 64 bits only when value
        // <= (UINT64_MAX - digit) / 10.
        if (value > (UINT64_MAX - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    // 24 bytes hold the 20 digits of UINT64_MAX plus the terminator.
    char printed[24];
    std::snprintf(printed, sizeof printed, "%" PRIu64, value);
    return std::strcmp(printed, text) == 0 ? value : 0;
}

filewalk_mgr* filewalk_mgr_new(const char* results_path, unsigned threads)
{
    // unique_ptr frees the manager on every early return. Ownership passes to the caller only at
    // release.
    auto manager = std::make_unique<filewalk_mgr>();
    manager->path = results_path;
    manager->threads = threads;
    manager->walker = make_walker(threads);
    if (!manager->walker) return nullptr;
    tracelog_printf("filewalk", 32, "Filewalker starting up, results in %s\n", results_path);
    // No other thread can see the manager yet, but register_result expects the lock to be held.
    const std::lock_guard<std::recursive_mutex> hold(manager->lock);
    // If the scan cannot open the path, a manager is still returned, with no results listed.
    recovery_scan(manager.get());
    return manager.release();
}

void filewalk_mgr_delete(filewalk_mgr* manager)
{
    if (!manager) return;
    // Both are moved out under the lock and released after it. Job threads registering results can
    // then still take the lock while they are joined.
    WalkerPtr walker;
    std::vector<WalkPtr> walks;
    {
        const std::lock_guard<std::recursive_mutex> hold(manager->lock);
        walker.swap(manager->walker);
        walks.swap(manager->walks);
    }
    walker.reset();  // stops and joins every job, then the work queue
    // Walk records are released only after every job is joined, so no record is freed under a
    // running callback.
    walks.clear();
    // The manager goes last, after the jobs that point at it are gone.
    std::unique_ptr<filewalk_mgr> owned(manager);
}

int filewalk_mgr_start(filewalk_mgr* manager, const filewalk_start_params* params, uint64_t* id,
                       std::string* error_text)
{
    // On failure this returns 0, with errno set to an API error code and error_text filled. On
    // success it returns 1 and stores the ID.
    error_text->clear();
    // Checked before taking the lock or creating anything, so a bad format leaves nothing behind.
    const int format = parse_format(params->result_format);
    if (!format) {
        *error_text = std::string("Invalid result format: ") +
                      (params->result_format ? params->result_format : "");
        msgs_log(TVX_LOG_ERR, "%s\n", error_text->c_str());
        errno = API_ERR_INVALID_INPUT;
        return 0;
    }
    // Held to the end, so the drawn ID stays unique until the walk is listed. A job that finishes
    // at once cannot register its result before this returns.
    const std::lock_guard<std::recursive_mutex> hold(manager->lock);
    auto walk = std::make_shared<filewalk_walk>();
    walk->manager = manager;
    walk->id = draw_id(manager);
    walk->handle = manager->next_handle++;
    // Stamped so that filewalk_mgr_register_walk can tell whether the results path changed since
    // the start.
    walk->generation = manager->generation;
    walk->format = format;
    walk->dir = filewalk_dir_path(manager->path, walk->id);
    tracelog_printf("filewalk", 16, "Starting filewalk ID %" PRIu64 " on path %s\n", walk->id,
                    params->path);
    // The directory must exist before the job starts, since the result callbacks create their
    // files in it.
    if (const int error = filewalk_dir_create(walk->dir); error != 0) {
        *error_text = "Failed to create directory: " + walk->dir;
        msgs_log(TVX_LOG_ERR, "%s (errno=%d)\n", error_text->c_str(), error);
        errno = API_ERR_INTERNAL;
        return 0;
    }
    // The walk record serves as the callbacks' user data, and the job also receives the shared
    // pointer to it.
    const walker_job_params job{params->path,          params->file_types,   params->max_large,
                                params->max_old_mtime, params->max_old_atime, params->max_new_mtime,
                                params->user,          params->password,      filewalk_result_callbacks(),
                                walk.get(),            walk->handle,
                                walk};
    const char* job_error = nullptr;
    if (!walker_start_job(manager->walker.get(), &job, &job_error)) {
        // A walk that cannot start leaves nothing behind.
        filewalk_dir_remove(walk->dir);
        *error_text = job_error ? job_error : "";
        errno = API_ERR_INTERNAL;
        return 0;
    }
    // Listed only once its job runs, so status and stop never see a walk without a job.
    manager->walks.push_back(walk);
    *id = walk->id;
    return 1;
}

void filewalk_mgr_register_walk(filewalk_mgr* manager, filewalk_walk* walk)
{
    const std::lock_guard<std::recursive_mutex> hold(manager->lock);
    // stop_flush removes a stopped walk's directory itself, and a walk of an earlier path has its
    // directory outside the current path, so neither becomes a result.
    if (walk->stopped || walk->generation != manager->generation) return;
    register_result(manager, walk->id);
}

int filewalk_mgr_status(filewalk_mgr* manager, uint64_t id, walkperf_snapshot_t* progress)
{
    const std::lock_guard<std::recursive_mutex> hold(manager->lock);
    // Running walks are checked first. Once the job is final, the walk is dropped and its ID falls
    // through to the results check. After a successful walk, the first status call drops it and
    // returns FILEWALK_COMPLETED. After a failed walk the directory is gone and no result is
    // listed, so the call returns FILEWALK_UNKNOWN.
    if (const WalkPtr walk = manager->find_walk(id)) {
        if (walker_snapshot(manager->walker.get(), walk.get(), progress)) {
            tracelog_printf("filewalk", 48, "Status for walk %" PRIu64 " is RUNNING\n", id);
            return FILEWALK_RUNNING;
        }
        // Its job is final: every callback has returned.
        manager->drop_walk(walk);
    }
    if (manager->has_result(id)) {
        const std::string dir = filewalk_dir_path(manager->path, id);
        // The directory is checked again on each call. A listed result whose directory is no
        // longer complete is dropped, its directory is removed, and FILEWALK_UNKNOWN is reported.
        if (filewalk_dir_complete(dir)) {
            tracelog_printf("filewalk", 48, "Status for walk %" PRIu64 " is DONE\n", id);
            return FILEWALK_COMPLETED;
        }
        tracelog_printf("filewalk", 48, "Status for walk %" PRIu64 " is BROKEN\n", id);
        manager->drop_result(id);
        filewalk_dir_remove(dir);
        return FILEWALK_UNKNOWN;
    }
    tracelog_printf("filewalk", 48, "Status for walk %" PRIu64 " is NO JOB\n", id);
    return FILEWALK_UNKNOWN;
}

// A nonzero stop stops a running walk and deletes its directory. Zero flushes: it refuses a
// running walk with 0, and otherwise deletes the finished walk or result. An unknown ID also
// returns 1, with nothing to remove.
int filewalk_mgr_stop_flush(filewalk_mgr* manager, uint64_t id, int stop)
{
    WalkerPtr walker;
    WalkPtr walk;
    std::string dir;
    {
        const std::lock_guard<std::recursive_mutex> hold(manager->lock);
        walk = manager->find_walk(id);
        if (walk && !stop && walker_snapshot(manager->walker.get(), walk.get(), nullptr))
            return 0;  // a running walk is not flushed
        if (walk) {
            // Set under the lock, so a job already in on_summary will not register its result.
            walk->stopped = true;
            manager->drop_walk(walk);
            // This copy keeps the walker alive for the join even if a path change swaps it out
            // after the lock is dropped.
            walker = manager->walker;
        }
        const bool had_result = manager->has_result(id);
        manager->drop_result(id);
        if (!walk && !had_result) return 1;
        dir = filewalk_dir_path(manager->path, id);
    }
    // Joined with the manager lock released: the job may be registering.
    if (walker) walker_stop_job(walker.get(), walk.get());
    walker.reset();
    walk.reset();
    // Removed only after the job is joined, so no callback can still be writing into it.
    filewalk_dir_remove(dir);
    return 1;
}

int filewalk_mgr_set_path(filewalk_mgr* manager, const char* results_path)
{
    WalkerPtr old_walker;
    std::vector<WalkPtr> old_walks;
    {
        const std::lock_guard<std::recursive_mutex> hold(manager->lock);
        // The same path does nothing and keeps running walks and results.
        if (manager->path == results_path) return 1;
        // Built before any state changes, so a failure leaves the manager on its old path.
        WalkerPtr walker = make_walker(manager->threads);
        if (!walker) return 0;
        old_walker.swap(manager->walker);
        manager->walker = std::move(walker);
        old_walks.swap(manager->walks);
        manager->results.clear();
        manager->path = results_path;
        // Walks of the old path now carry a stale generation. One that completes keeps its
        // directory under the old path but is not registered.
        ++manager->generation;
        tracelog_printf("filewalk", 32, "Filewalker restarting, results in %s\n", results_path);
        // From now on, results come only from the new path's directories.
        recovery_scan(manager);
    }
    old_walker.reset();  // stops and joins the walks of the old path
    old_walks.clear();
    return 1;
}

void filewalk_mgr_set_threads(filewalk_mgr* manager, unsigned threads)
{
    const std::lock_guard<std::recursive_mutex> hold(manager->lock);
    manager->threads = threads;
    // Applied to the live walker. threads is also kept for walkers built by later path changes.
    walker_set_parallelism(manager->walker.get(), threads);
}

std::string filewalk_mgr_path(filewalk_mgr* manager)
{
    const std::lock_guard<std::recursive_mutex> hold(manager->lock);
    return manager->path;
}

void filewalk_mgr_snapshot(filewalk_mgr* manager, filewalk_diag* diag)
{
    // One lock hold, so the jobs, walks and results form a consistent picture.
    const std::lock_guard<std::recursive_mutex> hold(manager->lock);
    diag->jobs = walker_job_list(manager->walker.get());
    for (const auto& walk : manager->walks) diag->walks.emplace_back(walk->handle, walk->id);
    diag->results = manager->results;
}
