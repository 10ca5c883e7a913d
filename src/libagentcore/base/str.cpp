// Prefix and suffix tests, counts, case copies, truncation, in-place
// trimming and string maps.
#include "base/str.h"

#include <cstring>

#include "base/pool.h"
#include "base/str_private.h"
#include "runtime/msgs.h"

namespace tvx_str {

// Takes the block from pool_alloc with no pool and logs `label` when that fails; the null result
// is then passed on, and every caller here checks it.
char* alloc(size_t size, const char* label)
{
    auto* block = static_cast<char*>(pool_alloc(nullptr, size, AC_HERE));
    if (!block) msgs_log_no_memory(label);
    return block;
}

// Works on views that are not NUL-terminated; an empty view still yields a one-byte "" string.
char* copy(std::string_view text, const char* label)
{
    char* out = alloc(text.size() + 1, label);
    if (!out) return nullptr;
    // Skipped for an empty view because its data() may be null, and memcpy with a null pointer is
    // undefined even for zero bytes.
    if (!text.empty()) std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return out;
}

}  // namespace tvx_str

namespace {

// Lengths are compared first, so the loop only ever indexes within both views.
bool equal_icase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (tvx_str::ascii_lower(a[i]) != tvx_str::ascii_lower(b[i])) return false;
    return true;
}

// Null input gives null, as does a failed allocation (logged under `label`); otherwise each byte
// of s is passed through fn into a new string of the same length.
template <typename Fn>
char* mapped_copy(const char* s, Fn fn, const char* label)
{
    if (!s) return nullptr;
    size_t n = std::strlen(s);
    char* out = tvx_str::alloc(n + 1, label);
    if (!out) return nullptr;
    for (size_t i = 0; i < n; ++i) out[i] = fn(s[i]);
    out[n] = '\0';
    return out;
}

}  // namespace

// ---- Tests and counts ------------------------------------------------------

AC_API int strprefix(const char* s, const char* prefix)
{
    if (!s || !prefix) return 0;
    return std::string_view(s).starts_with(prefix) ? 1 : 0;
}

AC_API int strcaseprefix(const char* s, const char* prefix)
{
    if (!s || !prefix) return 0;
    std::string_view text(s), head(prefix);
    // The length test comes first so substr never sees a prefix longer than the text;
    // "Content-Type" with "content-" gives 1.
    return text.size() >= head.size() && equal_icase(text.substr(0, head.size()), head) ? 1 : 0;
}

AC_API int strsuffix(const char* s, const char* suffix)
{
    if (!s || !suffix) return 0;
    return std::string_view(s).ends_with(suffix) ? 1 : 0;
}

AC_API int strcasesuffix(const char* s, const char* suffix)
{
    if (!s || !suffix) return 0;
    std::string_view text(s), tail(suffix);
    // The length test also keeps text.size() - tail.size() from wrapping around as a size_t.
    return text.size() >= tail.size() && equal_icase(text.substr(text.size() - tail.size()), tail)
               ? 1
               : 0;
}

AC_API int str_count(const char* s, int c)
{
    if (!s) return 0;
    int count = 0;
    // Compares against c converted to char, so a byte value such as 233 matches high bytes;
    // counting '\0' always gives 0 because the loop stops at the terminator.
    for (; *s; ++s)
        if (*s == static_cast<char>(c)) ++count;
    return count;
}

// ---- Case and length -------------------------------------------------------

AC_API char* str_tolower(const char* s)
{
    return mapped_copy(s, tvx_str::ascii_lower, "str_tolower");
}

AC_API char* str_toupper(const char* s)
{
    return mapped_copy(s, tvx_str::ascii_upper, "str_toupper");
}

AC_API char* str_truncate(const char* s, size_t max)
{
    if (!s) return nullptr;
    std::string_view text(s);
    // Below 3 there is no room for "...", so the text is copied whole even when longer than max.
    if (text.size() <= max || max < 3) return tvx_str::copy(text, "str_truncate");
    // Cut on a character boundary: a UTF-8 sequence split in two would make
    // the whole text invalid for XML replies and pages.
    size_t keep = max - 3;
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    // Kept bytes, "..." and the NUL; backing off a UTF-8 sequence can make the result shorter than
    // max, e.g. "h\xC3\xA9llo" with max 5 backs keep from 2 to 1 and gives "h...".
    char* out = tvx_str::alloc(keep + 4, "str_truncate");
    if (!out) return nullptr;
    std::memcpy(out, s, keep);
    std::memcpy(out + keep, "...", 4);
    return out;
}

// ---- Trimming in place -----------------------------------------------------

AC_API int str_chop(char* s)
{
    if (!s || !*s) return 0;
    size_t n = std::strlen(s);
    // Returns the removed byte as 0 to 255, and 0 for a null or empty string.
    int last = static_cast<unsigned char>(s[n - 1]);
    s[n - 1] = '\0';
    return last;
}

AC_API int str_chomp(char* s)
{
    if (!s) return 0;
    size_t n = std::strlen(s);
    int removed = 0;
    // Removes a whole trailing run of CR and LF in any order and returns how many; "a\r\n\n" gives
    // 3.
    while (n > 0 && (s[n - 1] == '\r' || s[n - 1] == '\n')) {
        s[--n] = '\0';
        ++removed;
    }
    return removed;
}

AC_API char* str_strip_carriage_returns(char* s)
{
    if (!s) return s;
    char* out = s;
    // `out` never runs ahead of `in`, so compacting in place is well defined.
    for (const char* in = s; *in; ++in)
        if (*in != '\r') *out++ = *in;
    *out = '\0';
    return s;
}

AC_API char* str_trim(char* s)
{
    // The returned pointer may lie past s, so a caller that owns s must keep the original pointer
    // for freeing it.
    if (!s || !*s) return s;
    while (tvx_str::ascii_space(*s)) ++s;
    size_t n = std::strlen(s);
    while (n > 0 && tvx_str::ascii_space(s[n - 1])) s[--n] = '\0';
    return s;
}

// ---- String maps -----------------------------------------------------------

AC_API int strmap_lookup_string(const strmap_t* map, int id, const char** string)
{
    AC_ASSERT(0 != map);
    // The entry list ends at the first entry with a null sme_string; with duplicate ids the first
    // match wins.
    for (const strmap_entry_t* e = map->sm_entries; e && e->sme_string; ++e) {
        if (e->sme_id == id) {
            if (string) *string = e->sme_string;
            return 1;
        }
    }
    return 0;
}

AC_API int strmap_lookup_id(const strmap_t* map, const char* string, int* id)
{
    AC_ASSERT(0 != map);
    if (!string) return 0;
    for (const strmap_entry_t* e = map->sm_entries; e && e->sme_string; ++e) {
        // Matching is case-sensitive.
        if (std::strcmp(e->sme_string, string) == 0) {
            if (id) *id = e->sme_id;
            return 1;
        }
    }
    return 0;
}

AC_API const char* strmap_get_string(const strmap_t* map, int id)
{
    const char* string = nullptr;
    // An id not in the map yields sm_default_string, so map must not be null here either.
    return strmap_lookup_string(map, id, &string) ? string : map->sm_default_string;
}

AC_API int strmap_get_id(const strmap_t* map, const char* string)
{
    int id = 0;
    return strmap_lookup_id(map, string, &id) ? id : map->sm_default_id;
}
