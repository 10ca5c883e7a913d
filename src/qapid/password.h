// Password hashes of the built-in users.  A stored hash is the Base64 text
// (28 characters) of a 4-byte salt followed by the 16-byte MD5 digest of
// salt, password and salt; the salt is a 32-bit random value in
// little-endian byte order.  The form is kept so that hashes already in
// existing stores keep verifying.
#pragma once

#include <cstddef>

// Length of the stored text.
inline constexpr size_t kPasswordHashLength = 28;

// A new stored hash of password with a fresh salt (untracked heap string,
// free with pool_default_free), or null when memory ran out (logged as
// "password key").
char* password_hash_new(const char* password);

// True when stored is a well-formed hash of password.
bool password_verify(const char* stored, const char* password);
