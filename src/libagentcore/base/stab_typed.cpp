// Typed adders and getters of string tables.  Every value is stored as
// text: numbers are formatted on the way in and parsed on the way out, so
// a value written by one type can be read by another.
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "base/pool.h"
#include "base/stab.h"
#include "base/stab_impl.h"
#include "base/str.h"
#include "runtime/msgs.h"

namespace {

// Numbers are formatted into a fixed buffer; 32 bytes hold any of them.
constexpr size_t kNumberText = 32;

// The texts that read as false, compared ignoring case; anything else that
// is not empty reads as true.
constexpr std::string_view kFalseTexts[] = {
    "0", "00000000000000", "no", "off", "false", "down", "null", "(null)", "disabled", "deleted",
};

template <typename T>
T clamp_to(long long value)
{
    if (value < static_cast<long long>(std::numeric_limits<T>::min()))
        return std::numeric_limits<T>::min();
    if (value > static_cast<long long>(std::numeric_limits<T>::max()))
        return std::numeric_limits<T>::max();
    return static_cast<T>(value);
}

}  // namespace

// --- parsing ---------------------------------------------------------------

int stab_detail::parse_int(const char* text)
{
    return clamp_to<int>(std::strtoll(text, nullptr, 10));
}

unsigned stab_detail::parse_unsigned(const char* text)
{
    // strtoul accepts a sign and wraps it ("-1" reads as the largest value),
    // which is what callers storing unsigned masks expect; only a real
    // overflow saturates.
    unsigned long long value = std::strtoull(text, nullptr, 10);
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    if (*p == '-') return static_cast<unsigned>(value);
    return value > UINT_MAX ? UINT_MAX : static_cast<unsigned>(value);
}

int64_t stab_detail::parse_int64(const char* text)
{
    return std::strtoll(text, nullptr, 10);
}

uint64_t stab_detail::parse_uint64(const char* text)
{
    // Parsed unsigned so that values above the signed range, as written by
    // stab_addlu, read back intact; "-n" still reads as the two's complement.
    return std::strtoull(text, nullptr, 10);
}

double stab_detail::parse_double(const char* text)
{
    return std::strtod(text, nullptr);
}

int stab_detail::parse_bool(const char* text)
{
    if (text[0] == '\0') return 0;
    for (std::string_view no : kFalseTexts) {
        if (compare_icase(text, no) == 0) return 0;
    }
    return 1;
}

void* stab_detail::parse_pointer(const char* text)
{
    return reinterpret_cast<void*>(static_cast<intptr_t>(std::strtoll(text, nullptr, 10)));
}

// --- adders ----------------------------------------------------------------

namespace {

// Plain decimal, as printf's %d and %u write it; to_chars does not parse a
// format, which matters for tables filled on every request.
template <typename Integer>
int put_integer(stab_t* table, const char* key, Integer value)
{
    char text[kNumberText];
    const auto end = std::to_chars(text, text + sizeof text - 1, value).ptr;
    *end = '\0';
    return stab_detail::put(table, key, text, nullptr);
}

}  // namespace

AC_API int stab_addn(stab_t* table, const char* key, int value)
{
    return put_integer(table, key, value);
}

AC_API int stab_addu(stab_t* table, const char* key, unsigned value)
{
    return put_integer(table, key, value);
}

AC_API int stab_addl(stab_t* table, const char* key, int64_t value)
{
    return put_integer(table, key, value);
}

AC_API int stab_addlu(stab_t* table, const char* key, uint64_t value)
{
    return put_integer(table, key, value);
}

AC_API int stab_addd(stab_t* table, const char* key, double value)
{
    char text[kNumberText];
    std::snprintf(text, sizeof text, "%g", value);
    return stab_detail::put(table, key, text, nullptr);
}

AC_API int stab_addb(stab_t* table, const char* key, int flag)
{
    return stab_detail::put(table, key, flag ? "1" : "0", nullptr);
}

AC_API int stab_addw(stab_t* table, const char* key, const char16_t* value)
{
    AC_ASSERT(0 != value);
    char* narrow = str_w2a(value);
    if (!narrow) {
        // Either memory ran out or the text is not valid UTF-16; neither
        // should leave a half-converted value behind.
        msgs_log(3, "Failed to convert the wide value of %s to UTF-8.\n", key ? key : "(null)");
        return 3;
    }
    int result = stab_detail::put(table, key, narrow, nullptr);
    pool_free(nullptr, narrow);
    return result;
}

// Pointers are written as the full signed pointer-sized number, so they
// survive the round trip through text on 64-bit hosts.
AC_API int stab_addp(stab_t* table, const char* key, const void* value)
{
    return stab_addp_ref(table, key, value, nullptr);
}

AC_API int stab_addp_ref(stab_t* table, const char* key, const void* value,
                         stab_value_destructor_fn destructor)
{
    char text[kNumberText];
    std::snprintf(text, sizeof text, "%" PRIdPTR, reinterpret_cast<intptr_t>(value));
    return stab_detail::put(table, key, text, destructor);
}

// --- getters ---------------------------------------------------------------

namespace {

// Looks up the value text, or null when the table or key is missing.
const char* lookup(stab_t* table, const char* key)
{
    return stab_get_def(table, key, nullptr);
}

}  // namespace

AC_API int stab_getn_def(stab_t* table, const char* key, int def)
{
    const char* text = lookup(table, key);
    return text ? stab_detail::parse_int(text) : def;
}

AC_API int stab_getn(stab_t* table, const char* key)
{
    return stab_getn_def(table, key, 0);
}

AC_API unsigned stab_getu_def(stab_t* table, const char* key, unsigned def)
{
    const char* text = lookup(table, key);
    return text ? stab_detail::parse_unsigned(text) : def;
}

AC_API unsigned stab_getu(stab_t* table, const char* key)
{
    return stab_getu_def(table, key, 0);
}

AC_API int64_t stab_getl_def(stab_t* table, const char* key, int64_t def)
{
    const char* text = lookup(table, key);
    return text ? stab_detail::parse_int64(text) : def;
}

AC_API int64_t stab_getl(stab_t* table, const char* key)
{
    return stab_getl_def(table, key, 0);
}

AC_API uint64_t stab_getlu_def(stab_t* table, const char* key, uint64_t def)
{
    const char* text = lookup(table, key);
    return text ? stab_detail::parse_uint64(text) : def;
}

AC_API uint64_t stab_getlu(stab_t* table, const char* key)
{
    return stab_getlu_def(table, key, 0);
}

AC_API double stab_getd_def(stab_t* table, const char* key, double def)
{
    const char* text = lookup(table, key);
    return text ? stab_detail::parse_double(text) : def;
}

AC_API double stab_getd(stab_t* table, const char* key)
{
    return stab_getd_def(table, key, 0.0);
}

AC_API int stab_getb_def(stab_t* table, const char* key, int def)
{
    const char* text = lookup(table, key);
    return text ? stab_detail::parse_bool(text) : def;
}

AC_API int stab_getb(stab_t* table, const char* key)
{
    return stab_getb_def(table, key, 0);
}

AC_API void* stab_getp_def(stab_t* table, const char* key, void* def)
{
    const char* text = lookup(table, key);
    return text ? stab_detail::parse_pointer(text) : def;
}

AC_API void* stab_getp(stab_t* table, const char* key)
{
    return stab_getp_def(table, key, nullptr);
}
