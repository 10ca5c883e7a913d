// The walker and its jobs: starting, finding, stopping and listing them.
#include <cerrno>
#include <cstring>

#include "runtime/msgs.h"
#include "runtime/syslog.h"
#include "runtime/zworkq.h"
#include "walker_private.h"
#include "walkutil.h"

namespace {

// Idle workers of the queue leave after this long.
constexpr long kIdleTimeoutMs = 10000;

// Removes the job from the walker's list (under its lock), then aborts it
// and joins its thread.
void stop_and_join(const std::shared_ptr<walker_job>& job)
{
    {
        const std::lock_guard<std::mutex> hold(job->lock);
        job->aborted = true;
    }
    walker_wake(job.get());
    if (job->thread.joinable()) job->thread.join();
}

// Joins and drops final jobs; the job of user_data that is not final, or
// null.  The caller holds the walker lock.  A final job's thread has left
// every callback and lock, so joining it here cannot wait on anyone.
std::shared_ptr<walker_job> find_job(walker_s* walker, void* user_data)
{
    for (size_t i = 0; i < walker->jobs.size();) {
        const std::shared_ptr<walker_job> job = walker->jobs[i];
        int state;
        {
            const std::lock_guard<std::mutex> hold(job->lock);
            state = job->state;
        }
        if (state == WALKER_FINAL) {
            walker->jobs.erase(walker->jobs.begin() + static_cast<long>(i));
            if (job->thread.joinable()) job->thread.join();
            continue;
        }
        if (job->user_data == user_data) return job;
        ++i;
    }
    return nullptr;
}

// The root as a job keeps it: one trailing "/" dropped unless it is "/",
// repeated "/" collapsed.
std::string job_root(const char* root)
{
    std::string out;
    for (const char* p = root; *p; ++p)
        if (*p != '/' || out.empty() || out.back() != '/') out += *p;
    if (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

bool fail_start(const char** error_text, int number, const char* text)
{
    *error_text = text;
    errno = number;
    return false;
}

bool make_job(const walker_job_params* params, std::shared_ptr<walker_job>* out)
{
    auto job = std::make_shared<walker_job>();
    job->root = job_root(params->root);
    job->callbacks = params->callbacks;
    job->user_data = params->user_data;
    job->keep_alive = params->keep_alive;
    job->handle = params->handle;
    job->summary.root = job->root;
    job->summary.start_time = walker_unix_time(::time(nullptr));
    job->lists = std::make_unique<topn_lists>(params->max_large, params->max_old_mtime,
                                              params->max_old_atime, params->max_new_mtime);
    walkperf_init(&job->perf, walkperf_now_us());
    job->map = usermap_new();
    if (!job->map || !job->matcher.init(params->file_types ? params->file_types : "")) return false;
    *out = std::move(job);
    return true;
}

}  // namespace

walker_job_s::~walker_job_s()
{
    // Directories still pending (a job that never ran) are freed with it.
    for (walker_dir_s* dir : pending) std::unique_ptr<walker_dir_s> owned(dir);
    usermap_delete(map);
}

uint32_t walker_unix_time(int64_t seconds)
{
    if (seconds < 0) return 0;
    if (seconds > int64_t(UINT32_MAX)) return UINT32_MAX;
    return static_cast<uint32_t>(seconds);
}

const char* walker_state_name(int state)
{
    switch (state) {
        case WALKER_WALKING:
            return "walking";
        case WALKER_DONE:
            return "done";
        case WALKER_FINAL:
            return "final";
        default:
            return "unknown";
    }
}

const char* walker_dir_s::name() const
{
    return walkutil_last_component(wd_dirname.c_str());
}

walker_s* walker_new(unsigned threads)
{
    auto walker = std::make_unique<walker_s>();
    walker->queue = zworkq_new(threads, kIdleTimeoutMs, walker_batch_engine, walker_batch_done);
    if (!walker->queue) {
        msgs_log_no_memory("walker");
        return nullptr;
    }
    return walker.release();
}

void walker_delete(walker_s* walker)
{
    if (!walker) return;
    std::vector<std::shared_ptr<walker_job>> jobs;
    {
        const std::lock_guard<std::recursive_mutex> hold(walker->lock);
        jobs.swap(walker->jobs);
    }
    for (const auto& job : jobs) stop_and_join(job);
    jobs.clear();
    // Waits for the items in process: no worker runs our code afterwards.
    zworkq_delete(walker->queue);
    std::unique_ptr<walker_s> owned(walker);
}

void walker_set_parallelism(walker_s* walker, unsigned threads)
{
    zworkq_set_max_parallelism(walker->queue, threads);
}

int walker_start_job(walker_s* walker, const walker_job_params* params, const char** error_text)
{
    *error_text = nullptr;
    if (!walkutil_is_absolute(params->root)) {
        msgs_log(TVX_LOG_ERR, "Invalid path %.1024s\n", params->root ? params->root : "");
        return fail_start(error_text, WALKUTIL_ERR_INVALID_INPUT, "Path is not absolute");
    }
    if (const size_t length = std::strlen(params->root); length >= WALKUTIL_PATH_MAX) {
        msgs_log(TVX_LOG_ERR, "Path too long (%zu bytes): %.256s...\n", length, params->root);
        return fail_start(error_text, WALKUTIL_ERR_INVALID_INPUT, "Path too long");
    }
    win32util_token_t* token = nullptr;
    if (params->user && params->password) {
        token = win32util_get_token(params->user, params->password);
        if (!token) return fail_start(error_text, WALKUTIL_ERR_INTERNAL, "Failed to logon user");
    }
    std::shared_ptr<walker_job> job;
    const bool made = make_job(params, &job);
    if (made) job->token.reset(token);  // the job closes it from now on
    if (!made) {
        win32util_close_token(token);
        return fail_start(error_text, WALKUTIL_ERR_INTERNAL, "Failed to create job");
    }
    job->walker = walker;
    // The job lock is held until the thread's handle is stored, which the
    // thread does not need before it first takes that lock.
    const std::lock_guard<std::recursive_mutex> hold(walker->lock);
    try {
        job->thread = std::thread(walker_job_thread, job);
    } catch (const std::system_error&) {
        msgs_log(TVX_LOG_ERR, "Failed to create walk job thread\n");
        return fail_start(error_text, WALKUTIL_ERR_INTERNAL, "Failed to create job");
    }
    walker->jobs.push_back(std::move(job));
    return 1;
}

int walker_snapshot(walker_s* walker, void* user_data, walkperf_snapshot_t* snapshot)
{
    const std::lock_guard<std::recursive_mutex> hold(walker->lock);
    const std::shared_ptr<walker_job> job = find_job(walker, user_data);
    if (!job) return 0;
    if (snapshot) {
        const std::lock_guard<std::mutex> job_hold(job->lock);
        walkperf_update_rates(&job->perf, walkperf_now_us());
        *snapshot = job->perf.snapshot;
    }
    return 1;
}

int walker_stop_job(walker_s* walker, void* user_data)
{
    std::shared_ptr<walker_job> job;
    {
        const std::lock_guard<std::recursive_mutex> hold(walker->lock);
        for (auto it = walker->jobs.begin(); it != walker->jobs.end(); ++it) {
            if ((*it)->user_data != user_data) continue;
            job = *it;
            walker->jobs.erase(it);
            break;
        }
    }
    if (!job) return 0;
    stop_and_join(job);
    return 1;
}

std::vector<walker_job_info> walker_job_list(walker_s* walker)
{
    std::vector<walker_job_info> list;
    const std::lock_guard<std::recursive_mutex> hold(walker->lock);
    for (const auto& job : walker->jobs) {
        const std::lock_guard<std::mutex> job_hold(job->lock);
        list.push_back(walker_job_info{job->handle, job->root, job->state});
    }
    return list;
}
