// Helpers for API handlers: reporting a memory shortage in the results and
// naming the outcome held in errno.
#pragma once

#include "agentcore.h"
#include "xml/ox.h"

// API error numbers carried in the "errno" attribute of results.
enum {
    API_ERR_REQUEST = 13001,
    API_ERR_AUTH = 13002,
    API_ERR_PERMISSION = 13003,
    API_ERR_INPUTS = 13006,
    API_ERR_VERSION = 13010,
    API_ERR_REPLY = 13011,
    API_ERR_NOT_SUPPORTED = 13012,
    API_ERR_CONNECT = 13055,
    API_ERR_READ_HEADER = 13057,
    API_ERR_PATH_NOT_FOUND = 13113,
    API_ERR_INTERNAL = 13114,
    API_ERR_INVALID_INPUT = 13115,
    API_ERR_CLIENT_BUFFERS = 13922,
};

// Logs the shortage, sets errno to 13114 and marks the results failed with
// "Failed to allocate memory for <purpose>".  The purpose is at most 100
// characters.
AC_API void api_util_mem_alloc_error(ox_elem* results, const char* purpose);
// Short text for the number in errno: "Operation not supported",
// "Internal error", "Invalid input" or "Failed".
AC_API const char* api_util_reason_string(void);
