// The API server: turns an XML request document into calls of registered
// API handlers and their results elements into the reply document; and the
// API daemon, which serves an API server over the HTTP server under one
// method and path, behind HTTP Basic credentials.
//
// A request document is a root element "tarvex" (attribute "version")
// holding one element per API call, named after the API, with the call's
// inputs as children.  The reply holds one compact results element per
// call that ran.  The first call that cannot run (unknown API, permission
// refused, bad inputs) ends the document.
//
// Handler support: a result holder (qapid_result) and typed getters and
// adders that report bad inputs uniformly (13115 invalid, 13114 memory).
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "agentcore.h"
#include "http/http.h"
#include "http/httpd.h"
#include "xml/ox.h"

// Namespace written into the root of every reply; requests are not checked
// against it.
#define QAPI_XMLNS "urn:tarvex:host-agent:api"
// Size of the reason buffer handed to the permission callback.
#define QAPI_REASON_SIZE 256
// Longest text of an input or output check (longer text is cut).
#define QAPI_CHECK_TEXT_MAX 256
// What traces show in place of a secret input.
#define QAPI_SECRET_MASK "********"

// Element declaration flags.
#define QAPI_ELEM_OUTPUT 1       // output (clear: input)
#define QAPI_ELEM_OPTIONAL 2     // optional (clear: required)
#define QAPI_ELEM_NONEMPTY 4     // an empty value is invalid
#define QAPI_ELEM_INTEGER 8      // integer value; an empty value is invalid
#define QAPI_ELEM_BOOLEAN 16     // boolean value; an empty value is invalid
#define QAPI_ELEM_CHECK_FORM 32  // check the integer or boolean form of the value
// A secret input (a password, a credential): request traces show
// QAPI_SECRET_MASK in place of its text and of everything below it.
#define QAPI_ELEM_SECRET 64

// One input or output of an API.  Tables end with a null name.  Types are
// "integer", "boolean", "string", another type name (whose sub-elements
// are not checked), or a type name followed by "[]" for a list.
typedef struct qapi_elem_decl_s {
    const char* ed_name;
    const char* ed_type;
    unsigned ed_flags;
    unsigned ed_reserved;  // 0
} qapi_elem_decl_t;

typedef struct qapi_server_s qapi_server_t;
typedef struct ox_apicontext_s ox_apicontext;
typedef ox_apicontext ox_apicontext_t;

// Runs one API: reads the input element, fills the results element (passed
// on entry) with outputs or marks it failed.
typedef void (*qapi_handler_fn)(ox_apicontext* context, ox_elem* input, ox_elem* results);

// An API as its registering code lays it out.  Tables of them end with a
// record whose API name is null.  The server only points to a registered
// record, which must stay valid while it is registered.
typedef struct qapi_spec_s {
    const char* qs_service;  // must equal the server's service name
    const char* qs_name;     // the request element name, e.g. "system-get-info"
    qapi_handler_fn qs_handler;
    const char* qs_class;  // privilege class; not consulted here
    int qs_reserved1;      // not consulted here
    int qs_reserved2;
    int qs_reserved3;
    const qapi_elem_decl_t* qs_decls;  // required; ends with a null name
} qapi_spec_t;

// One request document's context, handed to every handler.
struct ox_apicontext_s {
    qapi_server_t* ac_server;
    const qapi_spec_t* ac_spec;  // the API being run
    char* ac_user;               // owned: the authenticated caller
    char* ac_reply;              // reply under construction (untracked heap block)
    size_t ac_reply_length;
    size_t ac_reply_size;
    void* ac_handler_context;    // from the running API's registration
    const char* ac_remote_addr;  // not owned
    char* ac_app_name;           // owned copy of the root's "app-name", or null
    char* ac_api_intent;         // owned copy of the root's "api-intent", or null
};

// Called before each API runs: 0 allows it, anything else refuses it with
// that error number; the callback may write a reason (at most
// QAPI_REASON_SIZE bytes with its terminator) into the buffer.
typedef int (*qapi_permission_fn)(const char* api_name, const char* user_name, void* server_context,
                                  char* reason);

// Decides, for traces of request bodies, whether an element below an API
// element is secret beyond what the declarations mark (an option value
// whose option is a password, say): nonzero hides its text and everything
// below it.  parent is the element's parent.
typedef int (*qapi_secret_fn)(const char* api_name, ox_elem* parent, ox_elem* element,
                              void* context);

// ---- API server --------------------------------------------------------------

// Service name, DTD address and callback are required.  Null with errno
// ENOMEM when memory or the mutex cannot be had.
AC_API qapi_server_t* qapi_server_new(const char* service_name, const char* dtd_uri,
                                      qapi_permission_fn permission, void* server_context,
                                      int major, int minor);
// Frees the table (not the API records), the texts and the mutex.  0.
AC_API int qapi_server_free(qapi_server_t* server);
// 0, or -1 with errno ENOMEM.
AC_API int qapi_set_dtd_uri(qapi_server_t* server, const char* dtd_uri);
// Extra secret elements for request traces (see qapi_secret_fn); null
// function: only the declarations decide.
AC_API void qapi_set_secret_func(qapi_server_t* server, qapi_secret_fn function, void* context);

// 1 on success, 0 when memory failed.  A second registration of a name
// replaces the first.
AC_API int qapi_add_handler(qapi_server_t* server, const qapi_spec_t* spec, void* handler_context);
// 1 when it was registered, else 0.
AC_API int qapi_remove_handler(qapi_server_t* server, const char* api_name);
// Walk the table up to the record with a null API name; a failure does not
// stop the walk.  1 only if every step succeeded.
AC_API int qapi_add_handler_array(qapi_server_t* server, const qapi_spec_t* specs,
                                  void* handler_context);
AC_API int qapi_remove_handler_array(qapi_server_t* server, const qapi_spec_t* specs);

// Runs a request document for the user and returns the reply text (an
// untracked heap block the caller frees with pool_free(NULL, ...)), or null
// when memory ran out.  remote_addr may be null.
AC_API char* qapi_execute(qapi_server_t* server, const char* user_name, const char* request,
                          const char* remote_addr);
// The same, tracing the request (secret inputs masked) to the trace log of
// module "httpd" at level 112, as the API daemon does.
AC_API char* qapi_execute_traced(qapi_server_t* server, const char* user_name, const char* request,
                                 const char* remote_addr);

// The input check of the running API (context->ac_spec) on its input
// element; 0 means results has been marked failed with the reason.
AC_API int qapi_check_inputs(ox_apicontext* context, ox_elem* input, ox_elem* results);
// The output check on a results element; 0 means it has been marked failed.
AC_API int qapi_check_outputs(ox_apicontext* context, ox_elem* results);

// The request text with the text of every secret input replaced by
// QAPI_SECRET_MASK, in compact form (new string, ox_free), for traces.
AC_API char* qapi_masked_request(qapi_server_t* server, ox_elem* root);

AC_API ox_apicontext* ox_apicontext_new(qapi_server_t* server, const char* user_name);
AC_API void ox_apicontext_free(ox_apicontext* context);

// ---- API daemon --------------------------------------------------------------

typedef struct qapid_s qapid_t;

// What the authentication callback is given.
typedef struct qapid_credentials_s {
    const char* qc_user;
    const char* qc_password;
    const struct sockaddr_storage* qc_local;  // local address of the connection
    const http_addr_t* qc_peer;               // the peer
    // Out: a replacement user name, a new string from the null pool
    // (PSTRDUP(NULL, ...)) that the daemon frees; left null otherwise.
    char* qc_new_user;
} qapid_credentials_t;

// Nonzero admits the caller.  It runs before the request body is read, so
// body is always null (it stays in the signature for existing callbacks).
typedef int (*qapid_auth_fn)(qapid_credentials_t* credentials, void* context, const char* body);

// Creates its own HTTP server (parallelism 2) and serves the API server on
// (method, path) there.  realm and auth may be null.  Null on failure.
AC_API qapid_t* qapid_new(qapi_server_t* server, int method, const char* path, const char* realm,
                          qapid_auth_fn auth, void* auth_context);
// Deletes the HTTP server (ending its connections) and the realm.
AC_API void qapid_delete(qapid_t* daemon);
AC_API httpd_t* qapid_get_httpd(qapid_t* daemon);
AC_API void qapid_set_server(qapid_t* daemon, qapi_server_t* server);
// The stored copy, or null (no realm, or no memory).
AC_API const char* qapid_set_auth_realm(qapid_t* daemon, const char* realm);
AC_API void qapid_set_auth_func(qapid_t* daemon, qapid_auth_fn auth, void* auth_context);

// ---- Handler support ---------------------------------------------------------

typedef struct qapid_result_s {
    int qr_errno;      // 0: no error
    char* qr_message;  // owned, or null
} qapid_result;
typedef qapid_result qapid_result_t;

AC_API void qapid_result_init(qapid_result* result);
AC_API void qapid_result_set(qapid_result* result, int error_number, const char* format, ...)
    AC_PRINTF(3, 4);
// Marks results failed with the number (13114 when 0) and the message
// ("Internal Error" when none).
AC_API void qapid_result_to_elem(qapid_result* result, ox_elem* results);
AC_API void qapid_result_cleanup(qapid_result* result);

// The getters and converters return the result's error number (0 on
// success) and leave the result untouched on success.  Strings come from
// the null pool (free with pool_free(NULL, ...)).  The _opt forms set
// *absent to 1 and leave the out value as it was when the child is missing;
// a string found replaces the out value without freeing it (free a default
// set with qapid_util_init_string first, or keep the default elsewhere).
AC_API int qapid_util_get_elem(ox_elem* input, const char* name, ox_elem** element, int optional,
                               qapid_result* result);
AC_API int qapid_util_get_string(ox_elem* input, const char* name, char** value,
                                 qapid_result* result);
AC_API int qapid_util_get_string_opt(ox_elem* input, const char* name, char** value, int* absent,
                                     qapid_result* result);
AC_API int qapid_util_get_integer(ox_elem* input, const char* name, int64_t* value,
                                  qapid_result* result);
AC_API int qapid_util_get_integer_opt(ox_elem* input, const char* name, int64_t* value, int* absent,
                                      qapid_result* result);
AC_API int qapid_util_get_boolean(ox_elem* input, const char* name, int* value,
                                  qapid_result* result);
AC_API int qapid_util_get_boolean_opt(ox_elem* input, const char* name, int* value, int* absent,
                                      qapid_result* result);
AC_API int qapid_util_get_ole_string(ox_elem* input, const char* name, char16_t** value,
                                     qapid_result* result);
AC_API int qapid_util_get_ole_string_opt(ox_elem* input, const char* name, char16_t** value,
                                         int* absent, qapid_result* result);

AC_API int qapid_util_string_to_string(const char* text, char** value, qapid_result* result);
AC_API int qapid_util_string_to_integer(const char* text, int64_t* value, qapid_result* result);
AC_API int qapid_util_string_to_boolean(const char* text, int* value, qapid_result* result);
AC_API int qapid_util_string_to_ole_string(const char* text, char16_t** value,
                                           qapid_result* result);

AC_API int qapid_util_init_string(char** value, const char* def, qapid_result* result);
AC_API int qapid_util_init_integer(int64_t* value, int64_t def, qapid_result* result);
AC_API int qapid_util_init_boolean(int* value, int def, qapid_result* result);
AC_API int qapid_util_init_ole_string(char16_t** value, const char* def, qapid_result* result);

// The adders return the result's error number; the caller's text is never
// freed here.
AC_API int qapid_util_add_string(ox_elem* output, const char* name, const char* text,
                                 qapid_result* result);
AC_API int qapid_util_add_integer(ox_elem* output, const char* name, int64_t value,
                                  qapid_result* result);
AC_API int qapid_util_add_boolean(ox_elem* output, const char* name, int flag,
                                  qapid_result* result);
AC_API int qapid_util_add_ole_string(ox_elem* output, const char* name, const char16_t* text,
                                     qapid_result* result);

// Wide (UTF-16) copies of a UTF-8 or wide text for callers that want wide
// strings; null on bad input or no memory.  Free with qapi_ole_free.
AC_API char16_t* qapi_ole_a2w(const char* text);
AC_API char16_t* qapi_ole_w2w(const char16_t* text);
AC_API void qapi_ole_free(char16_t* text);
