// Responses of the HTTP server: status, canned error pages, the header block,
// chunked responses, piecewise request bodies and interim 100 responses.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "base/pool.h"
#include "base/stab.h"
#include "base/stab_impl.h"
#include "base/str.h"
#include "http/httpd_private.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"

namespace {

// Names used on every request, hashed once.
const stab_detail::Key kContentType("Content-Type");
const stab_detail::Key kContentLength("Content-Length");
const stab_detail::Key kTransferEncoding("Transfer-Encoding");

// Takes the status code, then the status text twice (title and heading); httpd_canned_reponse
// measures the formatted size first and allocates exactly that plus the terminator, so no text
// length can overrun it.
constexpr const char* kCannedPage =
    "<HTML><HEAD><TITLE>%d %s</TITLE></HEAD><BODY><H1>%s</H1></BODY></HTML>\n";

// True only when the header's text equals value ignoring case, so "Chunked" matches "chunked"; a
// null lookup result counts as no match.
bool header_is(stab_t* headers, const stab_detail::Key& name, const char* value)
{
    const char* text = stab_detail::get(headers, name, "");
    return text && strcasecmp(text, value) == 0;
}

// Empty data succeeds without a send. A failed or short send clears keep-alive, so a connection
// that carried a partial message is closed rather than reused.
bool send_all(httpd_request_t* request, const void* data, size_t length)
{
    if (length == 0) return true;
    const int sent = http_socket_send(request->rq_connection, data, static_cast<int>(length));
    if (sent == static_cast<int>(length)) return true;
    request->rq_keepalive = 0;
    return false;
}

// Chunk sizes beyond the largest body the server accepts are refused
// before anything is allocated for them.
bool parse_chunk_size(const char* line, unsigned long* size)
{
    // Leading blanks are skipped and the size must start with a hex digit. For example,
    // "1a;name=x" gives 26, because the extension after ';' is accepted, while "1a z" is refused.
    const char* p = line;
    while (*p == ' ' || *p == '\t') ++p;
    if (!std::isxdigit(static_cast<unsigned char>(*p))) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(p, &end, 16);
    // The overflow check and the HTTPD_MAX_BODY bound keep read_coded_chunk from allocating more
    // than HTTPD_MAX_BODY + 2 bytes for one chunk.
    if (errno != 0 || value > HTTPD_MAX_BODY) return false;
    while (*end == ' ' || *end == '\t') ++end;
    // Chunk extensions (";name=value") carry nothing we use.
    if (*end != '\0' && *end != ';') return false;
    *size = static_cast<unsigned long>(value);
    return true;
}

// Consumes trailer lines until the empty line that ends them, reusing the caller's line buffer;
// their fields are discarded. False when a line cannot be read.
bool drop_trailer(http_socket_t* connection, char* line)
{
    for (;;) {
        if (!http_read_line(connection, 80, line, HTTP_LINE_MAX)) return false;
        if (line[0] == '\0') return true;
    }
}

// Without chunked coding, one receive of up to HTTPD_READ_PIECE bytes, returned in a buffer the
// caller frees. When the receive returns 0, the result is 1 with a null buffer and length 0, the
// same end signal read_coded_chunk gives for the last chunk.
int read_plain_piece(httpd_request_t* request, char** buffer, size_t* length)
{
    auto* piece = static_cast<char*>(PALLOC(nullptr, HTTPD_READ_PIECE));
    if (!piece) {
        msgs_log_no_memory("chunk buffer");
        return 0;
    }
    const int rc = http_socket_recv(request->rq_connection, piece, HTTPD_READ_PIECE);
    if (rc < 0) {
        pool_free(nullptr, piece);
        return 0;
    }
    if (rc == 0) {
        pool_free(nullptr, piece);
        piece = nullptr;
    }
    *buffer = piece;
    *length = static_cast<size_t>(rc);
    return 1;
}

// One chunk: the size line, then data and its CRLF in a single exact read. For example, size line
// "5" reads the 7 bytes "hello\r\n" and returns "hello" with length 5. A zero size reads the
// trailer and returns 1 with a null buffer, marking the end of the body.
int read_coded_chunk(httpd_request_t* request, char** buffer, size_t* length)
{
    http_socket_t* connection = request->rq_connection;
    char* line = static_cast<char*>(PALLOC(nullptr, HTTP_LINE_MAX));
    if (!line) {
        msgs_log_no_memory("chunk size line");
        return 0;
    }
    unsigned long size = 0;
    bool ok = http_read_line(connection, 48, line, HTTP_LINE_MAX);
    if (ok && !parse_chunk_size(line, &size)) {
        msgs_log(TVX_LOG_ERR, "Invalid chunked transfer coding: \"%s\"\n", line);
        ok = false;
    }
    // The line buffer is still needed here: drop_trailer reads the trailer lines into it before it
    // is freed.
    if (ok && size == 0) {
        ok = drop_trailer(connection, line);
        pool_free(nullptr, line);
        *buffer = nullptr;
        *length = 0;
        return ok ? 1 : 0;
    }
    pool_free(nullptr, line);
    if (!ok) return 0;

    // Two extra bytes receive the CRLF that ends the chunk; after the check, the CR slot becomes
    // the terminator.
    auto* chunk = static_cast<unsigned char*>(PALLOC(nullptr, size + 2));
    if (!chunk) {
        msgs_log_no_memory("chunk buffer");
        return 0;
    }
    if (!http_socket_read_exact(connection, chunk, size + 2)) {
        pool_free(nullptr, chunk);
        return 0;
    }
    if (chunk[size] != '\r' || chunk[size + 1] != '\n') {
        msgs_log(TVX_LOG_ERR, "Invalid chunk terminator: %02Xh %02Xh\n", chunk[size],
                 chunk[size + 1]);
        pool_free(nullptr, chunk);
        return 0;
    }
    httpd_trace(48, "Read chunk: %u bytes\n", static_cast<unsigned>(size));
    chunk[size] = '\0';  // handy for text bodies; not part of the length
    *buffer = reinterpret_cast<char*>(chunk);
    *length = size;
    return 1;
}

}  // namespace

// Formats the time once per second per thread and copies the cached text out. The copy is cut
// short if size is small; the cached text is at most 39 characters.
void httpd_format_date(char* buffer, size_t size)
{
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Every response carries the date: each worker formats it once a second.
    struct Cached {
        time_t second = -1;
        char text[40] = "";
    };
    // Being per thread, the cache needs no lock between workers.
    thread_local Cached cached;
    const time_t now = std::time(nullptr);
    if (now != cached.second) {
        struct tm utc {};
        gmtime_r(&now, &utc);
        // Names spelled out here: the process locale must not change the header.
        std::snprintf(cached.text, sizeof cached.text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                      kDays[utc.tm_wday % 7], utc.tm_mday, kMonths[utc.tm_mon % 12],
                      utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
        cached.second = now;
    }
    std::snprintf(buffer, size, "%s", cached.text);
}

// Stores the text pointer as given, so the text must outlive the response.
void httpd_set_status(httpd_request_t* request, int code, const char* text)
{
    AC_ASSERT(request != nullptr);
    request->rq_status = code;
    request->rq_status_text = text;
}

// Replaces any response body the request owns with the formatted page and marks it owned, so the
// request's cleanup frees it; Content-Length is added later by httpd_send_response. If memory runs
// out, the previous body stays in place.
void httpd_canned_reponse(httpd_request_t* request)
{
    AC_ASSERT(request != nullptr);
    const char* text = request->rq_status_text ? request->rq_status_text : "";
    // A call with a null buffer and size 0 only measures; a negative result means the format
    // failed.
    const int length = std::snprintf(nullptr, 0, kCannedPage, request->rq_status, text, text);
    char* page = length < 0 ? nullptr : static_cast<char*>(PALLOC(nullptr, size_t(length) + 1));
    if (!page) {
        msgs_log_no_memory("http error message");
        return;
    }
    std::snprintf(page, size_t(length) + 1, kCannedPage, request->rq_status, text, text);
    if (request->rq_body_owned) pool_free(nullptr, const_cast<char*>(request->rq_response_body));
    request->rq_response_body = page;
    request->rq_response_body_length = size_t(length);
    request->rq_body_owned = 1;
    stab_detail::put(request->rq_response_headers, kContentType, "text/html");
}

void httpd_error(httpd_request_t* request, int code, const char* text)
{
    httpd_set_status(request, code, text);
    httpd_canned_reponse(request);
}

namespace {

const stab_detail::Key kConnection("Connection");

// The client expects the connection to stay open, but the server ends it
// after this answer: the answer says so, and a client with a further
// request ready does not send it into a closing connection.
bool server_ends_connection(const httpd_request_t* request)
{
    // Adds nothing when keep-alive still holds, when a handler already set Connection, or when the
    // client itself asked to close. True for HTTP/1.1, where connections persist by default, or
    // for any client that asked Keep-Alive. For example, HTTP/1.0 with no Connection header gives
    // false, since that client expects the close anyway.
    if (request->rq_keepalive || !request->rq_response_headers) return false;
    if (stab_detail::get(request->rq_response_headers, kConnection, nullptr)) return false;
    const char* asked =
        request->rq_headers ? stab_detail::get(request->rq_headers, kConnection, "") : "";
    if (asked && strcasecmp(asked, "close") == 0) return false;
    return request->rq_version == HTTP_VERSION_1_1 ||
           (asked && strcasecmp(asked, "Keep-Alive") == 0);
}

void announce_connection_end(httpd_request_t* request)
{
    if (server_ends_connection(request))
        stab_detail::put(request->rq_response_headers, kConnection, "close");
}

}  // namespace

// The sent flag is set before writing, so a failed write is not retried by a later call; any
// failure clears keep-alive instead. The Connection header is decided first so it goes out in this
// block.
void httpd_flush_response_headers(httpd_request_t* request)
{
    AC_ASSERT(request != nullptr);
    if (request->rq_headers_sent) return;
    request->rq_headers_sent = 1;
    announce_connection_end(request);
    if (!http_write_response_line(request->rq_connection, request->rq_status,
                                  request->rq_status_text) ||
        !http_write_header(request->rq_connection, request->rq_response_headers))
        request->rq_keepalive = 0;
}

namespace {

// Holds back partial segments while a response is written piecewise, so
// the status line, headers and a short body leave in one packet.
class Corked {
public:
    // TCP_CORK is set for the object's lifetime; clearing it in the destructor lets the last
    // partial segment go out. The setsockopt results are ignored.
    explicit Corked(int fd) : fd_(fd) { set(1); }
    ~Corked() { set(0); }
    Corked(const Corked&) = delete;
    Corked& operator=(const Corked&) = delete;

private:
    void set(int on) { setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on); }
    int fd_;
};

void trace_body(httpd_request_t* request)
{
    httpd_trace(128, "Response body (%u bytes): %.*s\n",
                static_cast<unsigned>(request->rq_response_body_length),
                static_cast<int>(request->rq_response_body_length), request->rq_response_body);
}

// Status line, header block and a body of up to kCoalescedBody bytes in one
// send.  False (nothing sent) when the response is larger or memory is short.
constexpr size_t kCoalescedBody = 65536;

// A visit callback: context is the string being built, and each header adds one "name: value\r\n"
// line.
void append_header(const char* name, const char* value, void* context)
{
    httpd_trace(80, "Write: %s: %s\n", name, value);
    std::string& text = *static_cast<std::string*>(context);
    text.append(name).append(": ").append(value).append("\r\n");
}

// The status line is always "HTTP/1.1". True once the send was tried, even if it failed, since
// send_all then clears keep-alive. On bad_alloc the sent flag is still unset, so the caller falls
// back to the corked path. If a Connection: close was already added, server_ends_connection sees
// it there and does not add it twice.
bool send_head_and_body(httpd_request_t* request)
{
    const size_t body = request->rq_response_body ? request->rq_response_body_length : 0;
    // A larger body is sent from its own buffer on the corked path rather than copied into the
    // string.
    if (body > kCoalescedBody) return false;
    try {
        std::string text;
        text.reserve(256 + body);
        char code[16];
        *std::to_chars(code, code + sizeof code - 1, request->rq_status).ptr = '\0';
        text.append("HTTP/1.1 ").append(code);
        if (request->rq_status_text && *request->rq_status_text)
            text.append(" ").append(request->rq_status_text);
        httpd_trace(16, "Write: %s\n", text.c_str());
        text.append("\r\n");
        announce_connection_end(request);
        stab_detail::visit(request->rq_response_headers, append_header, &text);
        httpd_trace(80, "Write: \n");
        text.append("\r\n");
        text.append(request->rq_response_body ? request->rq_response_body : "", body);
        request->rq_headers_sent = 1;
        send_all(request, text.data(), text.size());
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace

// Unless headers are already out, adds Content-Length when the handler set none and no chunked
// coding was set (0 without a body), traces once, and tries the single write. Otherwise the socket
// is corked, the headers are flushed (a no-op once sent) and the body follows. A handler that
// already flushed headers gets only its body sent here.
void httpd_send_response(httpd_request_t* request)
{
    const bool with_body = request->rq_response_body && request->rq_response_body_length > 0;
    bool traced = false;
    if (!request->rq_headers_sent) {
        // A chunked response must not also carry Content-Length.
        if (!stab_detail::get(request->rq_response_headers, kContentLength, nullptr) &&
            !httpd_out_chunking(request))
            stab_addlu(request->rq_response_headers, "Content-Length",
                       with_body ? request->rq_response_body_length : 0);
        if (with_body) trace_body(request);
        traced = true;
        // The usual small answer leaves in one write: head and body together.
        if (send_head_and_body(request)) return;
    }
    Corked corked(request->rq_connection->hs_socket);
    httpd_flush_response_headers(request);
    if (!with_body) return;
    if (!traced) trace_body(request);
    send_all(request, request->rq_response_body, request->rq_response_body_length);
}

// The header counts only if added before the header block is flushed, which happens once. The
// separator starts empty because the first size line has no CRLF before it.
void httpd_begin_chunking(httpd_request_t* request, const char** separator)
{
    AC_ASSERT(request != nullptr);
    AC_ASSERT(separator != nullptr);
    stab_add(request->rq_response_headers, "Transfer-Encoding", "chunked");
    *separator = "";
}

int httpd_out_chunking(httpd_request_t* request)
{
    AC_ASSERT(request != nullptr);
    return header_is(request->rq_response_headers, kTransferEncoding, "chunked") ? 1 : 0;
}

// Each chunk goes out as separator, hex size and CRLF, then the data; the CRLF ending one chunk's
// data is sent ahead of the next size line, or by httpd_end_chunking. For example, a first
// 300-byte chunk sends "12c\r\n" and the data. Without chunked coding the data is written as it
// is. Returns 0 on any failed send.
int httpd_write_chunk(httpd_request_t* request, const void* data, size_t length,
                      const char** separator)
{
    AC_ASSERT(request != nullptr);
    AC_ASSERT(separator != nullptr);
    if (httpd_out_chunking(request)) {
        // An empty chunk would read as the end of the body.
        if (length == 0) return 1;
        char size_line[48];
        const int n =
            std::snprintf(size_line, sizeof size_line, "%s%lx\r\n", *separator ? *separator : "",
                          static_cast<unsigned long>(length));
        if (!send_all(request, size_line, size_t(n))) return 0;
        *separator = "\r\n";
    }
    return send_all(request, data, length) ? 1 : 0;
}

// Sends separator, "0\r\n", the trailer as given (so its lines must end in CRLF), then the final
// CRLF. The extra 8 bytes cover the five fixed bytes and the terminator.
int httpd_end_chunking(httpd_request_t* request, const char* trailer, const char* separator)
{
    AC_ASSERT(request != nullptr);
    if (!httpd_out_chunking(request)) return 1;
    // Sized for the trailer: a long trailer must not overrun a fixed buffer.
    const char* before = separator ? separator : "";
    const char* after = trailer ? trailer : "";
    // The trailer length decides the buffer size, so a long trailer cannot overrun it.
    const size_t size = std::strlen(before) + std::strlen(after) + 8;
    auto* closing = static_cast<char*>(PALLOC(nullptr, size));
    if (!closing) {
        msgs_log_no_memory("chunk trailer");
        request->rq_keepalive = 0;
        return 0;
    }
    const int n = std::snprintf(closing, size, "%s%x\r\n%s\r\n", before, 0u, after);
    const bool sent = send_all(request, closing, size_t(n));
    pool_free(nullptr, closing);
    return sent ? 1 : 0;
}

// Checks the request's own Transfer-Encoding, unlike httpd_out_chunking, which checks the response
// headers.
int httpd_in_chunking(httpd_request_t* request)
{
    AC_ASSERT(request != nullptr);
    return header_is(request->rq_headers, kTransferEncoding, "chunked") ? 1 : 0;
}

// The outputs are cleared first, so a failure leaves a null buffer and length 0. On success the
// caller owns and frees the buffer; a null buffer with 1 means the body has ended.
int httpd_read_chunk(httpd_request_t* request, char** buffer, size_t* length)
{
    AC_ASSERT(request != nullptr);
    AC_ASSERT(buffer != nullptr && length != nullptr);
    *buffer = nullptr;
    *length = 0;
    return httpd_in_chunking(request) ? read_coded_chunk(request, buffer, length)
                                      : read_plain_piece(request, buffer, length);
}

// Sends the interim 100 status line; the result is that of http_write_response_line.
int httpd_acknowledge_expect_continue(httpd_request_t* request)
{
    AC_ASSERT(request != nullptr);
    return http_write_response_line(request->rq_connection, 100, "Continue");
}
