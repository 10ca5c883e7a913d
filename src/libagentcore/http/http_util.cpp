// The pieces of an HTTP/1.x message on a connection record: lines, the
// status line, header blocks, the request line, Basic credentials, method
// and version names, and printable addresses.
#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/base64.h"
#include "base/pool.h"
#include "base/stab.h"
#include "base/str.h"
#include "http/http.h"
#include "http/http_private.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"
#include "runtime/tracelog.h"

namespace {

constexpr const char* kTraceModule = "httpd";
constexpr const char* kHiddenCredential = "********";
constexpr int kTraceRequestLine = 16;
constexpr int kTraceHeader = 80;
constexpr int kTraceCredentials = 48;

struct PoolFree {
    void operator()(void* block) const { pool_free(nullptr, block); }
};
template <typename T>
using PoolPtr = std::unique_ptr<T, PoolFree>;

// Reads one line into buffer without tracing it.  Bytes after the line feed
// stay buffered in the connection record for the next read.
bool read_line_untraced(http_socket_t* connection, char* buffer, size_t size)
{
    // Callers must pass a non-null connection and a buffer of at least one byte, since one byte is
    // always kept for the terminating NUL.
    AC_ASSERT(connection != nullptr);
    AC_ASSERT(buffer != nullptr && size > 0);
    size_t length = 0;
    for (;;) {
        // http_socket_fill returns 1 only when at least one byte is buffered; end of stream (0) or
        // failure, stop or time-out (-1) ends the read with false, and bytes of a partial line
        // already copied into buffer stay consumed.
        if (http_socket_fill(connection) <= 0) return false;
        const unsigned char* data = connection->hs_rbuf + connection->hs_rbuf_start;
        const size_t available = http_socket_buffered(connection);
        // room is the space left for text, one byte being held back for the NUL; with size 8 and
        // nothing copied yet, room is 7 and memchr scans 8 bytes, so a line feed at index 7 still
        // completes a 7-byte line.
        const size_t room = size - 1 - length;
        // The line feed itself is not stored, so it may come at position room.
        const auto* feed = static_cast<const unsigned char*>(
            std::memchr(data, '\n', std::min(available, room + 1)));
        if (feed) {
            const size_t n = static_cast<size_t>(feed - data);
            std::memcpy(buffer + length, data, n);
            length += n;
            connection->hs_rbuf_start += n + 1;
            // The carriage return is checked on the assembled buffer, not the current chunk, so a
            // CR copied in an earlier pass is still stripped; CRLF and bare LF lines both come out
            // without terminators.
            if (length > 0 && buffer[length - 1] == '\r') --length;
            buffer[length] = '\0';
            return true;
        }
        // No line feed within room + 1 bytes and no room left means the line cannot fit; buffer
        // keeps the cut-off text and the bytes taken so far are not put back.
        if (room == 0) {
            buffer[length] = '\0';
            msgs_log(TVX_LOG_WARNING, "Line too long for buffer\n");
            return false;
        }
        // Copies what fits and loops: the next fill either finds bytes still buffered or receives
        // more, and once room reaches 0 the next pass checks one more byte for the line feed.
        const size_t n = std::min(available, room);
        std::memcpy(buffer + length, data, n);
        length += n;
        connection->hs_rbuf_start += n;
    }
}

// Header names whose values are credentials: traces show a placeholder.
bool is_credential_header(std::string_view name)
{
    // The length test comes first, so a name such as "Authorization-X" does not match and
    // strncasecmp never reads past the view, which need not end in a NUL.
    return name.size() == 13
               ? strncasecmp(name.data(), "Authorization", 13) == 0
               : name.size() == 19 && strncasecmp(name.data(), "Proxy-Authorization", 19) == 0;
}

void trace_written_header(const char* name, const char* value)
{
    // name is turned into a string_view by its NUL, so the whole header name is compared.
    tracelog_printf(kTraceModule, kTraceHeader, "Write: %s: %s\n", name,
                    is_credential_header(name) ? kHiddenCredential : value);
}

// Splits a request line at single spaces: consecutive spaces give empty
// fields, a space at the very start or end adds no field.  Only the count
// (up to 4) and the first three fields matter.
struct RequestFields {
    std::array<std::string_view, 3> field;
    int count = 0;
};

// Example: "GET /a HTTP/1.1" gives GET, /a, HTTP/1.1 and count 3; "GET  /a" gives GET, an empty
// field and /a; " GET /" loses only its one leading space.
RequestFields split_request_line(std::string_view line)
{
    RequestFields result;
    if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    if (line.empty()) return result;
    for (;;) {
        const size_t space = line.find(' ');
        // The views point into the caller's line; parse_request_line depends on this to cut the
        // URI off in place.
        if (result.count < 3) result.field[result.count] = line.substr(0, space);
        // Counting stops at 4, so the rest of a long line is not scanned; 4 is enough to tell "too
        // many fields".
        if (++result.count > 3 || space == std::string_view::npos) break;
        line.remove_prefix(space + 1);
    }
    return result;
}

bool version_from_field(std::string_view field, int* version)
{
    // Exactly 8 bytes and compared without case, so "http/1.1" is accepted but "HTTP/1.10" is not.
    if (field.size() != 8) return false;
    if (strncasecmp(field.data(), "HTTP/1.0", 8) == 0) {
        *version = HTTP_VERSION_1_0;
        return true;
    }
    if (strncasecmp(field.data(), "HTTP/1.1", 8) == 0) {
        *version = HTTP_VERSION_1_1;
        return true;
    }
    return false;
}

// Checks the fields of a request line and fills the outputs; logs the reason
// of a refusal.  The URI is the second field, cut off in place.
bool parse_request_line(char* line, int* method, char** uri, int* version)
{
    const RequestFields fields = split_request_line(line);
    // A count of 0 comes from a line that is empty after trimming, e.g. a line of one space, which
    // the empty-line skip in the reader lets through.
    if (fields.count == 0) {
        msgs_log(TVX_LOG_WARNING, "No method in request line \"%s\"", line);
        return false;
    }
    if (fields.count == 1) {
        msgs_log(TVX_LOG_WARNING, "No URI in request line \"%s\"", line);
        return false;
    }
    if (fields.count > 3) {
        msgs_log(TVX_LOG_WARNING, "Malformed request line \"%s\"", line);
        return false;
    }
    int parsed_version = HTTP_VERSION_NONE;
    // A two-field line is accepted and reports HTTP_VERSION_NONE; only a third field is checked.
    if (fields.count == 3 && !version_from_field(fields.field[2], &parsed_version)) {
        msgs_log(TVX_LOG_WARNING, "Malformed HTTP version \"%s\"", line);
        return false;
    }
    const std::string_view name = fields.field[0];
    *method = name == "GET"    ? HTTP_METHOD_GET
              : name == "POST" ? HTTP_METHOD_POST
                               : HTTP_METHOD_UNKNOWN;
    *version = parsed_version;
    // The offset of the view inside line gives back a writable pointer to the same bytes; writing
    // the NUL over the following space also cuts the version text off, which has already been
    // parsed.
    char* start = line + (fields.field[1].data() - line);
    start[fields.field[1].size()] = '\0';
    *uri = start;
    return true;
}

// Adds "name: value" to the table; lines without a colon are ignored.
bool add_header_line(stab_t* table, char* line)
{
    // The first colon splits the line, so "Host: a:80" gives the name "Host" and the value "a:80".
    char* colon = std::strchr(line, ':');
    const std::string_view name(line, colon ? static_cast<size_t>(colon - line) : 0);
    // For credential headers only the name reaches the trace; the value is replaced by the
    // placeholder.
    if (colon && is_credential_header(name))
        tracelog_printf(kTraceModule, kTraceHeader, "Read: %.*s: %s\n",
                        static_cast<int>(name.size()), line, kHiddenCredential);
    else
        tracelog_printf(kTraceModule, kTraceHeader, "Read: %s\n", line);
    // A line without a colon is still traced and, in http_read_header_into, counted towards the
    // block limit.
    if (!colon) return true;
    *colon = '\0';
    const char* value = colon + 1;
    while (*value == ' ' || *value == '\t') ++value;
    // Only leading blanks were skipped; trailing spaces stay in the stored value. Any nonzero
    // result from stab_add is treated as out of memory.
    if (stab_add(table, line, value) != 0) {
        msgs_log_no_memory("header stab");
        return false;
    }
    return true;
}

}  // namespace

// ---- Lines -----------------------------------------------------------------

int http_read_line(http_socket_t* connection, int trace_level, char* buffer, size_t size)
{
    // Only lines read in full are traced, at the caller's level.
    if (!read_line_untraced(connection, buffer, size)) return 0;
    tracelog_printf(kTraceModule, trace_level, "Read: %s\n", buffer);
    return 1;
}

int http_print_line(http_socket_t* connection, int trace_level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    char* text = nullptr;
    size_t capacity = 0;
    // str_vappend_len sizes text to fit the formatted line; a null text afterwards means the
    // allocation failed.
    const size_t length = str_vappend_len(&text, &capacity, 0, format, args);
    va_end(args);
    // owned takes the block before the null test, so every later return frees whatever block is
    // current.
    PoolPtr<char> owned(text);
    if (!text) {
        msgs_log_no_memory("http_print_line");
        return 0;
    }
    tracelog_printf(kTraceModule, trace_level, "Write: %s\n", text);
    const size_t total = str_append_len(&text, &capacity, length, "\r\n");
    // owned still holds the address from before the append, which the append may have replaced;
    // releasing it first keeps reset from freeing that old address.
    owned.release();
    owned.reset(text);
    // http_socket_send takes an int length, so a line over INT32_MAX bytes is refused like a
    // failed allocation.
    if (!text || total > static_cast<size_t>(INT32_MAX)) {
        msgs_log_no_memory("http_print_line");
        return 0;
    }
    const int n = static_cast<int>(total);
    // A short send counts as failure: 1 only when every byte went out.
    return http_socket_send(connection, text, n) == n ? 1 : 0;
}

int http_write_response_line(http_socket_t* connection, int code, const char* reason)
{
    // A null or empty reason gives "HTTP/1.1 204" with no trailing space; otherwise e.g. "HTTP/1.1
    // 404 Not Found". The version is always 1.1, whatever the request said.
    const bool with_reason = reason && *reason;
    return http_print_line(connection, kTraceRequestLine, "%s %d%s%s",
                           http_version_to_string(HTTP_VERSION_1_1), code, with_reason ? " " : "",
                           with_reason ? reason : "");
}

int http_write_header(http_socket_t* connection, stab_t* header)
{
    // The whole block goes out in one send; each line is traced on its own,
    // credentials hidden.
    char* text = nullptr;
    size_t capacity = 0;
    size_t length = 0;
    stab_iter_t iter{};
    // A null header table sends only the blank line that ends an empty block.
    for (const char* name = header ? stab_first(header, &iter) : nullptr; name;
         name = stab_next(header, &iter)) {
        // The value is looked up again by name; a missing one is written as empty.
        const char* value = stab_get_def(header, name, "");
        trace_written_header(name, value);
        length = str_append_len(&text, &capacity, length, "%s: %s\r\n", name, value);
        if (!text) {
            msgs_log_no_memory("http_print_line");
            return 0;
        }
    }
    // Traces the empty line that ends the block.
    tracelog_printf(kTraceModule, kTraceHeader, "Write: \n");
    length = str_append_len(&text, &capacity, length, "\r\n");
    PoolPtr<char> owned(text);
    if (!text || length > static_cast<size_t>(INT32_MAX)) {
        msgs_log_no_memory("http_print_line");
        return 0;
    }
    const int n = static_cast<int>(length);
    return http_socket_send(connection, text, n) == n ? 1 : 0;
}

// ---- Request line and header block -----------------------------------------

bool http_read_request_line_into(http_socket_t* connection, char* line, size_t size, int* method,
                                 char** uri, int* version)
{
    // All three output pointers must be non-null.
    AC_ASSERT(method != nullptr && uri != nullptr && version != nullptr);
    *uri = nullptr;
    // Empty lines before the request line are skipped, so stray line ends between kept-alive
    // requests are not taken as a request.
    do {
        if (!http_read_line(connection, kTraceRequestLine, line, size)) return false;
    } while (line[0] == '\0');
    // *uri points into line and lives only as long as the caller's buffer.
    return parse_request_line(line, method, uri, version);
}

int http_read_request_line(http_socket_t* connection, int* method, char** uri, int* version)
{
    AC_ASSERT(method != nullptr && uri != nullptr && version != nullptr);
    *uri = nullptr;
    // The line buffer is freed on every return; the URI is therefore copied with PSTRDUP, and the
    // caller owns that copy.
    PoolPtr<char> line(static_cast<char*>(PALLOC(nullptr, HTTP_LINE_MAX)));
    if (!line) {
        msgs_log_no_memory("request line");
        return 0;
    }
    char* in_line = nullptr;
    if (!http_read_request_line_into(connection, line.get(), HTTP_LINE_MAX, method, &in_line,
                                     version))
        return 0;
    *uri = PSTRDUP(nullptr, in_line);
    if (!*uri) {
        msgs_log_no_memory("uri");
        return 0;
    }
    return 1;
}

bool http_read_header_into(http_socket_t* connection, stab_t* table, char* line, size_t size)
{
    // block adds two bytes per line for the line end, whether it was CRLF or bare LF; three
    // 20-byte lines give 66. The terminating empty line is not counted.
    size_t block = 0;
    for (;;) {
        // Lines are read untraced so that add_header_line can hide credential values in its own
        // trace.
        if (!read_line_untraced(connection, line, size)) {
            msgs_log(TVX_LOG_ERR, "Failed to read line\n");
            return false;
        }
        if (line[0] == '\0') return true;
        block += std::strlen(line) + 2;
        if (block > HTTP_HEADER_BLOCK_MAX) {
            msgs_log(TVX_LOG_WARNING, "Header block longer than %d bytes\n", HTTP_HEADER_BLOCK_MAX);
            return false;
        }
        if (!add_header_line(table, line)) return false;
    }
}

stab_t* http_read_header(http_socket_t* connection)
{
    PoolPtr<char> line(static_cast<char*>(PALLOC(nullptr, HTTP_LINE_MAX)));
    if (!line) {
        msgs_log_no_memory("line");
        return nullptr;
    }
    stab_t* table = stab_new(nullptr);
    if (!table) {
        msgs_log_no_memory("header stab");
        return nullptr;
    }
    // On success the caller owns the table; on failure it is deleted along with the lines already
    // added.
    if (http_read_header_into(connection, table, line.get(), HTTP_LINE_MAX)) return table;
    stab_delete(table);
    return nullptr;
}

// ---- Basic credentials -----------------------------------------------------

char* http_auth_to_username_password(const char* authorization, char** password)
{
    AC_ASSERT(password != nullptr);
    *password = nullptr;
    // A null or empty string fails before any parsing, with *password left null.
    if (!authorization || !*authorization) {
        msgs_log(TVX_LOG_DEBUG, "No auth string supplied\n");
        return nullptr;
    }
    // The prefix test ignores case; "Basic " is 6 bytes, hence the offset of 6 when decoding.
    if (!strcaseprefix(authorization, "Basic ")) {
        // Only the scheme name is logged: the rest may be a credential.
        const char* end = std::strchr(authorization, ' ');
        const int scheme_length = end ? static_cast<int>(end - authorization)
                                      : static_cast<int>(std::strlen(authorization));
        // At most 32 bytes of the scheme name are logged.
        msgs_log(TVX_LOG_DEBUG, "Unknown auth type: %.*s\n", std::min(scheme_length, 32),
                 authorization);
        return nullptr;
    }
    // The decoded block is pool memory: it is freed with pool_free on failure and otherwise handed
    // to the caller.
    char* decoded = base64_decode(authorization + 6);
    if (!decoded) {
        msgs_log(TVX_LOG_ERR, "Failed to base64 decode auth string\n");
        return nullptr;
    }
    char* colon = std::strchr(decoded, ':');
    if (!colon) {
        // The decoded text may be a password typed into the user field.
        msgs_log(TVX_LOG_DEBUG, "Bad format for auth string: %s\n", kHiddenCredential);
        pool_free(nullptr, decoded);
        return nullptr;
    }
    *colon = '\0';
    *password = colon + 1;
    tracelog_printf(kTraceModule, kTraceCredentials,
                    "HTTP auth username: \"%s\" password: \"%s\"\n", decoded, kHiddenCredential);
    return decoded;
}

// ---- Names -----------------------------------------------------------------

int http_method_from_string(const char* text)
{
    // The comparison keeps case, so "get" gives HTTP_METHOD_UNKNOWN.
    if (!text) return HTTP_METHOD_UNKNOWN;
    if (std::strcmp(text, "GET") == 0) return HTTP_METHOD_GET;
    if (std::strcmp(text, "POST") == 0) return HTTP_METHOD_POST;
    return HTTP_METHOD_UNKNOWN;
}

const char* http_method_to_string(int method)
{
    switch (method) {
        case HTTP_METHOD_GET:
            return "GET";
        case HTTP_METHOD_POST:
            return "POST";
        default:
            return "Unknown";
    }
}

const char* http_version_to_string(int version)
{
    switch (version) {
        case HTTP_VERSION_1_0:
            return "HTTP/1.0";
        case HTTP_VERSION_1_1:
            return "HTTP/1.1";
        default:
            // Unknown versions print as an empty string, never null.
            return "";
    }
}

char* http_ntop(int family, const void* address, char* buffer, size_t size)
{
    if (!address || !buffer) return nullptr;
    // Any family other than AF_INET6 is formatted as IPv4.
    const int af = family == AF_INET6 ? AF_INET6 : AF_INET;
    // The size is capped at 1024 before narrowing to socklen_t.
    if (!inet_ntop(af, address, buffer, static_cast<socklen_t>(std::min<size_t>(size, 1024))))
        return nullptr;
    return buffer;
}

// Returns 1 when the bytes suffice to act on, 0 when more must arrive; "GET / HTTP/1.1\r\nHost:
// a\r\n\r\n" gives 1, and so does "GET /\r\n", which has two fields.
int http_head_ready(const unsigned char* bytes, size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(bytes), size);
    // Empty lines before the request line are skipped by the reader too.
    size_t at = 0;
    size_t line_end;
    std::string_view line;
    for (;;) {
        // Without a complete non-empty line nothing can be decided yet.
        line_end = text.find('\n', at);
        if (line_end == std::string_view::npos) return 0;
        line = text.substr(at, line_end - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) break;
        at = line_end + 1;
    }
    // Anything but method, URI and version is answered (or refused) from the
    // request line alone.
    if (split_request_line(line).count != 3) return 1;
    // The header block ends with an empty line, right after the request line
    // or after the last header line.
    size_t from = line_end;
    for (;;) {
        // from always sits on a line feed; the first pass looks at the line right after the
        // request line.
        const size_t next = text.find('\n', from + 1);
        if (next == std::string_view::npos) return 0;
        const size_t length = next - from - 1;
        // length counts the bytes between two line feeds: 0 for "\n\n", and 1 with a CR for
        // "\r\n\r\n", either of which ends the block.
        if (length == 0 || (length == 1 && text[from + 1] == '\r')) return 1;
        from = next;
    }
}
