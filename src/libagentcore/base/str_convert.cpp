// UTF-16 conversions, time formatting and decimal trimming.
#include <cstring>
#include <ctime>
#include <string_view>

#include "base/pool.h"
#include "base/str.h"
#include "base/str_private.h"
#include "runtime/msgs.h"

namespace {

constexpr char32_t kMaxCodePoint = 0x10FFFF;

constexpr bool is_high_surrogate(char32_t c)
{
    return c >= 0xD800 && c <= 0xDBFF;
}
constexpr bool is_low_surrogate(char32_t c)
{
    return c >= 0xDC00 && c <= 0xDFFF;
}

// Reads one code point of UTF-16 at s[i] and moves i past it; false for an
// unpaired surrogate.
bool next_utf16(const char16_t* s, size_t& i, char32_t& cp)
{
    char32_t c = s[i++];
    if (is_low_surrogate(c)) return false;
    if (!is_high_surrogate(c)) {
        cp = c;
        return true;
    }
    char32_t low = s[i];
    if (!is_low_surrogate(low)) return false;
    ++i;
    cp = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
    return true;
}

// Reads one code point of UTF-8 at s[i] and moves i past it; false for
// malformed, overlong or surrogate sequences and values past U+10FFFF.
bool next_utf8(std::string_view s, size_t& i, char32_t& cp)
{
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char lead = byte(i);
    size_t extra;
    char32_t min;
    if (lead < 0x80) {
        cp = lead;
        ++i;
        return true;
    } else if ((lead & 0xE0) == 0xC0) {
        extra = 1, min = 0x80, cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, min = 0x800, cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, min = 0x10000, cp = lead & 0x07;
    } else {
        return false;
    }
    if (s.size() - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    if (cp < min || cp > kMaxCodePoint || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
    return true;
}

size_t utf8_length(char32_t cp)
{
    return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

char* put_utf8(char* p, char32_t cp)
{
    switch (utf8_length(cp)) {
        case 1:
            *p++ = char(cp);
            break;
        case 2:
            *p++ = char(0xC0 | (cp >> 6));
            *p++ = char(0x80 | (cp & 0x3F));
            break;
        case 3:
            *p++ = char(0xE0 | (cp >> 12));
            *p++ = char(0x80 | ((cp >> 6) & 0x3F));
            *p++ = char(0x80 | (cp & 0x3F));
            break;
        default:
            *p++ = char(0xF0 | (cp >> 18));
            *p++ = char(0x80 | ((cp >> 12) & 0x3F));
            *p++ = char(0x80 | ((cp >> 6) & 0x3F));
            *p++ = char(0x80 | (cp & 0x3F));
    }
    return p;
}

// Largest buffer str_ftime will try; a format that needs more is refused
// rather than eating memory.
constexpr size_t kFtimeMaxSize = 1 << 20;

char* format_time(const char* format, time_t t, bool utc)
{
    if (!format) return nullptr;
    struct tm parts {};
    if (!(utc ? gmtime_r(&t, &parts) : localtime_r(&t, &parts))) return nullptr;
    // strftime gives 0 both for "does not fit" and for an empty output; a
    // trailing marker character makes every output non-empty, so growth
    // stops for formats such as "" or "%p" in locales without AM/PM.
    size_t flen = std::strlen(format);
    char* marked = tvx_str::alloc(flen + 2, "str_ftime");
    if (!marked) return nullptr;
    std::memcpy(marked, format, flen);
    std::memcpy(marked + flen, "|", 2);

    char* buffer = nullptr;
    for (size_t size = 17; size <= kFtimeMaxSize; size *= 2) {
        auto* grown = static_cast<char*>(pool_realloc(nullptr, buffer, size, AC_HERE));
        if (!grown) {
            msgs_log_no_memory("str_ftime");
            break;
        }
        buffer = grown;
        // The format is the caller's by design, as for strftime itself.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        size_t n = std::strftime(buffer, size, marked, &parts);
#pragma GCC diagnostic pop
        if (n > 0) {
            buffer[n - 1] = '\0';  // drop the marker
            pool_free(nullptr, marked);
            return buffer;
        }
    }
    pool_free(nullptr, marked);
    pool_free(nullptr, buffer);
    return nullptr;
}

}  // namespace

AC_API char* str_w2a(const char16_t* wide)
{
    if (!wide) return nullptr;
    size_t units = 0;
    while (wide[units]) ++units;
    size_t bytes = 0;
    char32_t cp;
    for (size_t i = 0; i < units;) {
        if (!next_utf16(wide, i, cp)) return nullptr;
        bytes += utf8_length(cp);
    }
    char* out = tvx_str::alloc(bytes + 1, "str_w2a");
    if (!out) return nullptr;
    char* p = out;
    for (size_t i = 0; i < units;) {
        next_utf16(wide, i, cp);
        p = put_utf8(p, cp);
    }
    *p = '\0';
    return out;
}

AC_API char16_t* str_a2w(const char* narrow)
{
    if (!narrow) return nullptr;
    std::string_view s(narrow);
    size_t units = 0;
    char32_t cp;
    for (size_t i = 0; i < s.size();) {
        if (!next_utf8(s, i, cp)) return nullptr;
        units += cp >= 0x10000 ? 2 : 1;
    }
    auto* out =
        static_cast<char16_t*>(pool_alloc(nullptr, (units + 1) * sizeof(char16_t), AC_HERE));
    if (!out) {
        msgs_log_no_memory("str_a2w");
        return nullptr;
    }
    char16_t* p = out;
    for (size_t i = 0; i < s.size();) {
        next_utf8(s, i, cp);
        if (cp >= 0x10000) {
            *p++ = char16_t(0xD800 + ((cp - 0x10000) >> 10));
            *p++ = char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            *p++ = char16_t(cp);
        }
    }
    *p = u'\0';
    return out;
}

AC_API char* str_utf8_repair(const char* text)
{
    if (!text) return nullptr;
    constexpr char32_t kReplacement = 0xFFFD;
    std::string_view s(text);
    size_t bytes = 0;
    char32_t cp;
    for (size_t i = 0; i < s.size();) {
        // A byte that starts no valid sequence is replaced on its own, so
        // the bytes after it are read again as possible starts.
        if (!next_utf8(s, i, cp)) ++i, cp = kReplacement;
        bytes += utf8_length(cp);
    }
    char* out = tvx_str::alloc(bytes + 1, "str_utf8_repair");
    if (!out) return nullptr;
    char* p = out;
    for (size_t i = 0; i < s.size();) {
        if (!next_utf8(s, i, cp)) ++i, cp = kReplacement;
        p = put_utf8(p, cp);
    }
    *p = '\0';
    return out;
}

AC_API char* str_ftime(const char* format, time_t t)
{
    return format_time(format, t, false);
}

AC_API char* str_ftime_utc(const char* format, time_t t)
{
    return format_time(format, t, true);
}

AC_API char* str_trim_decimals(const char* text, int n, int* allocated)
{
    if (allocated) *allocated = 0;
    if (!text) return nullptr;
    if (n < 0) n = 0;
    const char* dot = std::strchr(text, '.');
    if (!dot || std::strlen(dot + 1) <= size_t(n)) return const_cast<char*>(text);
    char* out = tvx_str::copy(std::string_view(text, size_t(dot + 1 - text) + size_t(n)),
                              "str_trim_decimals");
    // Short of memory the number is shown untrimmed rather than not at all.
    if (!out) return const_cast<char*>(text);
    if (allocated) *allocated = 1;
    return out;
}
