// The API client: sends one API element to a remote API server (another
// agent, a storage system, the management server) and returns the
// `results` element of the reply.  A handle carries the target host, the
// API version claimed, the credentials, the transport and the server type.
//
// Wire forms: XML over an HTTP or HTTPS POST (styles 0 and 2), the framed
// "ZSM" protocol over a socket kept between calls (style 3), and a call into
// the administration library "tvxadmin.so" (style 1).  Every invoke failure
// comes back as failed results carrying a reason and an error number, never
// as null, and the handle stays usable.  A handle is used by one thread at a
// time.
#pragma once

#include "agentcore.h"
#include "xml/ox.h"

typedef struct ox_server_s ox_server_t;
struct http_socket_s;

enum {
    OX_STYLE_PASSWORD = 0,
    OX_STYLE_ADMIN_LIBRARY = 1,
    OX_STYLE_HOSTS_EQUIV = 2,  // reserved local port, no password
    OX_STYLE_ZSM = 3,
};

enum {
    OX_TRANSPORT_HTTP = 0,
    OX_TRANSPORT_HTTPS = 1,
    OX_TRANSPORT_ZSM = 2,
    OX_TRANSPORT_ZSM_TLS = 3,
};

enum {
    OX_SERVER_FILER = 0,
    OX_SERVER_ADMIN = 1,
    OX_SERVER_AGENT = 2,
    OX_SERVER_PLX = 3,
    OX_SERVER_CLUSTER = 4,
};

// Once per process: the XML parser, and (ox_startup only) the
// administration library.  Errors are written into the buffer.  1 or 0.
AC_API int ox_startup(char* error, size_t size);
AC_API int ox_startup_without_tvxadmin(char* error, size_t size);
AC_API void ox_shutdown(void);

// Handles.  The setters return 1, or 0 with errno EINVAL for a value out of
// range (ENOMEM when memory ran out).
AC_API ox_server_t* ox_server_open(const char* host, int major, int minor);
AC_API int ox_server_close(ox_server_t* server);
AC_API int ox_server_set_server_type(ox_server_t* server, int type);
AC_API int ox_server_set_style(ox_server_t* server, int style);
AC_API int ox_server_get_style(ox_server_t* server);
AC_API int ox_server_set_debugstyle(ox_server_t* server, int style);
AC_API int ox_server_get_debugstyle(ox_server_t* server);
// options: 8 bytes stored as given (null: none).
AC_API int ox_server_set_transport_type(ox_server_t* server, int type, const void* options);
AC_API int ox_server_get_transport_type(ox_server_t* server);
AC_API int ox_server_set_transport(ox_server_t* server, int type, const void* options, int port);
AC_API int ox_server_set_port(ox_server_t* server, int port);
AC_API int ox_server_get_port(ox_server_t* server);
AC_API int ox_server_set_timeout(ox_server_t* server, int seconds);
AC_API int ox_server_get_timeout(ox_server_t* server);
AC_API int ox_server_set_admin_user(ox_server_t* server, const char* user, const char* password);
AC_API int ox_server_namespace(ox_server_t* server, const char* prefix);
// The raw reply kept by debug style 1 (null when none); valid until the
// next invoke or the close.
AC_API const char* ox_server_get_reply_copy(ox_server_t* server);

// One call.  The element stays the caller's.  Null only for a null
// argument (errno EINVAL).
AC_API ox_elem* ox_server_invoke_elem(ox_server_t* server, ox_elem* api);
// Builds an element named api with one string child per name/value pair
// (ended by a null name or value), invokes it and frees it.
AC_API ox_elem* ox_server_invoke(ox_server_t* server, const char* api, ...);

// Reads one HTTP response from the connection (status line, headers, the
// XML reply) and takes it apart, as an invoke over HTTP does once its
// request is sent.  Null only for a null connection.
AC_API ox_elem* ox_read_reply(struct http_socket_s* connection);

// Takes a parsed reply apart (consuming it): the single `results` child,
// the whole root when it holds more than one child, or failed results
// 13011 when there are none.
AC_API ox_elem* ox_qapi_get_result(ox_elem* reply);

// The reason text of an HTTP or ZSM status ("No content", ...); null for a
// status outside the table.  And the error number that goes with it.
AC_API const char* ox_status_text(int status, int timed_out);
AC_API int ox_status_errno(int status);
