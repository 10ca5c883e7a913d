// Formatted allocation, growable formatted buffers and concatenation.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/array.h"
#include "base/pool.h"
#include "base/str.h"
#include "base/str_private.h"
#include "runtime/msgs.h"

namespace {

constexpr size_t kFirstAppendSize = 4096;

// Formats into a new block registered with pool (untracked for null).
char* format_into_pool(pool_t* pool, const char* format, va_list args, const char* label)
{
    if (!format) return nullptr;
    va_list measure;
    va_copy(measure, args);
    // vsnprintf with no buffer only measures the output; it runs on a copy because measuring
    // consumes the argument list, and args is needed again for the real write below.
    int n = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    // A negative count is an encoding error, reported as null rather than as an empty string.
    if (n < 0) return nullptr;
    auto* out = static_cast<char*>(pool_alloc(pool, size_t(n) + 1, AC_HERE));
    if (!out) {
        msgs_log_no_memory(label);
        return nullptr;
    }
    // The block is exactly n + 1 bytes, so this second pass always fits and ends with the
    // terminator.
    std::vsnprintf(out, size_t(n) + 1, format, args);
    return out;
}

// Drops a buffer that could not grow: a half-built text is of no use, and
// keeping a stale size beside a null text would mislead the next call.
void abandon(char** text, size_t* size)
{
    pool_free(nullptr, *text);
    *text = nullptr;
    *size = 0;
}

bool resize(char** text, size_t* size, size_t new_size)
{
    // A fresh block is zero-filled, so a new buffer already holds an empty terminated text; an
    // existing block keeps its contents through the realloc.
    void* block = *text ? pool_realloc(nullptr, *text, new_size, AC_HERE)
                        : pool_zalloc(nullptr, new_size, AC_HERE);
    if (!block) return false;
    *text = static_cast<char*>(block);
    *size = new_size;
    return true;
}

// Formats at offset length of the buffer, doubling it until the piece fits.
// Returns the new length, or false through ok when the buffer was dropped.
size_t append_at(char** text, size_t* size, size_t length, const char* format, va_list args,
                 bool* ok)
{
    *ok = true;
    // With no text yet, any length the caller passed is ignored and writing starts at 0.
    if (!*text) {
        length = 0;
        if (!resize(text, size, kFirstAppendSize)) {
            abandon(text, size);
            msgs_log_no_memory("str_vappend realloc");
            *ok = false;
            return 0;
        }
    }
    // A text made elsewhere may come without its size: it holds at least
    // its own bytes.
    if (*size <= length) *size = length + 1;
    // A null format still leaves the buffer allocated, with the text unchanged and the length
    // returned as it was.
    if (!format) return length;
    for (;;) {
        va_list attempt;
        va_copy(attempt, args);
        // Each attempt formats from its own copy of args, so a retry after growing starts from the
        // first argument again.
        int n = std::vsnprintf(*text + length, *size - length, format, attempt);
        va_end(attempt);
        if (n < 0) {  // an encoding error appends nothing
            (*text)[length] = '\0';
            return length;
        }
        // vsnprintf returns the full length the piece needs, even when it was cut short. With size
        // 4096, length 4000 and a 100-byte piece, 4100 is not below 4096, so the buffer doubles to
        // 8192 and the write is retried.
        if (length + size_t(n) < *size) return length + size_t(n);
        // A single doubling may not be enough: a 10000-byte piece into a new buffer goes 4096,
        // 8192, 16384 before it fits.
        if (!resize(text, size, *size * 2)) {
            abandon(text, size);
            msgs_log_no_memory("str_vappend realloc");
            *ok = false;
            return 0;
        }
    }
}

}  // namespace

AC_API char* str_vsprintf(const char* format, va_list args)
{
    return format_into_pool(nullptr, format, args, "str_vsprintf");
}

AC_API char* str_sprintf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    char* out = format_into_pool(nullptr, format, args, "str_sprintf");
    va_end(args);
    return out;
}

AC_API char* str_asprintf(array_t* array, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    char* out = format_into_pool(nullptr, format, args, "str_asprintf");
    va_end(args);
    // array_append gives non-zero on failure; the string is then freed so it has no owner to leak
    // from.
    if (out && array && array_append(array, out) != 0) {
        // Not in the array means nobody would own it: fail as a whole.
        pool_free(nullptr, out);
        msgs_log_no_memory("str_asprintf");
        return nullptr;
    }
    return out;
}

AC_API char* str_psprintf(pool_t* pool, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    char* out = format_into_pool(pool, format, args, "str_psprintf");
    va_end(args);
    return out;
}

AC_API char* str_ensure(char** text, size_t* size, size_t n)
{
    AC_ASSERT(0 != text);
    AC_ASSERT(0 != size);
    // A size above n already means at least n + 1 bytes, so nothing is reallocated.
    if (*text && *size > n) return *text;
    if (!resize(text, size, n + 1)) {
        abandon(text, size);
        msgs_log_no_memory("str_ensure");
    }
    return *text;
}

AC_API char* str_vappend(char** text, size_t* size, const char* format, va_list args)
{
    AC_ASSERT(0 != text);
    AC_ASSERT(0 != size);
    bool ok = true;
    // The length is found with strlen on every call, so repeated appends rescan the text;
    // str_append_len avoids this by letting the caller keep the length.
    append_at(text, size, *text ? std::strlen(*text) : 0, format, args, &ok);
    return *text;
}

AC_API char* str_append(char** text, size_t* size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    char* out = str_vappend(text, size, format, args);
    va_end(args);
    return out;
}

AC_API size_t str_vappend_len(char** text, size_t* size, size_t length, const char* format,
                              va_list args)
{
    AC_ASSERT(0 != text);
    AC_ASSERT(0 != size);
    bool ok = true;
    // The result is the new length, or 0 when the buffer was dropped; the caller passes it back as
    // length on the next append.
    return append_at(text, size, length, format, args, &ok);
}

AC_API size_t str_append_len(char** text, size_t* size, size_t length, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    size_t out = str_vappend_len(text, size, length, format, args);
    va_end(args);
    return out;
}

// ---- Concatenation ---------------------------------------------------------

AC_API char* str_vcat(const char* const* strings)
{
    size_t total = 0;
    // A null array, like an empty one, gives a new empty string.
    for (const char* const* s = strings; s && *s; ++s) total += std::strlen(*s);
    char* out = tvx_str::alloc(total + 1, "str_vcat");
    if (!out) return nullptr;
    char* p = out;
    for (const char* const* s = strings; s && *s; ++s) {
        size_t n = std::strlen(*s);
        std::memcpy(p, *s, n);
        p += n;
    }
    *p = '\0';
    return out;
}

AC_API char* str_cat(const char* first, ...)
{
    va_list args;
    size_t total = 0;
    va_start(args, first);
    // The arguments are walked twice, once to size the block and once to copy; va_start restarts
    // the list between the two passes.
    for (const char* s = first; s; s = va_arg(args, const char*)) total += std::strlen(s);
    va_end(args);
    char* out = tvx_str::alloc(total + 1, "str_cat");
    if (!out) return nullptr;
    char* p = out;
    va_start(args, first);
    for (const char* s = first; s; s = va_arg(args, const char*)) {
        size_t n = std::strlen(s);
        std::memcpy(p, s, n);
        p += n;
    }
    va_end(args);
    *p = '\0';
    return out;
}

AC_API char* str_join(array_t* array, const char* separator)
{
    AC_ASSERT(0 != array);
    // A null separator joins the items with nothing between them.
    std::string_view sep = separator ? separator : "";
    int count = array_size(array);
    auto item_at = [&](int i) {
        auto* item = static_cast<const char*>(array_get(array, i));
        // A null item counts as an empty string, but its separators are still written.
        return item ? std::string_view(item) : std::string_view();
    };
    size_t total = 0;
    // Every item but the first adds one separator. The items "a", "bb" and "c" joined by ", " give
    // 1 + 2 + 1 + 2 × 2 = 8 bytes, plus one for the terminator.
    for (int i = 0; i < count; ++i) total += item_at(i).size() + (i ? sep.size() : 0);
    char* out = tvx_str::alloc(total + 1, "str_join");
    if (!out) return nullptr;
    char* p = out;
    for (int i = 0; i < count; ++i) {
        if (i) p = std::copy(sep.begin(), sep.end(), p);
        std::string_view item = item_at(i);
        p = std::copy(item.begin(), item.end(), p);
    }
    *p = '\0';
    return out;
}
