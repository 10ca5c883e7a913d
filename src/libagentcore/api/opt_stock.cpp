// The stock validate, update and export functions for plain strings,
// numbers and booleans.  Validators name the option by its key; updaters
// name it by its description, since their messages are read by a person.
#include <strings.h>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "api/opt.h"
#include "base/array.h"
#include "base/pool.h"
#include "base/stab.h"
#include "runtime/msgs.h"

namespace {

bool is_blank(char c)
{
    // Space plus tab, newline, vertical tab, form feed and carriage return, the characters the
    // standard conversion skips in the C locale.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// The standard base-10 conversion's grammar: leading blanks, an optional
// sign, at least one digit, and nothing after the digits.  The magnitude
// goes to *magnitude, false on any other text or when it exceeds limit.
bool parse_decimal(const char* text, bool* negative, uint64_t limit, uint64_t* magnitude)
{
    const char* p = text;
    while (is_blank(*p)) ++p;
    *negative = (*p == '-');
    // The sign is consumed here and the next character must be a digit; without this check
    // strtoull would read "-" as 0 and "- 5" or "-+5" as 5.
    if (*p == '-' || *p == '+') ++p;
    if (!is_digit(*p)) return false;
    // errno is cleared so an ERANGE seen next can only come from this call. Any text after the
    // digits, trailing blanks included, fails the *end test.
    errno = 0;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(p, &end, 10);
    if (errno == ERANGE || *end != '\0' || n > limit) return false;
    *magnitude = n;
    return true;
}

int reject_number(const char* name, const char* value, array_t* messages)
{
    opt_message(messages, "%s: \"%s\" is not a valid number.", name, value);
    return 0;
}

}  // namespace

int opt_validate_string(const char*, const char* value, opt_value_t* parsed, array_t*)
{
    if (parsed) parsed->ov_string = value;
    return 1;
}

int opt_validate_int(const char* name, const char* value, opt_value_t* parsed, array_t* messages)
{
    AC_ASSERT(0 != value);
    bool negative = false;
    uint64_t magnitude = 0;
    // The most negative number has one more unit of magnitude than the most
    // positive one.
    const uint64_t limit = uint64_t(INT32_MAX) + 1;
    // Example: "2147483648" has magnitude equal to limit and no sign, so it is rejected, while
    // "-2147483648" passes and becomes INT32_MIN through the 64-bit negation.
    if (!parse_decimal(value, &negative, limit, &magnitude) || (!negative && magnitude == limit))
        return reject_number(name, value, messages);
    if (parsed)
        parsed->ov_int = negative ? int32_t(-int64_t(magnitude)) : int32_t(int64_t(magnitude));
    return 1;
}

int opt_validate_uint(const char* name, const char* value, opt_value_t* parsed, array_t* messages)
{
    AC_ASSERT(0 != value);
    bool negative = false;
    uint64_t magnitude = 0;
    if (!parse_decimal(value, &negative, UINT32_MAX, &magnitude))
        return reject_number(name, value, messages);
    // As the 32-bit unsigned conversion: a minus sign negates modulo 2^32.
    const uint32_t n = uint32_t(magnitude);
    // Example: "-5" gives magnitude 5 and 0u - 5 = 4294967291; "-0" gives 0.
    if (parsed) parsed->ov_uint = negative ? uint32_t(0u - n) : n;
    return 1;
}

int opt_validate_bool(const char* name, const char* value, opt_value_t* parsed, array_t* messages)
{
    AC_ASSERT(0 != value);
    int flag = -1;
    // Case is ignored for the words only; "0" and "1" need no folding. The whole text must match,
    // so " yes" or "yes " is rejected.
    if (strcasecmp(value, "disabled") == 0 || strcasecmp(value, "false") == 0 ||
        strcasecmp(value, "no") == 0 || std::strcmp(value, "0") == 0)
        flag = 0;
    else if (strcasecmp(value, "enabled") == 0 || strcasecmp(value, "true") == 0 ||
             strcasecmp(value, "yes") == 0 || std::strcmp(value, "1") == 0)
        flag = 1;
    if (flag < 0) {
        opt_message(messages, "%s: \"%s\" is not a recognized boolean.", name, value);
        return 0;
    }
    if (parsed) parsed->ov_bool = flag;
    return 1;
}

int opt_update_string(void* target, const char*, const char* description, const opt_value_t* value,
                      int interactive, array_t* messages)
{
    AC_ASSERT(0 != target);
    AC_ASSERT(0 != value);
    auto** current = static_cast<char**>(target);
    // A null text pointer is stored as the empty string.
    const char* text = value->ov_string ? value->ov_string : "";
    // An unchanged value returns success with no copy and no message.
    if (*current && std::strcmp(*current, text) == 0) return 1;
    // The copy is made before the old string is freed, so on failure the option keeps its previous
    // value.
    char* copy = PSTRDUP(nullptr, text);
    if (!copy) {
        msgs_log_no_memory("opt_update_string");
        if (interactive) opt_message(messages, "Failed to change %s.", description);
        return 0;
    }
    pool_free(nullptr, *current);
    *current = copy;
    if (interactive) opt_message(messages, "Changed %s to \"%s\".", description, text);
    return 1;
}

int opt_update_bool(void* target, const char*, const char* description, const opt_value_t* value,
                    int interactive, array_t* messages)
{
    AC_ASSERT(0 != target);
    AC_ASSERT(0 != value);
    auto* current = static_cast<int*>(target);
    const int flag = value->ov_bool ? 1 : 0;
    // Both sides are reduced to 0 or 1, so a stored 5 and a parsed true count as equal and nothing
    // is written or reported.
    if ((*current ? 1 : 0) == flag) return 1;
    *current = flag;
    if (interactive) opt_message(messages, "%s %s.", flag ? "Enabled" : "Disabled", description);
    return 1;
}

int opt_export_string(void* target, const char* name, stab_t* table)
{
    AC_ASSERT(0 != target);
    const char* text = *static_cast<char**>(target);
    // An unset string adds no entry yet counts as exported.
    if (!text) return 1;
    return stab_add(table, name, text) == 0 ? 1 : 0;
}

int opt_export_int(void* target, const char* name, stab_t* table)
{
    AC_ASSERT(0 != target);
    return stab_addn(table, name, *static_cast<int32_t*>(target)) == 0 ? 1 : 0;
}

int opt_export_uint(void* target, const char* name, stab_t* table)
{
    AC_ASSERT(0 != target);
    return stab_addu(table, name, *static_cast<uint32_t*>(target)) == 0 ? 1 : 0;
}

int opt_export_ushort(void* target, const char* name, stab_t* table)
{
    AC_ASSERT(0 != target);
    // The 16-bit value is widened to the unsigned form that stab_addu takes.
    return stab_addu(table, name, *static_cast<uint16_t*>(target)) == 0 ? 1 : 0;
}

int opt_export_bool(void* target, const char* name, stab_t* table)
{
    AC_ASSERT(0 != target);
    // Any nonzero int exports as "1", text that opt_validate_bool accepts back as true.
    return stab_add(table, name, *static_cast<int*>(target) ? "1" : "0") == 0 ? 1 : 0;
}
