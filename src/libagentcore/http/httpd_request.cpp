// One request on a connection: request line, the checks in their order
// (version, method, URI, scheme, handler, header block, body), keep-alive,
// the handler call and the response.
#include <strings.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/pool.h"
#include "base/stab.h"
#include "base/stab_impl.h"
#include "http/http_private.h"
#include "http/httpd_private.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"

namespace {

// Names used on every request, hashed once.
const stab_detail::Key kRequestMethod("REQUEST_METHOD");
const stab_detail::Key kServerProtocol("SERVER_PROTOCOL");
const stab_detail::Key kRemotePort("REMOTE_PORT");
const stab_detail::Key kRemoteAddr("REMOTE_ADDR");
const stab_detail::Key kRemoteHostname("REMOTE_HOSTNAME");
const stab_detail::Key kRequestUri("REQUEST_URI");
const stab_detail::Key kQueryString("QUERY_STRING");
const stab_detail::Key kDate("Date");
const stab_detail::Key kServer("Server");
const stab_detail::Key kContentLength("Content-Length");
const stab_detail::Key kConnection("Connection");

// Request bodies held in memory at once, across every server and worker of
// the process: a flood of large POSTs gets 503 instead of the memory.
constexpr unsigned long long kBodiesInFlightMax = 256ULL << 20;
std::atomic<unsigned long long> g_bodies_in_flight{0};
// What the request this worker thread serves counted against the bound.
thread_local unsigned long long t_body_reserved = 0;
httpd_burst_log g_bodies_log;

bool reserve_body_bytes(unsigned long long length, const http_addr_t* peer)
{
    unsigned long long held = g_bodies_in_flight.load();
    do {
        if (held + length > kBodiesInFlightMax) {
            if (g_bodies_log.starts_burst(httpd_now_ms()))
                msgs_log(TVX_LOG_WARNING,
                         "Request bodies in memory would pass %llu bytes; answering 503 "
                         "(first: %llu bytes from %s)\n",
                         kBodiesInFlightMax, length, peer && peer->ha_name ? peer->ha_name : "?");
            return false;
        }
    } while (!g_bodies_in_flight.compare_exchange_weak(held, held + length));
    t_body_reserved += length;
    return true;
}

void release_body_bytes()
{
    if (t_body_reserved == 0) return;
    g_bodies_in_flight.fetch_sub(t_body_reserved);
    t_body_reserved = 0;
}

// Frees what a request allocated, whatever path it took, and empties the
// connection's tables for the next request.
struct RequestScope {
    httpd_request_t rq{};
    httpd_request_storage* storage;
    char* uri = nullptr;  // in the storage's request-line buffer
    http_uri_view_t parts{};

    explicit RequestScope(httpd_request_storage* storage) : storage(storage) {}
    ~RequestScope()
    {
        release(rq.rq_headers, storage->headers);
        release(rq.rq_response_headers, storage->response_headers);
        release(rq.rq_vars, storage->vars);
        pool_free(nullptr, rq.rq_body);
        release_body_bytes();
        if (rq.rq_body_owned) pool_free(nullptr, const_cast<char*>(rq.rq_response_body));
    }
    RequestScope(const RequestScope&) = delete;
    RequestScope& operator=(const RequestScope&) = delete;

private:
    // A table that a handler still holds a reference to is left to it; the
    // next request gets a new one.
    static void release(stab_t* used, stab_t*& kept)
    {
        if (used && used != kept) stab_delete(used);
        if (kept && !stab_detail::recycle(kept)) {
            stab_delete(kept);
            kept = nullptr;
        }
    }
};

// The connection's table in *kept (made when missing), or null after
// logging label as out of memory.
stab_t* table_for(stab_t*& kept, const char* label)
{
    if (!kept) kept = stab_new(nullptr);
    if (!kept) msgs_log_no_memory(label);
    return kept;
}

// Decimal text of a port number without a format parse.
const char* port_text(unsigned port, char (&text)[16])
{
    *std::to_chars(text, text + sizeof text - 1, port).ptr = '\0';
    return text;
}

bool add_variables(httpd_request_t* rq, const http_socket_t* connection, const char* uri)
{
    stab_t* vars = rq->rq_vars;
    char port[16];
    return stab_detail::put(vars, kRequestMethod, http_method_to_string(rq->rq_method)) == 0 &&
           stab_detail::put(vars, kServerProtocol, http_version_to_string(rq->rq_version)) == 0 &&
           stab_detail::put(vars, kRemotePort, port_text(connection->hs_peer.ha_port, port)) == 0 &&
           stab_detail::put(vars, kRemoteAddr, connection->hs_peer.ha_name) == 0 &&
           stab_detail::put(vars, kRemoteHostname, connection->hs_peer.ha_name) == 0 &&
           stab_detail::put(vars, kRequestUri, uri) == 0;
}

bool add_standard_headers(httpd_request_t* rq)
{
    char date[64];
    httpd_format_date(date, sizeof date);
    return stab_detail::put(rq->rq_response_headers, kDate, date) == 0 &&
           stab_detail::put(rq->rq_response_headers, kServer, "libqapid-httpd") == 0;
}

// Content-Length as an unsigned decimal; absent or unreadable reads as 0.
// A value too large for the type saturates (and is refused as too large).
unsigned long content_length(stab_t* headers)
{
    const char* text = stab_detail::get(headers, kContentLength, "");
    if (!text) return 0;
    while (*text == ' ' || *text == '\t') ++text;
    if (!std::isdigit(static_cast<unsigned char>(*text))) return 0;
    errno = 0;
    const unsigned long long value = std::strtoull(text, nullptr, 10);
    if (errno == ERANGE || value > HTTPD_MAX_BODY) return HTTPD_MAX_BODY + 1;
    return static_cast<unsigned long>(value);
}

bool wants_keepalive(const httpd_request_t* rq)
{
    const char* connection = stab_detail::get(rq->rq_headers, kConnection, "");
    if (rq->rq_version == HTTP_VERSION_1_0 &&
        !(connection && strcasecmp(connection, "Keep-Alive") == 0))
        return false;
    return !(connection && strcasecmp(connection, "close") == 0);
}

// Reads a POST body by its Content-Length.  0 when read, else the status.
int read_body(httpd_request_t* rq)
{
    const unsigned long length = content_length(rq->rq_headers);
    if (length == 0) {
        msgs_log(TVX_LOG_ERR, "No request entity length\n");
        return 411;
    }
    if (length > HTTPD_MAX_BODY) {
        msgs_log(TVX_LOG_WARNING, "Request entity too large %lu\n", length);
        return 413;
    }
    if (!reserve_body_bytes(length, rq->rq_peer)) return 503;
    auto* body = static_cast<char*>(PALLOC(nullptr, length + 1));
    if (!body) {
        msgs_log_no_memory("request body");
        return 500;
    }
    rq->rq_body = body;
    rq->rq_body_length = length;
    if (!http_socket_read_exact(rq->rq_connection, body, length)) {
        msgs_log(TVX_LOG_WARNING, "Request body incomplete: %lu bytes expected from %s\n", length,
                 rq->rq_peer->ha_name ? rq->rq_peer->ha_name : "?");
        return 500;
    }
    body[length] = '\0';
    httpd_trace(112, "Request body (%lu bytes): %.*s\n", length, static_cast<int>(length), body);
    return 0;
}

const char* status_text(int status)
{
    switch (status) {
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 411:
            return "Length Required";
        case 413:
            return "Request Entity Too Large";
        case 501:
            return "Method Not Implemented";
        case 503:
            return "Service Unavailable";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "Internal Server Error";
    }
}

// The request line and header block must arrive within the receive
// time-out as a whole, not only with no pause longer than it.  The worker
// set the deadline when the head's first bytes came; it holds until the
// head is read.
class HeadDeadline {
public:
    HeadDeadline(httpd_connection* connection, unsigned timeout) : connection_(connection)
    {
        if (timeout != 0 && connection_->hc_head_deadline.load() == 0)
            connection_->hc_head_deadline.store(httpd_now_ms() + timeout);
    }
    ~HeadDeadline() { clear(); }
    HeadDeadline(const HeadDeadline&) = delete;
    HeadDeadline& operator=(const HeadDeadline&) = delete;
    void clear() { connection_->hc_head_deadline.store(0); }

private:
    httpd_connection* connection_;
};

bool equal_ignoring_case(std::string_view a, const char* b)
{
    return a.size() == std::strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

// The checks before the handler runs; 0 when it may run, else the status.
int check_request(httpd_t* server, RequestScope& scope, const char* scheme, HeadDeadline& deadline,
                  httpd_match* match)
{
    httpd_request_t* rq = &scope.rq;
    if (rq->rq_version == HTTP_VERSION_NONE) {
        msgs_log(TVX_LOG_DEBUG, "Unsupported HTTP version: %s\n", scope.uri);
        return 505;
    }
    if (rq->rq_method == HTTP_METHOD_UNKNOWN) {
        msgs_log(TVX_LOG_ERR, "Unknown HTTP method\n");
        return 501;
    }
    if (!http_split_uri(scope.uri, &scope.parts)) {
        msgs_log(TVX_LOG_DEBUG, "Could not parse URI: %s\n", scope.uri);
        return 400;
    }
    const http_uri_view_t& parts = scope.parts;
    if (parts.has_scheme && !equal_ignoring_case(parts.scheme, scheme)) {
        msgs_log(TVX_LOG_ERR, "Mismatched URI scheme %.*s (expected %s)\n",
                 static_cast<int>(parts.scheme.size()), parts.scheme.data(), scheme);
        return 404;
    }
    // The query runs to the end of the URI, so it is a terminated text.
    if (stab_detail::put(rq->rq_vars, kQueryString, parts.has_query ? parts.query.data() : "") != 0)
        return 500;
    rq->rq_query = parts.has_query ? const_cast<char*>(parts.query.data()) : nullptr;
    if (!httpd_lookup_handler(server, rq->rq_method, parts.path, rq->rq_vars, match)) {
        msgs_log(TVX_LOG_ERR, "URI path not found %s %.*s\n", http_method_to_string(rq->rq_method),
                 static_cast<int>(parts.path.size()), parts.path.data());
        return 404;
    }
    rq->rq_headers = table_for(scope.storage->headers, "header stab");
    if (!rq->rq_headers || !http_read_header_into(rq->rq_connection, rq->rq_headers,
                                                  scope.storage->header_line(), HTTP_LINE_MAX))
        return 500;
    deadline.clear();
    rq->rq_keepalive = wants_keepalive(rq) ? 1 : 0;
    if (rq->rq_method == HTTP_METHOD_POST && !(match->flags & HTTPD_HANDLER_OWN_BODY))
        return read_body(rq);
    return 0;
}

}  // namespace

int httpd_reserve_body(httpd_request_t* request, unsigned long long length)
{
    if (reserve_body_bytes(length, request->rq_peer)) return 1;
    request->rq_keepalive = 0;
    httpd_error(request, 503, "Service Unavailable");
    return 0;
}

httpd_request_storage::~httpd_request_storage()
{
    stab_delete(headers);
    stab_delete(response_headers);
    stab_delete(vars);
    pool_free(nullptr, lines);
}

bool httpd_request_storage::ensure_lines()
{
    if (!lines) lines = static_cast<char*>(PALLOC(nullptr, 2 * HTTP_LINE_MAX));
    if (!lines) msgs_log_no_memory("request line");
    return lines != nullptr;
}

httpd_outcome httpd_serve_request(httpd_t* server, http_socket_t* connection,
                                  httpd_connection* accepted, const char* scheme,
                                  httpd_request_storage* storage)
{
    httpd_outcome outcome;
    RequestScope scope(storage);
    httpd_request_t* rq = &scope.rq;
    HeadDeadline deadline(accepted, connection->hs_timeout);
    if (!storage->ensure_lines() ||
        !http_read_request_line_into(connection, storage->request_line(), HTTP_LINE_MAX,
                                     &rq->rq_method, &scope.uri, &rq->rq_version))
        return outcome;
    outcome.served = true;

    rq->rq_scheme = scheme;
    rq->rq_connection = connection;
    rq->rq_peer = &connection->hs_peer;
    rq->rq_local = accepted->hc_local;
    rq->rq_keepalive = 1;
    httpd_set_status(rq, 200, "OK");

    int status = 0;
    rq->rq_response_headers = table_for(storage->response_headers, "response header stab");
    rq->rq_vars =
        rq->rq_response_headers ? table_for(storage->vars, "request context stab") : nullptr;
    if (!rq->rq_vars || !add_variables(rq, connection, scope.uri) || !add_standard_headers(rq))
        status = 500;

    httpd_match match;
    if (status == 0) status = check_request(server, scope, scheme, deadline, &match);
    deadline.clear();
    if (status == 0) {
        match.function(rq, match.context);
    } else {
        rq->rq_keepalive = 0;
        outcome.linger = true;
        if (!rq->rq_response_headers) {
            // Without a header table nothing but the status line can go out.
            http_write_response_line(connection, status, status_text(status));
            http_print_line(connection, 16, "%s", "");
            return outcome;
        }
        httpd_error(rq, status, status_text(status));
    }
    httpd_send_response(rq);
    outcome.keepalive = rq->rq_keepalive != 0;
    return outcome;
}
