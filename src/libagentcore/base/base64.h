// Base64 with the standard alphabet and "=" padding, as used by HTTP Basic
// credentials, password hashes and upgrade checks.
#pragma once

#include "agentcore.h"

// Size of the buffer base64_encode_binary needs for n bytes, terminator
// included: 4 * ceil(n / 3) + 1.
AC_API size_t base64_encode_len(size_t n);
// Writes the terminated encoding of n bytes into buffer (base64_encode_len(n)
// bytes); returns the length of the encoding.
AC_API size_t base64_encode_binary(char* buffer, const void* bytes, size_t n);
// New string: the encoding of a terminated string; null when memory runs out.
AC_API char* base64_encode(const char* string);
// Upper bound of the decoded size of text, plus one for a terminator.
AC_API size_t base64_decode_len(const char* text);
// Decodes text up to its first character outside the alphabet (padding
// included) into buffer (base64_decode_len(text) bytes); returns the number of
// bytes written.  The buffer is terminated after them.
AC_API size_t base64_decode_binary(void* buffer, const char* text);
// New string: the decoded, terminated bytes of text; null when memory runs out.
AC_API char* base64_decode(const char* text);
