// DNS service (SRV) look-ups through the system resolver, on a resolver
// state of the calling thread (never the process-wide one), each query
// bounded to one try of 2 seconds per name server.  Answers are remote
// input: malformed or truncated messages, other types or classes, short
// record data and targets that are not plain host names make no record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agentcore.h"

typedef struct dns_srv_record_s {
    char ds_target[256];  // host name, no trailing dot
    uint16_t ds_port;
    uint16_t ds_weight;
    uint16_t ds_priority;
} dns_srv_record_t;

// Looks up name (IN, SRV) and takes the first usable SRV record of the
// answer.  1 found; 0 the answer held none; -1 the query failed, with the
// resolver's error code (h_errno style) in *error.
AC_API int dns_srv_first(const char* name, dns_srv_record_t* record, int* error);

// Takes the first usable SRV record of an answer message of length bytes.
// 1 found, 0 none.  Exposed for tests and fuzzing.
AC_API int dns_srv_parse(const unsigned char* answer, size_t length, dns_srv_record_t* record);

// True for a plain host name: letters, digits, "-", "_" and ".", not empty.
AC_API int dns_srv_plain_host_name(const char* name);
