// Human-readable abbreviations: counts, sizes and durations through
// threshold tables, and the short forms of release texts and host names.
#include "base/abbrev.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

#include "base/str_private.h"

namespace {

// One row: inputs whose magnitude is at least threshold are divided by
// divisor and printed with precision decimals followed by unit.
struct Row {
    long double threshold;
    long double divisor;
    int precision;
    const char* unit;
};

// Three rows per unit so that about three significant digits show:
// "1.50 million", "15.0 million", "150 million".
#define TVX_UNIT_ROWS(div, name)                           \
    {(div), (div), 2, name}, {10 * (div), (div), 1, name}, \
    {                                                      \
        100 * (div), (div), 0, name                        \
    }

constexpr long double kK = 1024.0L;

constexpr Row kCountRows[] = {
    {0, 1, 0, ""},
    TVX_UNIT_ROWS(1e6L, " million"),
    TVX_UNIT_ROWS(1e9L, " billion"),
    TVX_UNIT_ROWS(1e12L, " trillion"),
    TVX_UNIT_ROWS(1e15L, " quadrillion"),
};

constexpr Row kByteRows[] = {
    {0, 1, 0, " bytes"},
    TVX_UNIT_ROWS(kK, " KB"),
    TVX_UNIT_ROWS(kK* kK, " MB"),
    TVX_UNIT_ROWS(kK* kK* kK, " GB"),
    TVX_UNIT_ROWS(kK* kK* kK* kK, " TB"),
    TVX_UNIT_ROWS(kK* kK* kK* kK* kK, " PB"),
};

#undef TVX_UNIT_ROWS

constexpr Row kSecondRows[] = {
    {0, 1, 0, " seconds"},
    {60, 60, 1, " minutes"},
    {3600, 3600, 1, " hours"},
    {86400, 86400, 1, " days"},
    {604800, 604800, 1, " weeks"},
    {2592000, 2592000, 1, " months"},
    {31536000, 31536000, 1, " years"},
};

// The input is carried as long double: it holds every 64-bit count exactly,
// and kilobytes, megabytes or days scaled up cannot overflow it.
char* abbreviate(long double value, std::span<const Row> rows)
{
    long double magnitude = std::fabs(value);
    const Row* chosen = &rows[0];
    for (const Row& row : rows)
        if (row.threshold <= magnitude) chosen = &row;
    double shown = static_cast<double>(value / chosen->divisor);
    char text[128];
    int n = std::snprintf(text, sizeof text, "%.*f%s", chosen->precision, shown, chosen->unit);
    if (n < 0) return nullptr;
    return tvx_str::copy(text, "abbrev");
}

constexpr std::string_view kReleasePrefixes[] = {"Tarvex Release ", "Cordalware Release "};
constexpr std::string_view kBuildMarker = "/prod/build:";

// The token of "<prefix><token>: ..." texts; a build path as token names
// the build tree instead.
std::string_view release_token(std::string_view rest)
{
    size_t colon = rest.find(':');
    std::string_view head = rest.substr(0, colon);
    if (!head.starts_with('/')) return head;
    // "/<tree>/prod/build:" names the build tree.
    size_t marker = rest.find(kBuildMarker);
    if (marker != std::string_view::npos && marker > 0 && marker + kBuildMarker.size() - 1 == colon)
        return rest.substr(1, marker - 1);
    return head.substr(head.rfind('/') + 1);
}

}  // namespace

AC_API char* abbrev_format_number(int64_t count)
{
    return abbreviate(count, kCountRows);
}

AC_API char* abbrev_format_bytes(int64_t bytes)
{
    return abbreviate(bytes, kByteRows);
}

AC_API char* abbrev_format_kbytes(int64_t kbytes)
{
    return abbreviate(static_cast<long double>(kbytes) * 1024, kByteRows);
}

AC_API char* abbrev_format_mbytes(int64_t mbytes)
{
    return abbreviate(static_cast<long double>(mbytes) * 1048576, kByteRows);
}

AC_API char* abbrev_format_seconds(int64_t seconds)
{
    return abbreviate(seconds, kSecondRows);
}

AC_API char* abbrev_format_days(int64_t days)
{
    return abbreviate(static_cast<long double>(days) * 86400, kSecondRows);
}

AC_API char* abbrev_format_release(const char* version)
{
    if (!version) return nullptr;
    std::string_view text(version);
    for (std::string_view prefix : kReleasePrefixes) {
        if (!text.starts_with(prefix)) continue;
        std::string_view rest = text.substr(prefix.size());
        if (rest.find(':') == std::string_view::npos) break;
        return tvx_str::copy(release_token(rest), "abbrev_format_release");
    }
    return tvx_str::copy(text, "abbrev_format_release");
}

AC_API char* abbrev_format_host(const char* host)
{
    if (!host) return nullptr;
    std::string_view text(host);
    size_t dot = text.find('.');
    if (dot == std::string_view::npos) return tvx_str::copy(text, "abbrev_format_host");
    std::string_view name = text.substr(0, dot);
    // A colon before the first dot means an IPv6 address ("::ffff:10.0.0.1"),
    // whose hex digits must not pass for a host name's letters.
    bool has_letter = false;
    for (char c : name) has_letter |= tvx_str::ascii_alpha(c);
    if (!has_letter || name.find(':') != std::string_view::npos)
        return tvx_str::copy(text, "abbrev_format_host");
    std::string_view rest = text.substr(dot);
    size_t path = rest.find(":/");
    if (path == std::string_view::npos) return tvx_str::copy(name, "abbrev_format_host");
    std::string_view tail = rest.substr(path);
    char* out = tvx_str::alloc(name.size() + tail.size() + 1, "abbrev_format_host");
    if (!out) return nullptr;
    std::memcpy(out, name.data(), name.size());
    std::memcpy(out + name.size(), tail.data(), tail.size());
    out[name.size() + tail.size()] = '\0';
    return out;
}

AC_API char* abbrev_format_currency(double amount)
{
    // Room for the largest double printed in full, its separators and sign.
    char digits[400];
    if (!std::isfinite(amount)) {
        std::snprintf(digits, sizeof digits, "%f", amount);
        return tvx_str::copy(digits, "abbrev_format_currency");
    }
    // Fixed decimals in the classic form, then a "," every three digits of
    // the whole part.
    int n = std::snprintf(digits, sizeof digits, "%.2f", std::fabs(amount));
    if (n < 0 || size_t(n) >= sizeof digits) return nullptr;
    std::string_view plain(digits, size_t(n));
    size_t whole = plain.find('.');
    char out[sizeof digits * 2];
    char* p = out;
    if (std::signbit(amount) && plain != "0.00") *p++ = '-';
    for (size_t i = 0; i < whole; ++i) {
        if (i > 0 && (whole - i) % 3 == 0) *p++ = ',';
        *p++ = plain[i];
    }
    std::string_view cents = plain.substr(whole);
    p = std::copy(cents.begin(), cents.end(), p);
    return tvx_str::copy(std::string_view(out, size_t(p - out)), "abbrev_format_currency");
}
