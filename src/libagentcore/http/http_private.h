// Shared between the socket layer and the message layer of http; not part
// of the library's interface.
#pragma once

#include "http/http.h"

// Makes sure at least one received byte is buffered in the connection
// record.  1 when there is; otherwise the receive result: 0 end of stream,
// -1 failure, stop or time-out.
int http_socket_fill(http_socket_t* connection);

// Reads, without waiting, what the socket (or the TLS session) holds into
// the receive buffer after the bytes still buffered (allocating the buffer
// when needed).  Returns the bytes added; 0 at end of stream; -1 when nothing
// is available now or the buffer is full; -2 on failure (eof set).
int http_socket_pull(http_socket_t* connection);
// Frees the receive buffer when it holds no unread byte: an idle connection
// keeps no buffer.
void http_socket_release_buffer(http_socket_t* connection);
// One step of the server side of the TLS handshake, without waiting.  1 done;
// 0 when the session waits for the socket (*tls_error SSL_ERROR_WANT_READ or
// SSL_ERROR_WANT_WRITE); -1 on failure.
int http_socket_tls_accept_step(http_socket_t* connection, int* tls_error);
// Nonzero when the TLS session holds received bytes not read yet, which the
// socket's readiness no longer shows.
int http_socket_tls_pending(const http_socket_t* connection);


#include <string_view>

// The parts of a request URI as views into it (see http_qapid_parse_uri);
// the query, when present, runs to the end of the URI.
typedef struct http_uri_view_s {
    bool has_scheme = false;
    bool has_authority = false;
    bool has_query = false;
    std::string_view scheme;
    std::string_view authority;
    std::string_view path;  // always present, possibly empty
    std::string_view query;
} http_uri_view_t;

// Splits uri without allocating; false when it is not of the accepted form.
bool http_split_uri(std::string_view uri, http_uri_view_t* view);

// The request line read into a caller's buffer of size bytes; *uri points
// into it (cut off in place).  As http_read_request_line otherwise.
bool http_read_request_line_into(http_socket_t* connection, char* line, size_t size, int* method,
                                 char** uri, int* version);

// The header block added to a caller's table, lines read into a caller's
// buffer of size bytes.  As http_read_header otherwise; on failure the table
// may hold the lines read so far.
bool http_read_header_into(http_socket_t* connection, stab_t* table, char* line, size_t size);
