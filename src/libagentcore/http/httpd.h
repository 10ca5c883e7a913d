// The HTTP server: listening sockets (plain and TLS, IPv4 and IPv6), one
// poller thread that accepts connections and watches them while they wait
// for a request, and a work queue of workers that each serve one request
// at a time, handing the connection back to the poller while HTTP/1.1
// keep-alive holds.  An idle or slow connection holds no worker.
// Requests are dispatched by method and path to registered handlers; a
// handler fills in the response (status, headers, body) or writes it
// itself, and protocol errors are answered with small canned HTML pages.
//
// Only GET and POST are served; request bodies are read by the server when
// they carry a Content-Length (up to HTTPD_MAX_BODY bytes), or piecewise by
// handlers registered with HTTPD_HANDLER_OWN_BODY (chunked bodies too).
//
// Results: 1 success, 0 failure unless stated otherwise.  Failures are
// logged; traces go to the trace log under the module "httpd".
#pragma once

#include <sys/socket.h>

#include <cstddef>

#include "agentcore.h"
#include "http/http.h"

struct stab_s;
typedef struct stab_s stab_t;
struct ssl_ctx_st;

// Handler flag: the server does not read a POST body for this handler; the
// handler reads it itself (httpd_read_chunk).
#define HTTPD_HANDLER_OWN_BODY 1

// Largest request body the server reads into memory.
#define HTTPD_MAX_BODY 70000000UL
// Receive time-out of every accepted connection, in milliseconds: the
// TLS handshake and the request head (request line and header block) must be
// complete within it of the connection's start, of their first byte, or of
// the previous answer; each read of a body must not wait longer.
#define HTTPD_RECEIVE_TIMEOUT_MS 30000u
// Workers leave after this long without a request to serve.
#define HTTPD_WORKER_IDLE_MS 600000L
// The poller's wake-up interval: the longest a stop or a passed deadline
// goes unnoticed.
#define HTTPD_POLL_MS 125
// At most this many listening sockets are watched at once.
#define HTTPD_MAX_POLLED_LISTENERS 64
// Largest piece httpd_read_chunk receives from a body without chunked coding.
#define HTTPD_READ_PIECE 16384

typedef struct httpd_s httpd_t;

// One listening socket.
typedef struct httpd_listener_s {
    int hl_socket;
    struct sockaddr_storage hl_addr;  // the address it was opened for (port as asked)
    int hl_tls;
    httpd_t* hl_server;
    struct ssl_ctx_st* hl_ctx;  // TLS listeners only
} httpd_listener_t;

// What a handler receives and answers through.
typedef struct httpd_request_s {
    const char* rq_scheme;             // "http" or "https", from the listener kind
    stab_t* rq_headers;                // request header block; names ignore case
    stab_t* rq_response_headers;       // the handler may add; the server adds Date, Server,
                                       // and Content-Length when absent
    char* rq_body;                     // POST body read by the server, zero-terminated, or null
    unsigned long rq_body_length;      // its Content-Length
    const char* rq_response_body;      // text to send, or null
    size_t rq_response_body_length;    // bytes of rq_response_body
    int rq_status;                     // initially 200
    const char* rq_status_text;        // initially "OK"; not copied
    char* rq_query;                    // raw query text of the URI, or null
    struct sockaddr_storage rq_local;  // listener-side address of the connection
    http_addr_t* rq_peer;              // the peer (address, port, numeric name)
    int rq_body_owned;                 // the server frees rq_response_body (pool_default_free)
    http_socket_t* rq_connection;      // for handlers that write or read directly
    int rq_keepalive;                  // initially 1; cleared by a failed write
    int rq_headers_sent;               // status line and headers were written
    stab_t* rq_vars;                   // CGI-style request variables
    int rq_method;                     // HTTP_METHOD_*
    int rq_version;                    // HTTP_VERSION_*
} httpd_request_t;

typedef void (*httpd_handler_fn)(httpd_request_t* request, void* context);

// ---- Server ----------------------------------------------------------------

// A running server without listeners or handlers: the poller thread is
// started and up to max_parallelism requests are served at once.
AC_API httpd_t* httpd_new(unsigned max_parallelism);
// Stops accepting, closes the waiting connections, ends those in flight
// (their waits give up within one wait slice), closes the listeners and
// frees the server.
// Returns 0.  A null server is ignored.
AC_API int httpd_delete(httpd_t* server);
AC_API void httpd_set_parallelism(httpd_t* server, unsigned count);
// Most connections open at once (0: the share of the descriptor limit the
// server takes by default).  At the cap the connection idle the longest
// is closed for a new one; with none idle, accepting pauses briefly.
AC_API void httpd_set_max_connections(httpd_t* server, unsigned count);
// Receive time-out of connections accepted from now on (milliseconds;
// HTTPD_RECEIVE_TIMEOUT_MS unless changed, 0 = none).  It also bounds the TLS
// handshake and the idle wait between requests.
AC_API void httpd_set_receive_timeout(httpd_t* server, unsigned milliseconds);

// Opens listeners on every address the resolver gives for address (null:
// the wildcard of each family) and port; TLS listeners when a key-and-
// certificate PEM text is given.  1 when at least one was opened.
AC_API int httpd_add_listener(httpd_t* server, const char* address, unsigned port,
                              const char* certificate);
// Closes the listeners opened for that address and port; 1 when at least one
// was removed.
AC_API int httpd_remove_listener(httpd_t* server, const char* address, unsigned port);
// Number of open listeners, and the port the index-th one is bound to (the
// real one when port 0 was asked for); 0 for a bad index.
AC_API int httpd_listener_count(httpd_t* server);
AC_API unsigned httpd_listener_port(httpd_t* server, int index);

// ---- Handlers --------------------------------------------------------------

// Registers function for (method, path); the path is copied and matched
// exactly (case-sensitive), with the remapping rules of the lookup.  A
// handler already registered for the pair is replaced.
AC_API int httpd_register_handler_flags(httpd_t* server, int method, const char* path, int flags,
                                        httpd_handler_fn function, void* context);
AC_API int httpd_register_handler(httpd_t* server, int method, const char* path,
                                  httpd_handler_fn function, void* context);
AC_API int httpd_unregister_handler(httpd_t* server, int method, const char* path);

// ---- Responses -------------------------------------------------------------

// Sets the response status; the text is not copied.
AC_API void httpd_set_status(httpd_request_t* request, int code, const char* text);
// Sets the status and answers with the canned page for it.
AC_API void httpd_error(httpd_request_t* request, int code, const char* text);
// Makes the response body the canned HTML page of the current status.
AC_API void httpd_canned_reponse(httpd_request_t* request);
// Writes the status line and response headers, once.
AC_API void httpd_flush_response_headers(httpd_request_t* request);

// Chunked responses: begin (sets Transfer-Encoding, before the headers are
// flushed), write pieces, end.  *separator is carried between the calls.
AC_API void httpd_begin_chunking(httpd_request_t* request, const char** separator);
AC_API int httpd_out_chunking(httpd_request_t* request);
AC_API int httpd_write_chunk(httpd_request_t* request, const void* data, size_t length,
                             const char** separator);
AC_API int httpd_end_chunking(httpd_request_t* request, const char* trailer, const char* separator);

// Request bodies read piecewise (handlers with HTTPD_HANDLER_OWN_BODY).
AC_API int httpd_in_chunking(httpd_request_t* request);
// One piece into a new buffer (*buffer, free with pool_default_free) of
// *length bytes.  End of body: 1 with *buffer null and *length 0.
AC_API int httpd_read_chunk(httpd_request_t* request, char** buffer, size_t* length);
// Counts length bytes of request body that a handler is about to hold in
// memory against the bound on bodies in flight in the process (256 MiB),
// until the request ends.  0 when they would pass it: the response is then
// 503 "Service Unavailable" with keep-alive off (logged once per burst).
AC_API int httpd_reserve_body(httpd_request_t* request, unsigned long long length);
// Writes "HTTP/1.1 100 Continue"; the caller ends the interim response with
// an empty header block (http_write_header with an empty table).
AC_API int httpd_acknowledge_expect_continue(httpd_request_t* request);
