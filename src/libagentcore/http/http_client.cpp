// Requests of the HTTP client: writing a GET or POST (with caller headers,
// chunking and the 100-continue wait) and reading the response's status
// line and headers; the snoop copy of both.
#include "http/http_client.h"

#include <strings.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/pool.h"
#include "base/stab.h"
#include "http/http_client_private.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"
#include "runtime/testpoint.h"

namespace {

std::atomic<int> g_snoop{0};

// Response lines are not traced: the snoop is the client's own trace.
constexpr int kNoTrace = 99;

void snoop_text(std::string_view text)
{
    // Uses fwrite with an explicit length rather than printf, so bytes such as '%' or NUL in a
    // request body are copied to the snoop unchanged.
    std::fwrite(text.data(), 1, text.size(), stdout);
}

// The request as the snoop shows it: the Basic credentials masked.
void snoop_request(const std::string& head)
{
    static constexpr std::string_view kAuth = "Authorization: Basic ";
    // Only the first occurrence is masked. The search covers the whole text passed in, body
    // included, because without 100-continue the body travels in the same buffer as the head.
    const size_t at = head.find(kAuth);
    if (at == std::string::npos) {
        snoop_text(head);
        return;
    }
    const size_t value = at + kAuth.size();
    // The output keeps everything through "Authorization: Basic ", prints eight asterisks in place
    // of the token, and resumes at the CRLF that ends the header. If no CRLF follows, nothing
    // after the token is printed.
    const size_t end = head.find("\r\n", value);
    snoop_text(std::string_view(head).substr(0, value));
    snoop_text("********");
    snoop_text(std::string_view(head).substr(end == std::string::npos ? head.size() : end));
}

bool send_all(http_socket_t* connection, std::string_view bytes)
{
    // An empty send succeeds without touching the socket. An empty payload after a 100-continue
    // therefore writes nothing.
    if (bytes.empty()) return true;
    if (http_get_snoop() > 0) {
        // The bytes are copied into a std::string only because snoop_request takes one. The copy
        // is made only when the snoop level is above 0.
        std::string copy(bytes);
        snoop_request(copy);
    }
    // A short write counts as a failure: the send must report exactly the full size. The size is
    // passed as an int, which is why http_client_request refuses bodies longer than 0x7fffffff
    // bytes.
    if (http_socket_send(connection, bytes.data(), static_cast<int>(bytes.size())) ==
        static_cast<int>(bytes.size()))
        return true;
    tvx_syslog(TVX_LOG_DEBUG, "Failed to write to HTTP socket, error: %d\n", errno);
    return false;
}

bool has_header_value(stab_t* headers, const char* name, const char* value)
{
    if (!headers) return false;
    const char* found = stab_get(headers, name);
    // The value comparison ignores case, so "Chunked" matches "chunked". A table that is null, or
    // has no such header, gives false.
    return found && strcasecmp(found, value) == 0;
}

// One line of the response; false with *read_error set on failure.
bool read_response_line(http_socket_t* connection, char* line, int* read_error)
{
    // errno is cleared first, so a failed read that sets no errno is reported as EPROTO rather
    // than as a stale code.
    errno = 0;
    if (!http_read_line(connection, kNoTrace, line, HTTP_CLIENT_LINE_MAX)) {
        *read_error = errno ? errno : EPROTO;
        return false;
    }
    if (http_get_snoop() > 0) std::printf("%s\n", line);
    return true;
}

// The number in the second word of a status line; -1 when there is none.
int status_of(const char* line)
{
    // For "HTTP/1.1 404 Not Found", the spaces after the first word are skipped and strtol reads
    // 404, stopping at a space. "HTTP/1.1 404x" stops at 'x' and gives -1, as does a number above
    // 999.
    const char* space = std::strchr(line, ' ');
    if (!space) return -1;
    while (*space == ' ') ++space;
    char* end = nullptr;
    const long status = std::strtol(space, &end, 10);
    if (end == space || (*end != '\0' && *end != ' ') || status < 0 || status > 999) return -1;
    return static_cast<int>(status);
}

// "name: value" lines up to the empty line, values without leading white
// space; the whole block bounded like the server's.
bool read_headers(http_socket_t* connection, stab_t* table, int* read_error)
{
    char line[HTTP_CLIENT_LINE_MAX];
    size_t block = 0;
    for (;;) {
        if (!read_response_line(connection, line, read_error)) return false;
        // The empty line that ends the header block ends the loop successfully.
        if (line[0] == '\0') return true;
        // Each line is counted with 2 extra bytes for its CRLF terminator, so the bound applies to
        // the block as sent. Lines without a colon count too.
        block += std::strlen(line) + 2;
        if (block > HTTP_HEADER_BLOCK_MAX) {
            msgs_log(TVX_LOG_WARNING, "Header block longer than %d bytes\n", HTTP_HEADER_BLOCK_MAX);
            *read_error = EMSGSIZE;
            return false;
        }
        char* colon = std::strchr(line, ':');
        // A line with no colon is skipped and not stored, but its length stays in the block total.
        if (!colon) continue;
        *colon = '\0';
        const char* value = colon + 1;
        while (*value == ' ' || *value == '\t') ++value;
        // Any failure of stab_add is reported as ENOMEM, which the caller turns into -ENOMEM.
        if (stab_add(table, line, value) != 0) {
            *read_error = ENOMEM;
            return false;
        }
    }
}

std::string request_head(const char* method, const http_client_url_t& url, const char* credentials,
                         stab_t* headers, bool with_length, size_t length, bool* ok)
{
    *ok = true;
    std::string head;
    head.reserve(256);
    // The URL split keeps the path without its leading slash, so the slash is written here. A path
    // of "api/x" gives "POST /api/x HTTP/1.1".
    head.append(method).append(" /").append(url.path).append(" HTTP/1.1\r\n");
    // No Authorization header is written for null or empty credentials, or for credentials that
    // begin with ':' (no user name).
    if (credentials && credentials[0] && credentials[0] != ':') {
        char* token = base64_encode(credentials);
        if (!token) {
            *ok = false;
            return head;
        }
        head.append("Authorization: Basic ").append(token).append("\r\n");
        // The encoded token is copied into the head before it is freed back to the default pool.
        pool_free(nullptr, token);
    }
    char host[300];
    // A Host value too long for the buffer also sets *ok to false. The caller reports either
    // failure as -ENOMEM.
    if (!http_client_host_header(url.host.c_str(), url.port, host, sizeof host)) {
        *ok = false;
        return head;
    }
    head.append("Host: ").append(host).append("\r\n");
    if (headers) {
        stab_iter_t it;
        // Caller headers are copied in the table's iteration order. This includes
        // "transfer-encoding" and "expect" themselves, so the server sees the same choices the
        // client acted on.
        for (const char* name = stab_first(headers, &it); name; name = stab_next(headers, &it))
            head.append(name).append(": ").append(stab_get_def(headers, name, "")).append("\r\n");
    }
    // Content-Length is written only when the caller asks for it. http_client_request asks only
    // for a POST that is not chunked.
    if (with_length) head.append("Content-Length: ").append(std::to_string(length)).append("\r\n");
    head.append("\r\n");
    return head;
}

// The interim answer of a 100-continue request: 100, or the status it
// carried instead (500 when unreadable).
int read_continue(http_socket_t* connection, int* read_error)
{
    char line[HTTP_CLIENT_LINE_MAX];
    // An unreadable interim answer gives 500. read_error holds the failed read's errno.
    if (!read_response_line(connection, line, read_error)) return 500;
    const int status = status_of(line);
    // A server that refuses the body answers with its final status instead of 100, for example
    // 417. That status is passed back unchanged.
    return status < 0 ? 500 : status;
}

const char* finish_point(const char* method)
{
    // Any method other than exactly "GET" reaches the "finish-post" point.
    return std::strcmp(method, "GET") == 0 ? "finish-get" : "finish-post";
}

}  // namespace

void http_set_snoop(int level)
{
    // Relaxed ordering suffices because only the level is shared; no other data is published along
    // with it.
    g_snoop.store(level, std::memory_order_relaxed);
}

int http_get_snoop(void)
{
    return g_snoop.load(std::memory_order_relaxed);
}

char* http_client_host_header(const char* host, unsigned port, char* buffer, size_t size)
{
    if (!host || !buffer) return nullptr;
    // Any colon marks an IPv6 literal. Host "fe80::1" with port 8080 gives "[fe80::1]:8080", and
    // "example.org" with 80 gives "example.org:80".
    const bool ipv6 = std::strchr(host, ':') != nullptr;
    const int n = std::snprintf(buffer, size, ipv6 ? "[%s]:%u" : "%s:%u", host, port);
    // When snprintf reports a length of size or more, the text was truncated, so the result is
    // null rather than a cut-off value.
    if (n < 0 || static_cast<size_t>(n) >= size) return nullptr;
    return buffer;
}

int http_strip_headers_ex(http_socket_t* connection, stab_t** response_headers, int* read_error)
{
    int ignored = 0;
    // A local stands in for a null read_error, so the code below can always write through the
    // pointer.
    if (!read_error) read_error = &ignored;
    *read_error = 0;
    // *response_headers is set to null at entry, so every result other than 200 leaves it null.
    if (response_headers) *response_headers = nullptr;
    if (!connection) return -EINVAL;
    char line[HTTP_CLIENT_LINE_MAX];
    // After a 100-continue, read_continue has already consumed the interim status line. The line
    // read here is then the empty line that ends it, and the real status line follows.
    if (!read_response_line(connection, line, read_error)) return 500;
    // The empty line that ends an interim 100 answer.
    if (line[0] == '\0' && !read_response_line(connection, line, read_error)) return 500;
    const int status = status_of(line);
    if (status < 0) {
        *read_error = EPROTO;
        return 500;
    }
    // For any status other than 200 the response headers are not read, and they remain unread on
    // the connection.
    if (status != 200) return status;
    stab_t* table = stab_new(nullptr);
    if (!table) return -ENOMEM;
    if (!read_headers(connection, table, read_error)) {
        stab_delete(table);
        // A table that could not be filled is deleted. Allocation failure gives -ENOMEM; any other
        // read failure gives 500, with *read_error holding the cause.
        return *read_error == ENOMEM ? -ENOMEM : 500;
    }
    // The caller takes ownership of the table. Without a place to put it, it is deleted at once.
    if (response_headers)
        *response_headers = table;
    else
        stab_delete(table);
    return 200;
}

int http_strip_headers(http_socket_t* connection, stab_t** response_headers)
{
    return http_strip_headers_ex(connection, response_headers, nullptr);
}

int http_client_request(http_socket_t* connection, const char* method, const char* url,
                        const char* credentials, stab_t* request_headers, const char* body,
                        size_t length, stab_t** response_headers, int* read_error)
{
    int ignored = 0;
    if (!read_error) read_error = &ignored;
    *read_error = 0;
    if (response_headers) *response_headers = nullptr;
    // A positive length needs a body. A GET passes a null body with length 0.
    if (!connection || !method || !url || (length > 0 && !body)) return -EINVAL;
    // The limit keeps the byte counts that send_all passes as int within range.
    if (length > 0x7fffffffu) return -EINVAL;
    http_client_url_t parts;
    if (!http_client_split_url(url, &parts)) return -EINVAL;
    const bool post = std::strcmp(method, "POST") == 0;
    testpoint_hitn(0, "http", post ? "post" : "get", __FILE__, __LINE__);
    // Both request headers are detected by value (case ignored). Their presence alone, with any
    // other value, changes nothing.
    const bool chunked = has_header_value(request_headers, "transfer-encoding", "chunked");
    const bool expect = has_header_value(request_headers, "expect", "100-continue");
    bool ok = true;
    std::string head =
        request_head(method, parts, credentials, request_headers, post && !chunked, length, &ok);
    if (!ok) return -ENOMEM;
    // A null body becomes an empty view, so the append and sends below never read through a null
    // pointer.
    std::string_view payload(body ? body : "", body ? length : 0);
    std::string chunk;
    if (chunked) {
        char size_line[32];
        // The whole body is sent as a single chunk whose size line is in hex. A length of 300
        // gives "12c\r\n", followed by the body, its CRLF, and the zero-size last chunk
        // "0\r\n\r\n".
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", length);
        chunk.append(size_line).append(payload).append("\r\n0\r\n\r\n");
        // From here the payload views chunk, which lives until the function returns.
        payload = chunk;
    }
    if (!expect) {
        // One piece: header and body together.
        head.append(payload);
        if (!send_all(connection, head)) return 500;
    } else {
        if (!send_all(connection, head)) return 500;
        const int interim = read_continue(connection, read_error);
        // Without an interim 100 the body is never sent. The interim status, or 500, becomes the
        // result.
        if (interim != 100) return interim;
        if (!send_all(connection, payload)) return 500;
    }
    // Response headers are read only after the body has been fully written.
    const int status = http_strip_headers_ex(connection, response_headers, read_error);
    // The finish point is reached only when all sends succeeded, whatever status the response
    // carries.
    testpoint_hitn(0, "http", finish_point(method), __FILE__, __LINE__);
    return status;
}

int http_post_request(http_socket_t* connection, const char* url, const char* credentials,
                      const char* body, size_t length, stab_t** response_headers)
{
    return http_client_request(connection, "POST", url, credentials, nullptr, body, length,
                               response_headers, nullptr);
}

int http_post_request_ex(http_socket_t* connection, const char* url, const char* credentials,
                         stab_t* request_headers, const char* body, size_t length,
                         stab_t** response_headers)
{
    return http_client_request(connection, "POST", url, credentials, request_headers, body, length,
                               response_headers, nullptr);
}

int http_get_request(http_socket_t* connection, const char* url, const char* credentials,
                     stab_t** response_headers)
{
    // With a null body of length 0 and "GET" as the method, no Content-Length is written and
    // nothing follows the head.
    return http_client_request(connection, "GET", url, credentials, nullptr, nullptr, 0,
                               response_headers, nullptr);
}
