// Splitting a request URI into scheme, authority, path and query.
//
// The accepted form is: an optional absolute part ("http:" or "https:" in
// any case, then "//", a host name of dot-separated labels that each start
// with a letter, then an optional ":" and digits), then a path that is empty
// or starts with "/", then an optional "?" and a query that runs to the end.
// When the text after "//" does not make a valid absolute part, the whole
// URI is read as a path instead (so "//1.2.3.4/x" is the path "//1.2.3.4/x").
// Every request goes through here, so the split is done by hand in one pass,
// without allocating.
#include <cstring>
#include <string_view>

#include "base/pool.h"
#include "http/http.h"
#include "http/http_private.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"

namespace {

bool is_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_label_char(char c)
{
    return is_letter(c) || is_digit(c) || c == '-';
}

// Length of the host name at the start of text (0 when there is none).
size_t host_length(std::string_view text)
{
    if (text.empty() || !is_letter(text[0])) return 0;
    size_t i = 0;
    for (;;) {
        ++i;  // the label's letter
        while (i < text.size() && is_label_char(text[i])) ++i;
        if (i + 1 < text.size() && text[i] == '.' && is_letter(text[i + 1])) {
            ++i;
            continue;
        }
        return i;
    }
}

// Path and query of rest, which must be empty or start with "/" or "?".
bool split_path_query(std::string_view rest, http_uri_view_t* view)
{
    if (!rest.empty() && rest[0] != '/' && rest[0] != '?') return false;
    const size_t mark = rest.find('?');
    view->path = rest.substr(0, mark);
    view->has_query = mark != std::string_view::npos;
    view->query = view->has_query ? rest.substr(mark + 1) : std::string_view();
    return true;
}

// Length of "http:" or "https:" (any case) at the start of text, else 0.
size_t scheme_length(std::string_view text)
{
    constexpr std::string_view kHttp = "http";
    if (text.size() < 5) return 0;
    for (size_t i = 0; i < kHttp.size(); ++i)
        if ((text[i] | 0x20) != kHttp[i]) return 0;
    size_t n = kHttp.size();
    if ((text[n] | 0x20) == 's') ++n;
    return n < text.size() && text[n] == ':' ? n : 0;
}

// The absolute form: [scheme ":"] "//" host [":" digits] path-and-query.
bool split_absolute(std::string_view uri, http_uri_view_t* view)
{
    const size_t scheme = scheme_length(uri);
    std::string_view rest = scheme ? uri.substr(scheme + 1) : uri;
    if (rest.substr(0, 2) != "//") return false;
    rest.remove_prefix(2);
    size_t end = host_length(rest);
    if (end == 0) return false;
    if (end < rest.size() && rest[end] == ':') {
        ++end;
        while (end < rest.size() && is_digit(rest[end])) ++end;
    }
    if (!split_path_query(rest.substr(end), view)) return false;
    view->has_scheme = scheme != 0;
    view->scheme = uri.substr(0, scheme);
    view->has_authority = true;
    view->authority = rest.substr(0, end);
    return true;
}

// Copies one part when the URI had it.
bool copy_part(bool present, std::string_view part, char** out, const char* label)
{
    if (!present) return true;
    *out = PSTRNDUP(nullptr, part.data(), part.size());
    if (*out) return true;
    msgs_log_no_memory(label);
    return false;
}

}  // namespace

bool http_split_uri(std::string_view uri, http_uri_view_t* view)
{
    *view = http_uri_view_t{};
    if (split_absolute(uri, view)) return true;
    *view = http_uri_view_t{};
    return split_path_query(uri, view);
}

int http_qapid_parse_uri(const char* uri, http_uri_t* parts)
{
    AC_ASSERT(uri != nullptr);
    AC_ASSERT(parts != nullptr);
    *parts = http_uri_t{};
    http_uri_view_t view;
    if (!http_split_uri(uri, &view)) {
        msgs_log(TVX_LOG_DEBUG, "Could not parse URI: %s\n", uri);
        return 0;
    }
    if (!copy_part(view.has_scheme, view.scheme, &parts->hu_scheme, "uri parsing: scheme") ||
        !copy_part(view.has_authority, view.authority, &parts->hu_authority,
                   "uri parsing: authority") ||
        !copy_part(true, view.path, &parts->hu_path, "uri parsing: path") ||
        !copy_part(view.has_query, view.query, &parts->hu_query, "uri parsing: query")) {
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
