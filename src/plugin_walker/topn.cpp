// Top-N file lists.
#include "topn.h"

#include <algorithm>
#include <unordered_map>

// The text after the last '/', or the whole path when it has no '/' or ends with one: "/a/b.txt"
// gives "b.txt", while "/a/" stays "/a/".
std::string_view walker_file_rec_s::name() const
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos || slash + 1 == path.size()
               ? std::string_view(path)
               : std::string_view(path).substr(slash + 1);
}

// Strict comparison of a candidate's keys with a kept entry under this list's flag: larger size,
// earlier access or earlier modification. Any other flag means later modification. Equal keys are
// never better.
bool topn_list::better(uint64_t fs, uint32_t fa, uint32_t fm, const walker_file_rec& kept) const
{
    switch (flag_) {
        case TOPN_LARGEST:
            return fs > kept.fs;
        case TOPN_OLDEST_ACCESS:
            return fa < kept.fa;
        case TOPN_OLDEST_MODIFICATION:
            return fm < kept.fm;
        default:
            return fm > kept.fm;
    }
}

// The heap's order: a "less" that puts the worst entry on top.
bool topn_list::worse(const walker_file_rec& a, const walker_file_rec& b) const
{
    return better(a.fs, a.fa, a.fm, b);
}

void topn_list::offer(const walker_file_view& file)
{
    if (maximum_ == 0) return;
    const bool full = heap_.size() >= maximum_;
    // The front of a full heap is its worst entry, so one comparison decides. With sizes 10 and 5
    // kept in a list of two, an offer of 5 is dropped and an offer of 7 replaces the 5.
    if (full && !better(file.fs, file.fa, file.fm, heap_.front())) return;
    walker_file_rec copy;
    copy.path.reserve(file.dir_path.size() + 1 + file.name.size());
    copy.path.assign(file.dir_path);
    // Exactly one '/' joins directory and name: "/" and "a" give "/a", and "/x" and "a" give
    // "/x/a".
    if (copy.path.empty() || copy.path.back() != '/') copy.path += '/';
    copy.path.append(file.name);
    copy.pi = file.pi;
    // Only this list's flag is set here; merge adds the flags of the other lists that kept the
    // same path.
    copy.ff = flag_;
    copy.fs = file.fs;
    copy.fa = file.fa;
    copy.fm = file.fm;
    copy.fc = file.fc;
    copy.owner_key = file.owner_key;
    const auto order = [this](const walker_file_rec& a, const walker_file_rec& b) {
        return worse(a, b);
    };
    if (full) {
        // The worst entry moves to the back and is overwritten, so a full list stays at its
        // maximum.
        std::pop_heap(heap_.begin(), heap_.end(), order);
        heap_.back() = std::move(copy);
    } else {
        heap_.push_back(std::move(copy));
    }
    std::push_heap(heap_.begin(), heap_.end(), order);
}

std::vector<walker_file_rec> topn_list::take_sorted()
{
    const auto order = [this](const walker_file_rec& a, const walker_file_rec& b) {
        return worse(a, b);
    };
    std::sort_heap(heap_.begin(), heap_.end(), order);  // ascending: best first
    return std::move(heap_);
}

topn_lists::topn_lists(uint32_t max_large, uint32_t max_old_mtime, uint32_t max_old_atime,
                       uint32_t max_new_mtime)
    : lists_{topn_list(TOPN_LARGEST, max_large), topn_list(TOPN_OLDEST_ACCESS, max_old_atime),
             topn_list(TOPN_OLDEST_MODIFICATION, max_old_mtime),
             topn_list(TOPN_NEWEST_MODIFICATION, max_new_mtime)}
{
}

void topn_lists::offer(const walker_file_view& file)
{
    for (auto& list : lists_) list.offer(file);
}

std::vector<walker_file_rec> topn_lists::merge()
{
    std::vector<walker_file_rec> merged;
    std::unordered_map<std::string, size_t> by_path;
    for (auto& list : lists_) {
        for (auto& entry : list.take_sorted()) {
            const auto found = by_path.find(entry.path);
            if (found != by_path.end()) {
                // A path already taken from an earlier list keeps its place and gains this flag. A
                // file that is both largest and oldest-modified appears once, where the largest
                // list put it, with ff 1|4 = 5.
                merged[found->second].ff |= entry.ff;
                continue;
            }
            by_path.emplace(entry.path, merged.size());
            merged.push_back(std::move(entry));
        }
    }
    return merged;
}
