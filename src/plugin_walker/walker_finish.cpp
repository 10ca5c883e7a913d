// File batches on the work queue, and directories finishing bottom-up.
//
// A worker sums a batch locally (counts, bytes, histograms) and merges the
// sums into the directory once, under the job lock; the file callback runs
// for every file without any lock.  The job stays alive while any batch
// holds it: the last reference frees it, whichever thread that is.
#include <algorithm>
#include <new>

#include "runtime/msgs.h"
#include "walker_private.h"

namespace {

const char kNoOwner[] = "";

void hist_add(walker_hist* hist, uintptr_t key, uint32_t count, uint64_t bytes)
{
    for (auto& entry : *hist) {
        if (entry.key != key) continue;
        entry.count += count;
        entry.bytes += bytes;
        return;
    }
    hist->push_back(walker_hist_ent{key, count, bytes});
}

void hist_merge(walker_hist* into, const walker_hist& from)
{
    for (const auto& entry : from) hist_add(into, entry.key, entry.count, entry.bytes);
}

// What a batch adds to its directory.
struct BatchSums {
    uint32_t files = 0;
    uint32_t dropped = 0;
    uint64_t bytes = 0;
    uint64_t largest = 0;
    uint32_t oldest_mtime = 0;
    uint64_t atime_sum = 0;
    walker_hist types, owners;
    std::vector<std::pair<const walker_file_entry*, const char*>> counted;  // file, owner
};

// Owners of one batch: most files of a directory share one, so the map is
// asked once per change of uid.
class OwnerCache {
public:
    explicit OwnerCache(usermap_s* map) : map_(map) {}
    const char* owner(const walker_file_entry& file)
    {
        if (!file.described) return kNoOwner;
        if (!last_ || file.uid != uid_) {
            last_ = usermap_lookup_or_add(map_, file.uid);
            uid_ = file.uid;
        }
        return last_;
    }

private:
    usermap_s* map_;
    const char* last_ = nullptr;
    uid_t uid_ = 0;
};

// Classifies the files, runs the file callback and sums them; false when
// the callback asked to abort.
bool sum_batch(walker_batch* batch, BatchSums* sums)
{
    walker_job* job = batch->job.get();
    walker_dir_s* dir = batch->dir;
    OwnerCache owners(job->map);
    walker_file_rec rec;
    rec.pi = dir->id;
    rec.ff = 0;
    for (const walker_file_entry& file : batch->files) {
        const char* owner = owners.owner(file);
        if (!owner) {  // memory ran out
            ++sums->dropped;
            continue;
        }
        rec.path.assign(dir->wd_dirname);
        if (rec.path.back() != '/') rec.path += '/';
        rec.path += file.name;
        const uint32_t type = job->matcher.classify(file.name);
        rec.fs = file.size;
        rec.fa = file.at;
        rec.fm = file.mt;
        rec.fc = file.ct;
        rec.owner_key = owner;
        if (job->callbacks.file &&
            !job->callbacks.file(&rec, &job->matcher, job->map, job->user_data))
            return false;
        ++sums->files;
        sums->bytes += file.size;
        sums->largest = std::max(sums->largest, file.size);
        if (file.mt != 0 && (sums->oldest_mtime == 0 || file.mt < sums->oldest_mtime))
            sums->oldest_mtime = file.mt;
        sums->atime_sum += file.at;
        hist_add(&sums->types, type, 1, file.size);
        hist_add(&sums->owners, reinterpret_cast<uintptr_t>(owner), 1, file.size);
        sums->counted.emplace_back(&file, owner);
    }
    return true;
}

// Merges a batch's sums into its directory and offers its files to the
// lists.  The caller holds the job lock.
void merge_batch(walker_job* job, walker_dir_s* dir, const BatchSums& sums)
{
    dir->lf += sums.files;
    dir->ls += sums.bytes;
    dir->lfz = std::max(dir->lfz, sums.largest);
    if (sums.oldest_mtime != 0 && (dir->omt == 0 || sums.oldest_mtime < dir->omt))
        dir->omt = sums.oldest_mtime;
    dir->atime_sum += sums.atime_sum;
    hist_merge(&dir->types, sums.types);
    hist_merge(&dir->owners, sums.owners);
    for (const auto& [file, owner] : sums.counted)
        job->lists->offer(walker_file_view{dir->wd_dirname, file->name, dir->id, file->size,
                                           file->at, file->mt, file->ct, owner});
    walkperf_file_done(&job->perf, sums.files, walkperf_now_us());
    walkperf_file_dropped(&job->perf, sums.dropped);
}

// Step 1 of finishing: the directory's own sums into its cumulative ones.
void close_sums(walker_dir_s* dir)
{
    dir->aat = dir->lf ? static_cast<uint32_t>(dir->atime_sum / dir->lf) : 0;
    dir->cf += dir->lf;
    dir->cd += dir->ld;
    dir->cl += dir->ll;
    dir->cs += dir->ls;
    hist_merge(&dir->ctypes, dir->types);
    hist_merge(&dir->cowners, dir->owners);
}

// Adds a finished child's cumulative sums into its parent.
void roll_up(walker_dir_s* parent, const walker_dir_s* child)
{
    ++parent->ld;
    parent->cf += child->cf;
    parent->cd += child->cd;
    parent->cl += child->cl;
    parent->cs += child->cs;
    hist_merge(&parent->ctypes, child->ctypes);
    hist_merge(&parent->cowners, child->cowners);
}

}  // namespace

void walker_wake(walker_job* job)
{
    job->cv.notify_all();
    walker_s* walker = job->walker;
    if (!walker) return;
    // Taking the lock orders the wake after a waiter's check.
    const std::lock_guard<std::mutex> hold(walker->flow_lock);
    walker->flow_cv.notify_all();
}

void walker_drop_ref(walker_job* job, walker_dir_s* dir)
{
    while (dir) {
        {
            const std::lock_guard<std::mutex> hold(job->lock);
            if (--dir->references > 0) return;
            if (!job->aborted) close_sums(dir);
        }
        int go_on = 1;
        if (!job->aborted && job->callbacks.directory) {
            try {
                go_on = job->callbacks.directory(dir, &job->matcher, job->map, job->user_data);
            } catch (const std::bad_alloc&) {
                msgs_log_no_memory("directory record");
                go_on = 0;
            }
        }
        walker_dir_s* parent = dir->parent;
        {
            const std::lock_guard<std::mutex> hold(job->lock);
            walkperf_dir_done(&job->perf, walkperf_now_us());
            if (!go_on) job->aborted = true;
            if (parent && !job->aborted) {
                roll_up(parent, dir);
            } else if (!parent) {
                job->summary.total_files = dir->cf;
                job->summary.total_dirs = dir->cd;
                job->summary.total_bytes = dir->cs;
                job->state = WALKER_DONE;
            }
        }
        if (!parent) job->cv.notify_all();
        const std::unique_ptr<walker_dir_s> owned(dir);
        dir = parent;
    }
}

void walker_batch_engine(void* item)
{
    std::unique_ptr<walker_batch> batch(static_cast<walker_batch*>(item));
    walker_job* job = batch->job.get();
    const auto count = static_cast<uint32_t>(batch->files.size());
    if (!job->aborted) {
        try {
            BatchSums sums;
            const bool go_on = sum_batch(batch.get(), &sums);
            const std::lock_guard<std::mutex> hold(job->lock);
            if (!go_on) job->aborted = true;
            merge_batch(job, batch->dir, sums);
        } catch (const std::bad_alloc&) {
            // The walk cannot be complete any more.
            msgs_log_no_memory("walker_file_s");
            job->aborted = true;
        }
    }
    walker_drop_ref(job, batch->dir);
    {
        const std::lock_guard<std::mutex> hold(job->lock);
        --job->pending_batches;
    }
    job->cv.notify_all();
    walker_s* walker = job->walker;
    {
        const std::lock_guard<std::mutex> hold(walker->flow_lock);
        const bool was_full = walker->queued_files > WALKER_QUEUE_LIMIT;
        walker->queued_files -= count;
        if (was_full && walker->queued_files <= WALKER_QUEUE_LIMIT) walker->flow_cv.notify_all();
    }
    // The batch's reference of the job goes last: it may free the job.
}

void walker_batch_done(void*)
{
    // The engine frees every batch it runs.  A queue deleted with batches
    // still in it is impossible: every job has drained before the walker
    // deletes its queue.
}
