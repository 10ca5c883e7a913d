// File-type classification of walked files.
#include "filetype.h"

#include "runtime/msgs.h"
#include "runtime/syslog.h"

namespace {

// Only ASCII A-Z change and the length stays the same, so the dot position classify finds in the
// original name is still valid in the lowered copy.
std::string lowered(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

const std::string kOther = FILETYPE_OTHER;
const std::string kNoExt = FILETYPE_NO_EXT;

}  // namespace

// Splits the comma-separated list. An item beginning with a dot goes to the extension table and
// any other item to the name table, each keyed in lower case and mapped to its position in items_.
// An empty item, as from a trailing comma, is stored as an empty name.
bool filetype_matcher_s::init(std::string_view file_types)
{
    size_t start = 0;
    for (;;) {
        const size_t comma = file_types.find(',', start);
        const std::string_view item = file_types.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        auto& table = (!item.empty() && item[0] == '.') ? exts_ : names_;
        const auto index = static_cast<uint32_t>(items_.size());
        // Items equal but for case would share one slot: the list is refused
        // rather than one of them silently replacing the other.
        if (!table.emplace(lowered(item), index).second) {
            msgs_log(TVX_LOG_ERR, "Could not update hashtable for filetype matcher.\n");
            return false;
        }
        items_.push_back(Item{std::string(item), 0});
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return true;
}

// Only the last path component is examined, and a whole-name match wins over an extension.
// Example: with ".gz" listed, "logs/Data.TAR.GZ" is looked up as ".gz". A name with no dot and no
// name match gives FILETYPE_KEY_NO_EXT, and a dot with an unlisted extension gives
// FILETYPE_KEY_OTHER.
uint32_t filetype_matcher_s::classify(std::string_view path)
{
    const size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    const std::string lower = lowered(name);
    auto found = names_.find(lower);
    if (found == names_.end() && dot != std::string_view::npos) {
        found = exts_.find(lower.substr(dot));
        if (found == exts_.end()) return FILETYPE_KEY_OTHER;
    } else if (found == names_.end()) {
        return FILETYPE_KEY_NO_EXT;
    }
    const uint32_t index = found->second;
    {
        const std::lock_guard<std::mutex> hold(lock_);
        // The first file classified under an item gives it the next number, so numbers follow the
        // order in which items are first seen. The lock keeps concurrent classify calls from
        // handing out one number twice.
        if (items_[index].number == 0) items_[index].number = next_number_++;
    }
    return FILETYPE_KEY_ITEMS + index;
}

const std::string& filetype_matcher_s::key_text(uint32_t key) const
{
    if (key == FILETYPE_KEY_OTHER) return kOther;
    if (key == FILETYPE_KEY_NO_EXT) return kNoExt;
    return items_[key - FILETYPE_KEY_ITEMS].text;
}

uint32_t filetype_matcher_s::key_number(uint32_t key) const
{
    // The other and no-extension keys serve as their own numbers.
    if (key < FILETYPE_KEY_ITEMS) return key;
    const std::lock_guard<std::mutex> hold(lock_);
    return items_[key - FILETYPE_KEY_ITEMS].number;
}

uint32_t filetype_matcher_s::number_of(std::string_view text) const
{
    const auto& table = (!text.empty() && text[0] == '.') ? exts_ : names_;
    const auto found = table.find(lowered(text));
    if (found != table.end()) {
        const std::lock_guard<std::mutex> hold(lock_);
        return items_[found->second].number;
    }
    // An unlisted text gets 0, as does a listed item that has not been seen yet; the no-extension
    // label gets 1.
    return text == kNoExt ? 1 : 0;
}
