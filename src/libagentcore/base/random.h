// The process-wide random generator: ISAAC with a 256-word state, seeded
// once on first use and stirred with whatever entropy callers add.  Every
// part of the agent draws from it: password salts, the default System-ID,
// the web pages' link maze, TLS seed material and walk identifiers.
// All functions are safe to call from any thread.
#pragma once

#include "agentcore.h"

// Stirs length bytes into the generator's state; the next draw starts a
// fresh batch that has absorbed them.
AC_API void tarvex_rand_add(const void* buffer, size_t length);
// Fills buffer with the next length output bytes.
AC_API void tarvex_rand_bytes(void* buffer, size_t length);
// Four output bytes as a little-endian value.
AC_API uint32_t tarvex_rand_getu(void);
// Eight output bytes as a little-endian value (the first four are the low word).
AC_API uint64_t tarvex_rand_getlu(void);
// A double in [0, 1) from eight output bytes (see tarvex_rand_bits_to_double).
AC_API double tarvex_rand_getd(void);
// Adds 16 bytes from the kernel's random source; nonzero on success.
AC_API int entropy_gather(void);

// For tests only: replaces the state with the ISAAC initialisation of the
// given seed (up to 1,024 bytes, the rest zero; null for all zero), so that
// the generator's output can be checked against known vectors.  Never call
// it in the agent: it discards all entropy gathered so far.
AC_API void tarvex_rand_reseed_for_testing(const void* seed, size_t length);

// Eight output bytes (as a little-endian value) to a double in [0, 1): the
// top bit is cleared and the value divided by 2^63.  The few values just
// below 2^63 would round up to 1.0 in a double; they give the largest double
// below 1.0 instead, so the result is always a valid fraction.
inline double tarvex_rand_bits_to_double(uint64_t bits)
{
    const uint64_t value = bits & ~(uint64_t{1} << 63);
    const double fraction = static_cast<double>(value) / 9223372036854775808.0;
    return fraction < 1.0 ? fraction : 0x1.fffffffffffffp-1;
}
