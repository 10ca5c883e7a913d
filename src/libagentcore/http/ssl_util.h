// One-time set-up of the TLS library for the whole process: error strings,
// library initialisation and seeding of its random generator.  Every
// certificate and TLS operation of the core library calls it first.
#pragma once

#include "agentcore.h"

// Runs the set-up once per process, whatever the number of threads calling
// it at the same time; later calls return the first call's result.
// Returns 1 when the TLS library is ready, 0 when the set-up failed (logged).
AC_API int ssl_util_init(void);
