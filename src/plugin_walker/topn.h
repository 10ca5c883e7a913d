// The top-N file lists of a walk (largest files, oldest access time, oldest
// and newest modification time) and their merge into the summary's
// interesting files.  Each list is a bounded heap whose top is its worst
// kept entry, so an offer to a full list costs one comparison.  Not
// locked: the job's lock guards them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// List flags of an interesting file (ff).
enum : uint32_t {
    TOPN_LARGEST = 1,
    TOPN_OLDEST_ACCESS = 2,
    TOPN_OLDEST_MODIFICATION = 4,
    TOPN_NEWEST_MODIFICATION = 8,
};

// Largest maximum of a list.
#define FILEWALK_MAX_NUM_FILES 100000

// One file as the walker describes it to its callbacks and lists.
typedef struct walker_file_rec_s {
    std::string path;  // full path
    uint32_t pi;       // ID of its directory
    uint32_t ff;       // list flags
    uint64_t fs;       // size
    uint32_t fa, fm, fc;
    const char* owner_key;  // owner SID text, "" when unreadable
    std::string_view name() const;
} walker_file_rec;

// A file offered to the lists, before any copy is made.
typedef struct walker_file_view_s {
    std::string_view dir_path;
    std::string_view name;
    uint32_t pi;
    uint64_t fs;
    uint32_t fa, fm, fc;
    const char* owner_key;
} walker_file_view;

class topn_list {
public:
    topn_list(uint32_t flag, uint32_t maximum) : flag_(flag), maximum_(maximum) {}
    // Keeps a copy of the file when the list has room or the file is
    // strictly better than the worst kept entry (ties keep the entry held).
    void offer(const walker_file_view& file);
    // The kept entries, best first (empties the list).
    std::vector<walker_file_rec> take_sorted();
    size_t size() const { return heap_.size(); }

private:
    bool better(uint64_t fs, uint32_t fa, uint32_t fm, const walker_file_rec& kept) const;
    bool worse(const walker_file_rec& a, const walker_file_rec& b) const;
    uint32_t flag_;
    uint32_t maximum_;
    std::vector<walker_file_rec> heap_;  // heap with the worst entry at the front
};

// The four lists of a walk and, after the walk, their merge.
class topn_lists {
public:
    topn_lists(uint32_t max_large, uint32_t max_old_mtime, uint32_t max_old_atime,
               uint32_t max_new_mtime);
    void offer(const walker_file_view& file);
    // Each kept file once, its flags joined: the largest files first, then
    // the oldest access, oldest and newest modification lists, each best
    // first.
    std::vector<walker_file_rec> merge();

private:
    topn_list lists_[4];
};
