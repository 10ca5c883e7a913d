// Splitting a request URI into scheme, authority, path and query.
#include <regex.h>

#include <mutex>

#include "http.h"
#include "msgs.h"
#include "pool.h"
#include "syslog.h"

namespace {

// An absolute URI ("http" or "https", "//", a host name that starts with a
// letter, an optional port) or none, then a path and a query.
constexpr const char* kUriPattern =
    "^((([hH][tT][tT][pP][sS]?):)?//(([a-zA-Z][-a-zA-Z0-9]*(\\.[a-zA-Z][-a-zA-Z0-9]*)*)"
    "(:([0-9]*))?))?((/[^?]*)?)(\\?(.*))?$";
constexpr int kGroupScheme = 3;
constexpr int kGroupAuthority = 4;
constexpr int kGroupPath = 9;
constexpr int kGroupQuery = 12;
constexpr size_t kGroups = 13;

// Compiled once for the process; regexec on a compiled expression is safe
// from several threads.
const regex_t* uri_expression()
{
    static regex_t expression;
    static bool compiled = false;
    static std::once_flag once;
    std::call_once(once, [] {
        compiled = regcomp(&expression, kUriPattern, REG_EXTENDED) == 0;
        if (!compiled) msgs_log(TVX_LOG_ERR, "Could not compile the URI expression\n");
    });
    return compiled ? &expression : nullptr;
}

// Copies one group when it took part in the match.
bool copy_group(const char* uri, const regmatch_t& match, char** out, const char* label)
{
    if (match.rm_so < 0) return true;
    *out = PSTRNDUP(nullptr, uri + match.rm_so, static_cast<size_t>(match.rm_eo - match.rm_so));
    if (*out) return true;
    msgs_log_no_memory(label);
    return false;
}

}  // namespace

int http_qapid_parse_uri(const char* uri, http_uri_t* parts)
{
    AC_ASSERT(uri != nullptr);
    AC_ASSERT(parts != nullptr);
    *parts = http_uri_t{};
    const regex_t* expression = uri_expression();
    regmatch_t match[kGroups];
    if (!expression || regexec(expression, uri, kGroups, match, 0) != 0) {
        msgs_log(TVX_LOG_DEBUG, "Could not parse URI: %s\n", uri);
        return 0;
    }
    if (!copy_group(uri, match[kGroupScheme], &parts->hu_scheme, "uri parsing: scheme") ||
        !copy_group(uri, match[kGroupAuthority], &parts->hu_authority, "uri parsing: authority") ||
        !copy_group(uri, match[kGroupPath], &parts->hu_path, "uri parsing: path") ||
        !copy_group(uri, match[kGroupQuery], &parts->hu_query, "uri parsing: query")) {
        http_uri_free(parts);
        return 0;
    }
    return 1;
}

void http_uri_free(http_uri_t* parts)
{
    if (!parts) return;
    pool_free(nullptr, parts->hu_scheme);
    pool_free(nullptr, parts->hu_authority);
    pool_free(nullptr, parts->hu_path);
    pool_free(nullptr, parts->hu_query);
    *parts = http_uri_t{};
}
