// The plain HTTP client: opening a client connection to a URL or a host and
// port (plain or TLS, optionally from a reserved local port, with a
// time-out), sending one GET or POST on it and reading the status and
// headers of the response.  The connection is the connection record of
// http.h, so replies are read through its buffered, sliced reads.
//
// Opening returns 0, -1 when no reserved local port could be had (the
// caller is not root, or all are taken), or a negative errno: -ECONNREFUSED
// and the like from connect, -EHOSTUNREACH for a name that does not
// resolve, -EINVAL for a URL of the wrong form, -EPROTO for a failed TLS
// handshake, -ETIMEDOUT, -ECANCELED after a stop, -ENOMEM.  A connect that
// fails with EPERM reports -EACCES, so -1 keeps its one meaning.
//
// Requests return the HTTP status of the response, 500 when writing or
// reading failed, or a negative errno (-ENOMEM, -EINVAL).
#pragma once

#include <cstddef>

#include "agentcore.h"
#include "http/http.h"

struct stab_s;
typedef struct stab_s stab_t;

// Longest line of a response's status line and headers, terminator
// included.
#define HTTP_CLIENT_LINE_MAX 1025

// URL forms ("http://[host]:port/path", optionally "user:password@" before
// the bracket).  *credentials (when given) receives "user:password" as a
// new string (default pool) or null.
AC_API int http_open_url_socket(const char* url, http_socket_t** connection, char** credentials);
AC_API int http_open_url_socket_reserved(const char* url, http_socket_t** connection,
                                         char** credentials, int reserved);
AC_API int http_open_url_socket_reserved_ex(const char* url, http_socket_t** connection,
                                            char** credentials, int reserved, int tls);
// timeout: seconds for the connect, the handshake and every later read or
// write; 0 waits without limit.
AC_API int http_open_url_socket_reserved_ex_wt(const char* url, http_socket_t** connection,
                                               char** credentials, int reserved, int tls,
                                               int timeout);

// Host and port forms, without time-out.
AC_API int http_open_socket(const char* host, unsigned port, http_socket_t** connection);
AC_API int http_open_socket_ex(const char* host, unsigned port, http_socket_t** connection,
                               int tls);
AC_API int http_open_socket_reserved(const char* host, unsigned port, http_socket_t** connection,
                                     int reserved);

// Every form ends here.  stop (may be null) is watched during every wait of
// the connect and handshake, and becomes the connection's stop flag source:
// a thread that sets it (atomically) ends the attempt within one wait slice.
AC_API int http_client_open(const char* host, unsigned port, int tls, int reserved, int timeout,
                            const int* stop, http_socket_t** connection);

// Requests.  credentials: "user:password" or null (no Authorization
// header).  *response_headers (when given) receives a new table of the
// headers of a 200 response, else null.
AC_API int http_post_request(http_socket_t* connection, const char* url, const char* credentials,
                             const char* body, size_t length, stab_t** response_headers);
// With caller headers: "transfer-encoding: chunked" sends the body as one
// chunk, "expect: 100-continue" waits for the interim 100 before the body.
AC_API int http_post_request_ex(http_socket_t* connection, const char* url, const char* credentials,
                                stab_t* request_headers, const char* body, size_t length,
                                stab_t** response_headers);
AC_API int http_get_request(http_socket_t* connection, const char* url, const char* credentials,
                            stab_t** response_headers);
// The common form: method "GET" or "POST"; body null for none.  *read_error
// (when given) receives the errno of a failed read of the response
// (ETIMEDOUT after the time-out), else 0.
AC_API int http_client_request(http_socket_t* connection, const char* method, const char* url,
                               const char* credentials, stab_t* request_headers, const char* body,
                               size_t length, stab_t** response_headers, int* read_error);

// Reads a response's status line and, for 200, its headers.
AC_API int http_strip_headers(http_socket_t* connection, stab_t** response_headers);
// The same, with the errno of a failed read.
AC_API int http_strip_headers_ex(http_socket_t* connection, stab_t** response_headers,
                                 int* read_error);

// Closes the socket, frees the TLS session and the record.  Returns 1.
AC_API int http_close(http_socket_t* connection);

// Process-wide: above 0 every byte written and every response line read is
// copied to standard output (Basic credentials as "********"); above 1 the
// host is printed when connecting.
AC_API void http_set_snoop(int level);
AC_API int http_get_snoop(void);

// "Host" header value for a host and port: "[host]:port" for an IPv6
// literal, "host:port" otherwise, into buffer.  The buffer, or null when it
// is too small.
AC_API char* http_client_host_header(const char* host, unsigned port, char* buffer, size_t size);
