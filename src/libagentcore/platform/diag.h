// The diagnostic report of the running process: its environment (secrets
// masked), the processes of the system, its own identity (accounts, groups,
// capabilities) and its working directory.  The administration page
// "/admin/diag" prints it; the sources are the Linux ones of
// docs/platform.md.
//
// The process list reads $TARVEX_PROC_ROOT in place of /proc when it is set
// (tests lay out fake process trees there).
#pragma once

#include "agentcore.h"

// Receives the report piece by piece, printf style.
typedef void (*diag_output_fn)(void* context, const char* format, ...) AC_PRINTF(2, 3);

// What the report prints in place of a secret.
#define DIAG_SECRET_MASK "********"

// Prints the whole report through output.  1 on success; 0 when a system
// call failed, after logging "Error: <call>() <errno>" at debug level (the
// report then ends where it failed).
AC_API int diag_print(diag_output_fn output, void* context);

// One environment entry ("NAME=value") as the report shows it: the value of
// a variable whose name holds PASS, SECRET, TOKEN, KEY, CREDENTIAL, AUTH or
// COOKIE (any case) is masked whole; elsewhere the password of every
// "scheme://user:password@" is masked.  A new untracked string
// (pool_default_free), or null when memory ran out.
AC_API char* diag_mask_environment_entry(const char* entry);
