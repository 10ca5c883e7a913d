// Common definitions of the core library: the export macro, the source
// location every allocation carries, and assertion failures.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// The library's public API is plain C linkage so that every function is
// exported under its own name and can be found by dlsym from plugins.
#define AC_API extern "C" __attribute__((visibility("default")))

// printf-style format checking for the logging family.
#define AC_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

// Source location passed to the pool functions: the file's own name, not
// its build path, so dumps and test-point matches are stable.
#define AC_FILE __FILE_NAME__
#define AC_HERE AC_FILE, __LINE__

// A violated precondition is a programming error, not an input error: name
// the failed expression and the place, then end the process.
AC_API __attribute__((noreturn)) void ac_assert_fail(const char* expr, const char* file, int line);
#define AC_ASSERT(expr) ((expr) ? (void)0 : ac_assert_fail(#expr, AC_FILE, __LINE__))

// Version of the core library: major, minor, build, revision.
AC_API const uint16_t* tarvex_core_lib_get_version(void);
AC_API const char* tarvex_core_lib_get_specialbuild(void);
