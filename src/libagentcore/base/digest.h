// Message digests for password hashes, credential cache keys and upgrade
// checks, so that programs linked with the core need not call the crypto
// library themselves.
#pragma once

#include <cstddef>

#include "agentcore.h"

#define DIGEST_MD5_LENGTH 16
#define DIGEST_SHA256_LENGTH 32

// A digest over the pieces (pointer, length pairs) in order.  1 on
// success, 0 when the digest is not available.
typedef struct digest_piece_s {
    const void* dp_data;
    size_t dp_length;
} digest_piece_t;

AC_API int digest_md5(const digest_piece_t* pieces, size_t count,
                      unsigned char out[DIGEST_MD5_LENGTH]);
AC_API int digest_sha256(const digest_piece_t* pieces, size_t count,
                         unsigned char out[DIGEST_SHA256_LENGTH]);
// Lowercase hexadecimal MD5 of a text into out (33 bytes).  1 on success.
AC_API int digest_md5_hex(const char* text, char out[2 * DIGEST_MD5_LENGTH + 1]);
// Compares n bytes in time independent of their contents; 0 when equal.
AC_API int digest_compare(const void* a, const void* b, size_t n);
