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

// Checks the specification files now, as the reload thread does every 20
// seconds, and reloads them when one has changed, appeared or disappeared.
// Returns 1 when the specifications were reloaded.
AC_API int testpoint_reload_check(void);

// The number of specifications in force.
AC_API int testpoint_count(void);

// Every message the facility logs (load reports, line errors, verbose hits
// and timings) is also handed to sink, for tools and tests that watch the
// facility; null removes the sink.  The sink must not block.
typedef void (*testpoint_message_sink)(const char* message, void* context);
AC_API void testpoint_set_message_sink(testpoint_message_sink sink, void* context);
