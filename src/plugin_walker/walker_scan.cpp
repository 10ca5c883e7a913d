// The job thread: sets up the root, scans pending directories depth-first
// and hands their files to the work queue in batches, then writes the
// summary once the root has finished.
//
// Directories are opened relative to their parent's descriptor while it is
// still in the small cache of recently scanned directories (depth-first,
// that is nearly always), else from the parent's path; so neither depth
// nor path length is limited and at most kCachedDirs + 2 descriptors are
// open per job.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

#include "base/unique_fd.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"
#include "runtime/zworkq.h"
#include "walker_private.h"
#include "walkutil.h"

namespace {

constexpr size_t kCachedDirs = 32;
constexpr unsigned kStatxFlags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC;

// Descriptors of recently scanned directories, by directory ID.
class DirCache {
public:
    DirCache() = default;
    ~DirCache()
    {
        for (const auto& entry : entries_) ::close(entry.fd);
    }
    DirCache(const DirCache&) = delete;
    DirCache& operator=(const DirCache&) = delete;

    int find(uint32_t id) const
    {
        for (const auto& entry : entries_)
            if (entry.id == id) return entry.fd;
        return -1;
    }
    // Takes ownership of fd.
    void put(uint32_t id, int fd)
    {
        if (entries_.size() == kCachedDirs) {
            ::close(entries_.front().fd);
            entries_.erase(entries_.begin());
        }
        entries_.push_back(Entry{id, fd});
    }

private:
    struct Entry {
        uint32_t id;
        int fd;
    };
    std::vector<Entry> entries_;
};

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Opens a directory to scan: relative to its parent when the parent is
// cached, else through the parent's path; never following a link that
// replaced it since it was seen.  The root is opened as given.
int open_dir(const DirCache& cache, const walker_dir_s* dir)
{
    if (!dir->parent) return walkutil_open_directory(dir->wd_dirname.c_str());
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const int parent = cache.find(dir->parent->id);
    if (parent >= 0) return ::openat(parent, dir->name(), kFlags);
    const UniqueFd reopened(walkutil_open_directory(dir->parent->wd_dirname.c_str()));
    if (reopened.get() < 0) return -1;
    return ::openat(reopened.get(), dir->name(), kFlags);
}

std::string child_path(const std::string& dir, const char* name)
{
    std::string path;
    path.reserve(dir.size() + 1 + std::strlen(name));
    path = dir;
    if (path.back() != '/') path += '/';
    path += name;
    return path;
}

// Whether a directory with this device and inode is the parent or one of
// its ancestors: a bind mount that loops back.
bool repeats_ancestor(const walker_dir_s* parent, const struct statx& st)
{
    for (const walker_dir_s* up = parent; up; up = up->parent)
        if (up->dev == makedev(st.stx_dev_major, st.stx_dev_minor) && up->ino == st.stx_ino)
            return true;
    return false;
}

// Waits while the work queue holds more files than the limit.
void wait_for_room(walker_job* job)
{
    walker_s* walker = job->walker;
    std::unique_lock<std::mutex> hold(walker->flow_lock);
    walker->flow_cv.wait(hold, [&] {
        return walker->queued_files <= WALKER_QUEUE_LIMIT || job->aborted.load();
    });
}

// Hands a batch to the work queue; the batch holds one reference of its
// directory.
void send_batch(const std::shared_ptr<walker_job>& job, walker_dir_s* dir,
                std::vector<walker_file_entry>* files)
{
    if (files->empty()) return;
    auto batch = std::make_unique<walker_batch>();
    batch->job = job;
    batch->dir = dir;
    batch->files.swap(*files);
    const auto count = static_cast<uint32_t>(batch->files.size());
    {
        const std::lock_guard<std::mutex> hold(job->lock);
        ++dir->references;
        ++job->pending_batches;
        walkperf_file_queued(&job->perf, count);
    }
    {
        const std::lock_guard<std::mutex> hold(job->walker->flow_lock);
        job->walker->queued_files += count;
    }
    {
        // The queue may start a worker here, and a new thread inherits the
        // identity of the thread that starts it: workers must be the agent,
        // and so must a batch run here when the queue has no room.
        const AgentIdentityScope as_agent;
        if (zworkq_add(job->walker->queue, batch.get()) == 0) {
            batch.release();  // the queue's engine frees it
        } else {
            msgs_log_no_memory("walker_file_s");
            walker_batch_engine(batch.release());
        }
    }
    files->reserve(WALKER_BATCH_FILES);
    wait_for_room(job.get());
}

// One entry of a directory being scanned; false when memory ran out.
bool scan_entry(const std::shared_ptr<walker_job>& job, walker_dir_s* dir, int fd,
                const dirent* entry, std::vector<walker_file_entry>* files)
{
    struct statx st {};
    const bool described =
        ::statx(fd, entry->d_name, kStatxFlags, WALKUTIL_STATX_MASK, &st) == 0;
    const bool is_dir = described ? S_ISDIR(st.stx_mode) : entry->d_type == DT_DIR;
    if (!is_dir) {
        files->push_back(walker_file_entry{
            entry->d_name, described ? st.stx_size : 0,
            described ? walker_unix_time(st.stx_atime.tv_sec) : 0,
            described ? walker_unix_time(st.stx_mtime.tv_sec) : 0,
            described && (st.stx_mask & STATX_BTIME) ? walker_unix_time(st.stx_btime.tv_sec) : 0,
            described ? st.stx_uid : 0, described});
        if (files->size() >= WALKER_BATCH_FILES) send_batch(job, dir, files);
        return true;
    }
    const char* owner = described ? usermap_lookup_or_add(job->map, st.stx_uid) : "";
    if (!owner) return false;
    std::string path = child_path(dir->wd_dirname, entry->d_name);
    walker_dir_s* child =
        walker_queue_dir(job.get(), dir, std::move(path), described ? &st : nullptr, owner);
    if (child && described && repeats_ancestor(dir, st)) {
        msgs_log(TVX_LOG_WARNING, "Not entering %s: it is the directory %s again\n",
                 child->wd_dirname.c_str(), dir->wd_dirname.c_str());
        child->enter = false;
    }
    return child != nullptr;
}

void scan_dir(const std::shared_ptr<walker_job>& job, DirCache* cache, walker_dir_s* dir)
{
    if (job->aborted || !dir->enter) return;
    const ImpersonationScope as_user(job->token.get());
    if (!as_user.ok()) return;
    UniqueFd fd(open_dir(*cache, dir));
    if (fd.get() < 0) {
        msgs_log(TVX_LOG_ERR, "Error in FindFirstFile(%s) %u\n", dir->wd_dirname.c_str(),
                 unsigned(errno));
        return;
    }
    std::unique_ptr<DIR, DirCloser> listing(::fdopendir(::dup(fd.get())));
    if (!listing) {
        msgs_log(TVX_LOG_ERR, "Error in FindFirstFile(%s) %u\n", dir->wd_dirname.c_str(),
                 unsigned(errno));
        return;
    }
    std::vector<walker_file_entry> files;
    files.reserve(WALKER_BATCH_FILES);
    while (const dirent* entry = ::readdir(listing.get())) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 ||
            std::strcmp(name, "~snapshot") == 0)
            continue;
        if (job->aborted) break;
        if (!scan_entry(job, dir, fd.get(), entry, &files)) {
            msgs_log_no_memory("filename");
            break;
        }
    }
    send_batch(job, dir, &files);
    cache->put(dir->id, fd.release());
}

// Queues the root; false when it is no directory or cannot be read.
bool set_up_root(walker_job* job)
{
    const ImpersonationScope as_user(job->token.get());
    if (!as_user.ok()) return false;
    const UniqueFd fd(walkutil_open_directory(job->root.c_str()));
    struct statx st {};
    if (fd.get() < 0 && (errno == ENOTDIR)) {
        msgs_log(TVX_LOG_ERR, "Root path is not a directory: %s\n", job->root.c_str());
        return false;
    }
    if (fd.get() < 0 ||
        ::statx(fd.get(), "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, WALKUTIL_STATX_MASK, &st) != 0) {
        msgs_log(TVX_LOG_ERR, "Error in GetFileAttributesEx(%s) %u\n", job->root.c_str(),
                 unsigned(errno));
        return false;
    }
    const char* owner = usermap_lookup_or_add(job->map, st.stx_uid);
    return owner && walker_queue_dir(job, nullptr, job->root, &st, owner) != nullptr;
}

// Takes the next pending directory and names it; null when the root has
// finished (or the walk can go no further).
walker_dir_s* next_dir(walker_job* job)
{
    std::unique_lock<std::mutex> hold(job->lock);
    job->cv.wait(hold, [&] { return job->state != WALKER_WALKING || !job->pending.empty(); });
    if (job->state != WALKER_WALKING) return nullptr;
    walker_dir_s* dir = job->pending.back();
    job->pending.pop_back();
    dir->id = job->next_id++;
    if (dir->parent) dir->pi = dir->parent->id;
    return dir;
}

void write_summary(walker_job* job)
{
    if (job->aborted || !job->callbacks.summary) return;
    try {
        const std::lock_guard<std::mutex> hold(job->lock);
        job->summary.interesting = job->lists->merge();
        job->summary.end_time = walker_unix_time(::time(nullptr));
    } catch (const std::bad_alloc&) {
        msgs_log_no_memory("interesting files");
        job->aborted = true;
        return;
    }
    try {
        if (job->callbacks.summary(&job->summary, &job->matcher, job->map, job->user_data)) return;
    } catch (const std::bad_alloc&) {
        msgs_log_no_memory("summary");
    }
    job->aborted = true;
}

}  // namespace

walker_dir_s* walker_queue_dir(walker_job* job, walker_dir_s* parent, std::string path,
                               const struct statx* st, const char* owner)
{
    auto dir = std::make_unique<walker_dir_s>();
    dir->job = job;
    dir->wd_dirname = std::move(path);
    dir->references = 1;
    dir->parent = parent;
    dir->owner = owner;
    dir->enter = true;
    if (st) {
        dir->at = walker_unix_time(st->stx_atime.tv_sec);
        dir->mt = walker_unix_time(st->stx_mtime.tv_sec);
        dir->ct = (st->stx_mask & STATX_BTIME) ? walker_unix_time(st->stx_btime.tv_sec) : 0;
        dir->dev = makedev(st->stx_dev_major, st->stx_dev_minor);
        dir->ino = st->stx_ino;
    }
    const std::lock_guard<std::mutex> hold(job->lock);
    if (parent) ++parent->references;
    walkperf_dir_queued(&job->perf);
    job->pending.push_back(dir.get());
    // From here the record belongs to the job's reference counting: it is
    // freed when its last reference is dropped.
    return dir.release();
}

void walker_job_thread(std::shared_ptr<walker_job> job)
{
    bool root = false;
    try {
        root = set_up_root(job.get());
    } catch (const std::bad_alloc&) {
        msgs_log_no_memory("walker_dir_s");
    }
    if (root) {
        DirCache cache;
        while (walker_dir_s* dir = next_dir(job.get())) {
            try {
                scan_dir(job, &cache, dir);
            } catch (const std::bad_alloc&) {
                // What was counted still finishes; the walk is incomplete.
                msgs_log_no_memory("walker_dir_s");
                job->aborted = true;
            }
            walker_drop_ref(job.get(), dir);  // the scan's own reference
        }
        {
            std::unique_lock<std::mutex> hold(job->lock);
            job->cv.wait(hold, [&] { return job->pending_batches == 0; });
        }
        write_summary(job.get());
    }
    try {
        if (job->callbacks.finished) job->callbacks.finished(job->user_data);
    } catch (const std::bad_alloc&) {
        msgs_log_no_memory("walk record");
    }
    const std::lock_guard<std::mutex> hold(job->lock);
    job->state = WALKER_FINAL;
}
