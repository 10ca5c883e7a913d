// Handler support: the result holder and the typed getters and adders that
// give every API handler the same input parsing and error reporting.
#include <strings.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "api/qapid.h"
#include "base/pool.h"
#include "base/str.h"
#include "runtime/msgs.h"
#include "xml/api_util.h"

namespace {

constexpr const char* kStringMemory = "Not enough memory for string";
constexpr const char* kToWideMemory =
    "Not enough memory to convert UTF-8 string to wide-character string";
constexpr const char* kToUtf8Memory =
    "Not enough memory to convert wide-character string to UTF-8 string";

// Looks up a child; 0 with *child set, or the result's number (missing and
// required).  *child is null for a missing optional one.
int find_child(ox_elem* input, const char* name, ox_elem** child, bool optional,
               qapid_result* result)
{
    AC_ASSERT(input != nullptr && name != nullptr && child != nullptr && result != nullptr);
    *child = ox_elem_child(input, name);
    if (*child || optional) return 0;
    // The number returned is API_ERR_INVALID_INPUT, read back from the result just set. For
    // example, name "count" gives the message Missing argument: count.
    qapid_result_set(result, API_ERR_INVALID_INPUT, "Missing argument: %s", name);
    return result->qr_errno;
}

// The optional getters: the child's text, or null with *absent set.
int optional_text(ox_elem* input, const char* name, const char** text, int* absent,
                  qapid_result* result)
{
    AC_ASSERT(absent != nullptr);
    ox_elem* child = nullptr;
    // With optional true, find_child returns 0 whatever it finds, so its return is not checked.
    find_child(input, name, &child, true, result);
    *absent = child ? 0 : 1;
    *text = child ? ox_elem_get_content(child) : nullptr;
    // Absence is reported through *absent rather than as an error.
    return 0;
}

// Returns the missing-argument number from find_child, or 0 with *text set to the child's content.
int required_text(ox_elem* input, const char* name, const char** text, qapid_result* result)
{
    ox_elem* child = nullptr;
    if (find_child(input, name, &child, false, result) != 0) return result->qr_errno;
    *text = ox_elem_get_content(child);
    return 0;
}

}  // namespace

// ---- Result holder ---------------------------------------------------------------

AC_API void qapid_result_init(qapid_result* result)
{
    AC_ASSERT(result != nullptr);
    // Must run before the first qapid_result_set, which frees whatever qr_message holds.
    result->qr_errno = 0;
    result->qr_message = nullptr;
}

AC_API void qapid_result_set(qapid_result* result, int error_number, const char* format, ...)
{
    AC_ASSERT(result != nullptr);
    AC_ASSERT(format != nullptr);
    result->qr_errno = error_number;
    // The old message is freed first, so a handler may set the result more than once and only the
    // last message stays.
    pool_free(nullptr, result->qr_message);
    va_list args;
    va_start(args, format);
    // A message that cannot be formatted leaves none: the number still
    // reports the failure and the results say "Internal Error".
    result->qr_message = str_vsprintf(format, args);
    va_end(args);
}

AC_API void qapid_result_to_elem(qapid_result* result, ox_elem* results)
{
    AC_ASSERT(result != nullptr);
    AC_ASSERT(results != nullptr);
    // The results are marked failed whatever the holder contains: a zero number becomes
    // API_ERR_INTERNAL and a missing message becomes "Internal Error".
    ox_results_set_failed(results, result->qr_errno ? result->qr_errno : API_ERR_INTERNAL,
                          result->qr_message ? result->qr_message : "Internal Error");
}

AC_API void qapid_result_cleanup(qapid_result* result)
{
    AC_ASSERT(result != nullptr);
    pool_free(nullptr, result->qr_message);
    // Clearing the pointer lets qapid_result_set or a second cleanup run afterwards without
    // freeing the message again.
    result->qr_message = nullptr;
}

// ---- Conversions -------------------------------------------------------------------

AC_API int qapid_util_string_to_string(const char* text, char** value, qapid_result* result)
{
    AC_ASSERT(text != nullptr && value != nullptr && result != nullptr);
    // Each conversion returns 0 on success, or the number it stored in result. This copy belongs
    // to the caller and comes from the null pool.
    char* copy = PSTRDUP(nullptr, text);
    if (!copy) {
        qapid_result_set(result, API_ERR_INTERNAL, "%s", kStringMemory);
        return result->qr_errno;
    }
    *value = copy;
    return 0;
}

AC_API int qapid_util_string_to_integer(const char* text, int64_t* value, qapid_result* result)
{
    AC_ASSERT(text != nullptr && value != nullptr && result != nullptr);
    char* end = nullptr;
    errno = 0;
    // strtoll accepts leading white space and a sign, so " -12" gives -12.
    const long long number = std::strtoll(text, &end, 10);
    // The whole text must be a number. "12x" stops at the x, "" leaves end at text, and a value
    // beyond the 64-bit range sets ERANGE. Each of these is reported as invalid input with the
    // text quoted.
    if (end == text || *end != '\0' || errno == ERANGE) {
        qapid_result_set(result, API_ERR_INVALID_INPUT, "Invalid integer value: \"%s\"", text);
        return result->qr_errno;
    }
    *value = number;
    return 0;
}

AC_API int qapid_util_string_to_boolean(const char* text, int* value, qapid_result* result)
{
    AC_ASSERT(text != nullptr && value != nullptr && result != nullptr);
    // Matching ignores case, so "TRUE", "T" and "1" give 1 and "False" gives 0. Anything else,
    // such as "yes" or "", is invalid input.
    for (const char* word : {"true", "1", "t"})
        if (strcasecmp(text, word) == 0) {
            *value = 1;
            return 0;
        }
    for (const char* word : {"false", "0", "f"})
        if (strcasecmp(text, word) == 0) {
            *value = 0;
            return 0;
        }
    qapid_result_set(result, API_ERR_INVALID_INPUT, "Invalid boolean value: %s", text);
    return result->qr_errno;
}

AC_API int qapid_util_string_to_ole_string(const char* text, char16_t** value, qapid_result* result)
{
    AC_ASSERT(text != nullptr && value != nullptr && result != nullptr);
    char16_t* wide = qapi_ole_a2w(text);
    // A failed wide copy is reported as lack of memory.
    if (!wide) {
        qapid_result_set(result, API_ERR_INTERNAL, "%s", kToWideMemory);
        return result->qr_errno;
    }
    *value = wide;
    return 0;
}

// ---- Defaults ------------------------------------------------------------------------

AC_API int qapid_util_init_string(char** value, const char* def, qapid_result* result)
{
    // The init functions set the value before the matching _opt getter runs, because that getter
    // leaves the value untouched when the element is absent. A null default is not an error.
    AC_ASSERT(value != nullptr && result != nullptr);
    if (!def) {
        *value = nullptr;
        return 0;
    }
    return qapid_util_string_to_string(def, value, result);
}

AC_API int qapid_util_init_integer(int64_t* value, int64_t def, qapid_result* result)
{
    // Cannot fail; result is unused and 0 is returned.
    AC_ASSERT(value != nullptr && result != nullptr);
    *value = def;
    return 0;
}

AC_API int qapid_util_init_boolean(int* value, int def, qapid_result* result)
{
    AC_ASSERT(value != nullptr && result != nullptr);
    *value = def;
    return 0;
}

AC_API int qapid_util_init_ole_string(char16_t** value, const char* def, qapid_result* result)
{
    // A null default gives a null value; any other default is converted and may fail for lack of
    // memory.
    AC_ASSERT(value != nullptr && result != nullptr);
    if (!def) {
        *value = nullptr;
        return 0;
    }
    return qapid_util_string_to_ole_string(def, value, result);
}

// ---- Getters -------------------------------------------------------------------------

AC_API int qapid_util_get_elem(ox_elem* input, const char* name, ox_elem** element, int optional,
                               qapid_result* result)
{
    // optional is narrowed to bool. When it is nonzero, a missing element gives 0 and a null
    // *element.
    return find_child(input, name, element, optional != 0, result);
}

AC_API int qapid_util_get_string(ox_elem* input, const char* name, char** value,
                                 qapid_result* result)
{
    const char* text = nullptr;
    // A missing element is reported with its name before any copy is attempted.
    if (required_text(input, name, &text, result) != 0) return result->qr_errno;
    return qapid_util_string_to_string(text, value, result);
}

AC_API int qapid_util_get_string_opt(ox_elem* input, const char* name, char** value, int* absent,
                                     qapid_result* result)
{
    const char* text = nullptr;
    optional_text(input, name, &text, absent, result);
    // When the element is absent, *value is left as it was and 0 is returned, so a default set by
    // qapid_util_init_string stays. An element that is present but cannot be copied returns the
    // error.
    return text ? qapid_util_string_to_string(text, value, result) : 0;
}

AC_API int qapid_util_get_integer(ox_elem* input, const char* name, int64_t* value,
                                  qapid_result* result)
{
    const char* text = nullptr;
    if (required_text(input, name, &text, result) != 0) return result->qr_errno;
    return qapid_util_string_to_integer(text, value, result);
}

AC_API int qapid_util_get_integer_opt(ox_elem* input, const char* name, int64_t* value, int* absent,
                                      qapid_result* result)
{
    const char* text = nullptr;
    optional_text(input, name, &text, absent, result);
    // A present element with bad text, such as "12x", fails even though the element is optional.
    return text ? qapid_util_string_to_integer(text, value, result) : 0;
}

AC_API int qapid_util_get_boolean(ox_elem* input, const char* name, int* value,
                                  qapid_result* result)
{
    const char* text = nullptr;
    if (required_text(input, name, &text, result) != 0) return result->qr_errno;
    return qapid_util_string_to_boolean(text, value, result);
}

AC_API int qapid_util_get_boolean_opt(ox_elem* input, const char* name, int* value, int* absent,
                                      qapid_result* result)
{
    const char* text = nullptr;
    optional_text(input, name, &text, absent, result);
    // Absent gives 0 with *value kept; present text must be one of the six boolean words.
    return text ? qapid_util_string_to_boolean(text, value, result) : 0;
}

AC_API int qapid_util_get_ole_string(ox_elem* input, const char* name, char16_t** value,
                                     qapid_result* result)
{
    const char* text = nullptr;
    if (required_text(input, name, &text, result) != 0) return result->qr_errno;
    return qapid_util_string_to_ole_string(text, value, result);
}

AC_API int qapid_util_get_ole_string_opt(ox_elem* input, const char* name, char16_t** value,
                                         int* absent, qapid_result* result)
{
    const char* text = nullptr;
    optional_text(input, name, &text, absent, result);
    return text ? qapid_util_string_to_ole_string(text, value, result) : 0;
}

// ---- Adders ----------------------------------------------------------------------------

AC_API int qapid_util_add_string(ox_elem* output, const char* name, const char* text,
                                 qapid_result* result)
{
    AC_ASSERT(output != nullptr && name != nullptr && text != nullptr && result != nullptr);
    // Any failure of ox_child_add_string is reported as lack of memory.
    if (!ox_child_add_string(output, name, text)) {
        qapid_result_set(result, API_ERR_INTERNAL, "%s", kStringMemory);
        return result->qr_errno;
    }
    return 0;
}

AC_API int qapid_util_add_integer(ox_elem* output, const char* name, int64_t value,
                                  qapid_result* result)
{
    // 24 bytes cover the longest value, INT64_MIN, whose 20 characters plus the NUL need 21.
    char text[24];
    std::snprintf(text, sizeof text, "%" PRId64, value);
    return qapid_util_add_string(output, name, text, result);
}

AC_API int qapid_util_add_boolean(ox_elem* output, const char* name, int flag, qapid_result* result)
{
    // Booleans are written as "true" and "false", which qapid_util_string_to_boolean reads back.
    return qapid_util_add_string(output, name, flag ? "true" : "false", result);
}

AC_API int qapid_util_add_ole_string(ox_elem* output, const char* name, const char16_t* text,
                                     qapid_result* result)
{
    AC_ASSERT(output != nullptr && name != nullptr && text != nullptr && result != nullptr);
    char* narrow = str_w2a(text);
    if (!narrow) {
        qapid_result_set(result, API_ERR_INTERNAL, "%s", kToUtf8Memory);
        return result->qr_errno;
    }
    // The narrow copy is freed whether or not adding succeeded, and the status returned is that of
    // the add.
    const int status = qapid_util_add_string(output, name, narrow, result);
    pool_free(nullptr, narrow);
    return status;
}

// ---- Wide copies ---------------------------------------------------------------------

AC_API char16_t* qapi_ole_a2w(const char* text)
{
    AC_ASSERT(text != nullptr);
    return str_a2w(text);
}

AC_API char16_t* qapi_ole_w2w(const char16_t* text)
{
    AC_ASSERT(text != nullptr);
    // Counts UTF-16 units up to the terminator. The copy takes length+1 units so the terminator
    // comes along, for example 3 units or 6 bytes for a two-unit string.
    size_t length = 0;
    while (text[length]) ++length;
    auto* copy = static_cast<char16_t*>(PALLOC(nullptr, (length + 1) * sizeof(char16_t)));
    if (!copy) {
        msgs_log_no_memory("wide string");
        return nullptr;
    }
    std::memcpy(copy, text, (length + 1) * sizeof(char16_t));
    return copy;
}

AC_API void qapi_ole_free(char16_t* text)
{
    // Frees through the null pool, matching the PALLOC in qapi_ole_w2w.
    pool_free(nullptr, text);
}
