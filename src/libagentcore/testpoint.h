// Test points: named hooks through which a value passes on its way to the
// caller.  Undefined points return the value unchanged; specification files
// can replace values (fail allocations), log hits or time intervals.
#pragma once

#include "agentcore.h"

AC_API int testpoint_hitn(int value, const char* module_fmt, const char* point, const char* file,
                          int line, ...);
AC_API int64_t testpoint_hitl(int64_t value, const char* module_fmt, const char* point,
                              const char* file, int line, ...);
AC_API double testpoint_hitd(double value, const char* module_fmt, const char* point,
                             const char* file, int line, ...);
AC_API void* testpoint_hitp(void* value, const char* module_fmt, const char* point,
                            const char* file, int line, ...);
AC_API const char* testpoint_hits(const char* value, const char* module_fmt, const char* point,
                                  const char* file, int line, ...);
AC_API char* testpoint_hitsc(const char* value, const char* module_fmt, const char* point,
                             const char* file, int line, ...);

AC_API void testpoint_start(const char* program_name, int reload);
AC_API void testpoint_stop(void);
