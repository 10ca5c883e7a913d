// Helpers for API handlers: memory shortages reported in the results, and
// the short text for the outcome held in errno.
#include "xml/api_util.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/msgs.h"

AC_API void api_util_mem_alloc_error(ox_elem* results, const char* purpose)
{
    AC_ASSERT(purpose != nullptr);
    AC_ASSERT(std::strlen(purpose) <= 100);
    msgs_log_no_memory(purpose);
    // Room for the fixed text and the longest purpose, so this report needs
    // no allocation of its own.
    char reason[160];
    std::snprintf(reason, sizeof reason, "Failed to allocate memory for %s", purpose);
    ox_results_set_failed(results, API_ERR_INTERNAL, reason);
    errno = API_ERR_INTERNAL;
}

AC_API const char* api_util_reason_string(void)
{
    switch (errno) {
        case API_ERR_NOT_SUPPORTED:
            return "Operation not supported";
        case API_ERR_INTERNAL:
            return "Internal error";
        case API_ERR_INVALID_INPUT:
            return "Invalid input";
        default:
            return "Failed";
    }
}
