// HTTP message I/O: one connected socket, plain or TLS, read and written with
// time-outs and a stop flag, and the pieces of an HTTP/1.x message built on
// it (request line, header block, status line, lines), Basic credentials,
// request-URI splitting, method and version names, HTTP dates and printable
// socket addresses.
//
// Sockets are non-blocking; every wait is cut into slices of 200 ms so that
// a stop flag set from another thread is seen within one slice.  Each
// connection record keeps its own receive buffer: lines are taken from it,
// and bytes that arrived after the current message (a pipelined request)
// stay there for the next read instead of being lost.
//
// Results: the socket calls return byte counts (or -1); the message calls
// return 1 on success and 0 on failure.  Failures are logged (level 3 or 4),
// traces go to the trace log under the module "httpd" at the level the
// caller passes.  Credentials never reach a trace or log.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <ctime>

#include "agentcore.h"

struct stab_s;
typedef struct stab_s stab_t;
// The TLS session type of the TLS library (SSL), declared here so that
// callers need not include the library's headers.
struct ssl_st;

// ---- Codes -----------------------------------------------------------------

enum {
    HTTP_METHOD_UNKNOWN = 0,
    HTTP_METHOD_GET = 1,
    HTTP_METHOD_POST = 2,
};

enum {
    HTTP_VERSION_NONE = 0,  // a request line without a version
    HTTP_VERSION_1_0 = 1,
    HTTP_VERSION_1_1 = 2,
};

enum {
    HTTP_MODE_PLAIN = 0,
    HTTP_MODE_TLS = 1,
};

// http_socket_wait flags.
#define HTTP_WAIT_READ 1
#define HTTP_WAIT_WRITE 2
#define HTTP_WAIT_EXCEPT 4
#define HTTP_WAIT_MASK (HTTP_WAIT_READ | HTTP_WAIT_WRITE | HTTP_WAIT_EXCEPT)

// Length of one wait slice: the longest a stop request goes unnoticed.
#define HTTP_WAIT_SLICE_MS 200
// Line buffer of the request line and of each header line, terminator
// included.
#define HTTP_LINE_MAX 10000
// Initial process-wide send slice (bytes per plain send call) and the
// smallest it is halved to when the system runs out of buffer space.
#define HTTP_SEND_SLICE_INITIAL 524288
#define HTTP_SEND_SLICE_MIN 32768
// Capacity of the per-connection receive buffer.
#define HTTP_RECV_BUFFER_SIZE 16384
// Longest header block http_read_header accepts (all lines together), so a
// peer cannot make the table grow without bound.
#define HTTP_HEADER_BLOCK_MAX 1048576

// ---- Records ---------------------------------------------------------------

// The remote end of a connection.
typedef struct http_addr_s {
    struct sockaddr_storage ha_addr;  // IPv4 or IPv6 socket address
    int ha_port;                      // host order
    char* ha_name;                    // numeric address text (no port); owned
} http_addr_t;

// Connection record.  Fields up to hs_timeout are the connection's state as
// the HTTP server and handlers see it; the hs_rb* fields are the receive
// buffer, managed here only.  The record does not own the socket or the TLS
// session: whoever accepted them closes and frees them.
typedef struct http_socket_s {
    int hs_mode;            // HTTP_MODE_PLAIN or HTTP_MODE_TLS
    int hs_socket;          // connected, non-blocking socket
    struct ssl_st* hs_tls;  // TLS session on hs_socket (TLS mode only)
    int hs_eof;             // a receive hit end of stream or failed: sends fail at once
    http_addr_t hs_peer;
    volatile int hs_stop;  // set by another thread: every wait gives up (http_socket_set_stop)
    unsigned hs_timeout;   // receive time-out in milliseconds, 0 = no limit
    unsigned char* hs_rbuf;
    size_t hs_rbuf_size;
    size_t hs_rbuf_start;  // first unread byte
    size_t hs_rbuf_end;    // end of the buffered bytes
    // A whole message was just sent and nothing is buffered: the peer is
    // most likely still reading it, so the next receive waits before it
    // tries (saving a receive that would only find nothing).
    int hs_answered;
} http_socket_t;
typedef http_socket_t http_socket;

// Result of http_qapid_parse_uri: each part a new string (default pool), or
// null when the URI had no such part.
typedef struct http_uri_s {
    char* hu_scheme;     // "http" or "https", in the case written
    char* hu_authority;  // host name, optionally ":" and a port
    char* hu_path;       // possibly empty
    char* hu_query;      // text after "?"
} http_uri_t;

// ---- Connection records ----------------------------------------------------

// Fills a caller-held record for an accepted socket: TLS mode when tls is
// given (the session must already be attached to the socket, SSL_set_fd),
// plain otherwise.  No time-out, no stop, empty peer; the receive buffer is
// allocated on the first read.  Returns 1.
AC_API int http_socket_init(http_socket_t* connection, int socket, struct ssl_st* tls);
// Frees what the record owns (receive buffer, peer name); not the socket or
// the TLS session.  The record can be initialised again afterwards.
AC_API void http_socket_cleanup(http_socket_t* connection);
// As http_socket_init on a new record (default pool); null when memory runs
// out ("http_socket").  http_socket_delete cleans up and frees it (null is
// ignored).
AC_API http_socket_t* http_socket_new(int socket, struct ssl_st* tls);
AC_API void http_socket_delete(http_socket_t* connection);

// Records the peer: address, port and its numeric text.  Returns 1, or 0
// when the address family is not IPv4/IPv6 or memory runs out
// ("hs_peer.ha_name").
AC_API int http_socket_set_peer(http_socket_t* connection, const struct sockaddr* address,
                                socklen_t length);
// Receive time-out in milliseconds (0: wait without limit).  The same limit
// bounds a send or handshake that makes no progress at all.
AC_API void http_socket_set_timeout(http_socket_t* connection, unsigned milliseconds);
// Sets or clears the stop flag; safe from any thread.
AC_API void http_socket_set_stop(http_socket_t* connection, int stop);
AC_API int http_socket_stopped(const http_socket_t* connection);
// Bytes already received and buffered but not yet read.
AC_API size_t http_socket_buffered(const http_socket_t* connection);
// Switches a socket to non-blocking mode; 0, or the errno of the failure.
AC_API int http_socket_make_nonblocking(int socket);

// ---- Socket I/O ------------------------------------------------------------

// One wait on the connection's socket: > 0 ready, 0 time-out, < 0 error
// (logged "Error in select() %d\n").  flags: HTTP_WAIT_* (at least one).
AC_API int http_socket_wait(http_socket_t* connection, int flags, int milliseconds);
// Sends all length bytes.  Returns length; -1 for a null connection, one at
// end of stream, a stop, a time-out or a failed wait; or the failing send
// call's own (non-positive) result.
AC_API int http_socket_send(http_socket_t* connection, const void* data, int length);
// Receives at most size bytes, buffered bytes first.  Returns the count, 0 at
// end of stream (eof set), -1 on failure, stop or time-out (errno ETIMEDOUT
// after the configured time-out).
AC_API int http_socket_recv(http_socket_t* connection, void* buffer, int size);
// Receives exactly length bytes (a request body).  1 when all arrived; 0 at
// end of stream, failure, stop or time-out.
AC_API int http_socket_read_exact(http_socket_t* connection, void* buffer, size_t length);

// TLS handshake of an accepted connection: SSL_accept repeated until done,
// waiting in slices with the stop check and bounded by the receive time-out.
// Returns SSL_accept's final result (1 success; <= 0 failure, a stop or a
// time-out) and the TLS error code in *tls_error (when given; 0 on success,
// SSL_ERROR_WANT_READ or SSL_ERROR_WANT_WRITE with errno ETIMEDOUT after a
// time-out, ECANCELED after a stop).  Logs nothing: the caller knows the
// addresses worth logging.
AC_API int http_socket_tls_accept(http_socket_t* connection, int* tls_error);
// The same for the client side of a connection (SSL_connect).
AC_API int http_socket_tls_connect(http_socket_t* connection, int* tls_error);
// Ends the connection politely: TLS close notification (TLS mode), then the
// socket is shut down for sending.  Skipped, returning 0, when the peer
// already ended the stream.  Returns 0 or the errno of shutdown (ENOTCONN
// when the peer is gone).
AC_API int http_socket_shutdown(http_socket_t* connection);

// The process-wide send slice now (halved on buffer exhaustion, never
// restored).
AC_API int http_send_slice(void);

// ---- Message pieces --------------------------------------------------------

// Reads one line into buffer (size bytes, terminator included): the line
// feed ends it, a carriage return just before it is dropped.  Traced as
// "Read: %s\n".  0 at end of stream, on failure, or when size - 1 bytes came
// without a line feed ("Line too long for buffer\n", level 4).
AC_API int http_read_line(http_socket_t* connection, int trace_level, char* buffer, size_t size);
// Sends the formatted text and "\r\n" in one send; traced "Write: %s\n".
AC_API int http_print_line(http_socket_t* connection, int trace_level, const char* format, ...)
    AC_PRINTF(3, 4);
// "HTTP/1.1 <code>[ <reason>]".
AC_API int http_write_response_line(http_socket_t* connection, int code, const char* reason);
// One "name: value" line per entry in the table's order, then an empty line.
AC_API int http_write_header(http_socket_t* connection, stab_t* header);
// Reads the request line (empty lines before it are skipped).  *method and
// *version get their codes, *uri a new string (default pool); on failure
// *uri is left null.
AC_API int http_read_request_line(http_socket_t* connection, int* method, char** uri, int* version);
// Reads the header block up to its empty line into a new string table
// (names ignore case, a repeated name keeps its last value); null on
// failure.
AC_API stab_t* http_read_header(http_socket_t* connection);

// 1 when bytes (the start of what a connection sent) hold enough of a
// request for a server to answer without waiting for more: the request line
// after any empty lines and either the empty line that ends the header
// block, or a request line without a version (answered without headers).
// 0 while more must come.
AC_API int http_head_ready(const unsigned char* bytes, size_t size);

// Basic credentials: a new string (default pool) holding the user name, and
// *password pointing into the same block, so freeing the user name frees
// both.  Null when the value is empty, not "Basic", not Base64 or lacks a
// colon.
AC_API char* http_auth_to_username_password(const char* authorization, char** password);

AC_API int http_method_from_string(const char* text);
AC_API const char* http_method_to_string(int method);    // "Unknown" for unknown codes
AC_API const char* http_version_to_string(int version);  // "" for HTTP_VERSION_NONE

// Splits a request URI ("http://host:port/path?query", "/path?query", ...)
// into its parts.  1 on success; 0 when it does not match (the host must
// start with a letter, so numeric addresses are refused) or memory runs out,
// with every part null.
AC_API int http_qapid_parse_uri(const char* uri, http_uri_t* parts);
// Frees the parts and sets them to null.
AC_API void http_uri_free(http_uri_t* parts);

// Seconds since 1970 of an HTTP date in any of the three forms of HTTP/1.1
// (RFC 1123, RFC 850, asctime), which are all Greenwich time; 0 when the text
// is not such a date.
AC_API time_t http_parse_date(const char* text);

// Numeric text (no port) of an IPv4 (4 bytes) or IPv6 (AF_INET6, 16 bytes)
// address into buffer; the buffer, or null when it is too small.
AC_API char* http_ntop(int family, const void* address, char* buffer, size_t size);
