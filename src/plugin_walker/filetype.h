// The file-type matcher of a walk: the "file-types" list split at ","
// (no trimming, empty items kept).  Items starting with "." match a file's
// extension (from its last "."), other items its whole name, both without
// regard to case.  A file that matches nothing is "[other]" (type 0) or,
// when its name has no ".", "[no-ext]" (type 1).  Items get their type
// numbers 2, 3, ... in the order the walk first meets them.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#define FILETYPE_OTHER "[other]"
#define FILETYPE_NO_EXT "[no-ext]"

// A classification: FILETYPE_KEY_OTHER, FILETYPE_KEY_NO_EXT, or
// FILETYPE_KEY_ITEMS + the item's index in the list.
enum : uint32_t { FILETYPE_KEY_OTHER = 0, FILETYPE_KEY_NO_EXT = 1, FILETYPE_KEY_ITEMS = 2 };

class filetype_matcher_s {
public:
    // False when two items are equal without regard to case (logged:
    // "Could not update hashtable for filetype matcher.\n").
    bool init(std::string_view file_types);

    // The key of the file at path (its last component is classified).
    uint32_t classify(std::string_view path);
    // The text of a key: the item, "[other]" or "[no-ext]".
    const std::string& key_text(uint32_t key) const;
    // The type number of a key: 0, 1, or the item's number (0 until met).
    uint32_t key_number(uint32_t key) const;
    // The type number of a type text, looked up as an item; "[no-ext]"
    // gives 1, anything else unknown 0.
    uint32_t number_of(std::string_view text) const;

    size_t item_count() const { return items_.size(); }

private:
    struct Item {
        std::string text;
        uint32_t number = 0;  // guarded by lock_
    };
    std::vector<Item> items_;
    std::unordered_map<std::string, uint32_t> names_;  // lowered text -> index
    std::unordered_map<std::string, uint32_t> exts_;
    mutable std::mutex lock_;
    uint32_t next_number_ = 2;
};
