// Internals shared by the API server's source files.
#pragma once

#include <cstddef>

#include "api/qapid.h"
#include "base/hash.h"
#include "runtime/zthread.h"

struct qapi_server_s {
    zthread_mutex_s* qs_lock;  // guards the table and the DTD address
    qapi_permission_fn qs_permission;
    hash_t* qs_table;  // API name -> qapi_registration
    char* qs_service;
    char* qs_dtd_uri;
    int qs_major;
    int qs_minor;
    void* qs_context;
    int qs_validation;  // only ever goes from 0 to 1; read and written atomically
    qapi_secret_fn qs_secret;
    void* qs_secret_context;
};

// Looks an API up under the server's lock: found only when the name and
// the service match.
bool qapi_lookup(qapi_server_t* server, const char* name, const qapi_spec_t** spec,
                 void** handler_context);

// The declaration of the named child for a direction, or null.  output
// < 0 matches either direction.
const qapi_elem_decl_t* qapi_find_decl(const qapi_spec_t* spec, const char* name, int output);

// Appends text to the reply under construction; false when memory ran out.
bool qapi_reply_append(ox_apicontext* context, const char* text, size_t length);
