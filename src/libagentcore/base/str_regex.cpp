// Splitting, replacing and matching by POSIX extended regular expressions,
// always compiled case-insensitively.
#include <regex.h>

#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "base/array.h"
#include "base/pool.h"
#include "base/str.h"
#include "base/str_private.h"
#include "runtime/msgs.h"

namespace {

// Runs of blanks and tabs, the separator of str_split when none is given.
constexpr const char* kDefaultSeparator = "([ \t]+)";

// A compiled pattern, freed with its owner.
class Regex {
public:
    explicit Regex(const char* pattern)
    {
        int rc = regcomp(&re_, pattern, REG_EXTENDED | REG_ICASE);
        if (rc != 0) {
            char message[256];
            regerror(rc, &re_, message, sizeof message);
            msgs_log(3, "regcomp failed: %d: %s\n", rc, message);
            return;
        }
        ok_ = true;
    }
    ~Regex()
    {
        if (ok_) regfree(&re_);
    }
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    bool ok() const { return ok_; }
    size_t groups() const { return re_.re_nsub; }

    // First match in text at or after offset from; false when none.  The
    // text before from still counts for "^", which only matches at 0.
    bool find(const char* text, size_t from, regmatch_t* m, size_t nm = 1) const
    {
        int flags = from > 0 ? REG_NOTBOL : 0;
        if (regexec(&re_, text + from, nm, m, flags) != 0) return false;
        for (size_t i = 0; i < nm; ++i) {
            if (m[i].rm_so < 0) continue;
            m[i].rm_so += regoff_t(from);
            m[i].rm_eo += regoff_t(from);
        }
        return true;
    }

private:
    regex_t re_{};
    bool ok_ = false;
};

void free_piece(void* piece)
{
    pool_free(nullptr, piece);
}

// Appends a copy of text[begin, end) to pieces; false when memory ran out.
bool add_piece(array_t* pieces, std::string_view piece)
{
    char* copy = tvx_str::copy(piece, "str_split");
    if (!copy) return false;
    if (array_append(pieces, copy) != 0) {
        pool_free(nullptr, copy);
        msgs_log_no_memory("str_split");
        return false;
    }
    return true;
}

// Splits text into pieces; false when memory ran out.
bool split_into(array_t* pieces, const char* text, const Regex& re, int limit)
{
    size_t len = std::strlen(text);
    size_t start = 0;  // where the current piece begins
    size_t from = 0;   // where the next search begins
    int made = 0;
    while ((limit <= 0 || made < limit - 1) && from <= len) {
        regmatch_t m;
        if (!re.find(text, from, &m)) break;
        size_t so = size_t(m.rm_so), eo = size_t(m.rm_eo);
        if (so == eo && so == start) {
            // An empty match where the piece begins would cut nothing: look
            // one character further, which splits between characters.
            from = so + 1;
            continue;
        }
        if (so == 0) {  // a separator that opens the text is skipped
            start = from = eo;
            continue;
        }
        if (!add_piece(pieces, std::string_view(text + start, so - start))) return false;
        ++made;
        start = from = eo;
    }
    if (start < len) return add_piece(pieces, std::string_view(text + start, len - start));
    return true;
}

}  // namespace

AC_API array_t* str_split(const char* text, const char* separator, int limit)
{
    if (!text) return nullptr;
    Regex re(separator ? separator : kDefaultSeparator);
    if (!re.ok()) return nullptr;
    array_t* pieces = array_new(free_piece);
    if (!pieces) {
        msgs_log_no_memory("str_split");
        return nullptr;
    }
    if (!split_into(pieces, text, re, limit)) {
        array_delete(pieces);
        return nullptr;
    }
    return pieces;
}

AC_API char* str_replace(const char* text, const char* pattern, const char* replacement)
{
    if (!text || !pattern || !replacement) return nullptr;
    Regex re(pattern);
    if (!re.ok()) return nullptr;
    try {
        std::string out;
        size_t len = std::strlen(text);
        size_t from = 0;
        bool after_match = false;  // the previous match ended exactly at from
        while (from <= len) {
            regmatch_t m;
            if (!re.find(text, from, &m)) break;
            size_t so = size_t(m.rm_so), eo = size_t(m.rm_eo);
            out.append(text + from, so - from);
            if (so == eo && so == from && after_match) {
                // No empty match right behind a match ("abc" with "b*"
                // gives "-a-c-").
            } else {
                out.append(replacement);
            }
            if (so == eo) {
                // An empty match must still move on, or the loop would find
                // it again forever: keep the next character and go past it.
                if (so < len) out.push_back(text[so]);
                from = so + 1;
                after_match = false;
            } else {
                from = eo;
                after_match = true;
            }
        }
        if (from < len) out.append(text + from, len - from);
        return tvx_str::copy(out, "str_replace");
    } catch (const std::bad_alloc&) {
        msgs_log_no_memory("str_replace");
        return nullptr;
    }
}

AC_API char* str_match(const char* text, const char* pattern)
{
    if (!text || !pattern) return nullptr;
    Regex re(pattern);
    if (!re.ok()) return nullptr;
    regmatch_t m[2];
    if (!re.find(text, 0, m, 2)) return nullptr;
    const regmatch_t& hit = (re.groups() >= 1 && m[1].rm_so >= 0) ? m[1] : m[0];
    return tvx_str::copy(std::string_view(text + hit.rm_so, size_t(hit.rm_eo - hit.rm_so)),
                         "str_match");
}

AC_API int str_matches(const char* text, const char* pattern)
{
    if (!text || !pattern) return 0;
    Regex re(pattern);
    if (!re.ok()) return 0;
    regmatch_t m;
    return re.find(text, 0, &m) ? 1 : 0;
}
