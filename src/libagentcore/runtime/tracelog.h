// The trace log: detailed tracing filtered by verbosity and module, written
// to the rotated log named "trace".
#pragma once

#include "agentcore.h"

struct stab_s;

AC_API void tracelog_set_verbosity(int verbosity);
AC_API int tracelog_get_verbosity(void);
AC_API void tracelog_set_module_enabled(const char* module, int enabled);
AC_API void tracelog_clear_enabled_modules(void);
AC_API void tracelog_update_enabled_modules(struct stab_s* modules);
AC_API void tracelog_printf(const char* module, int level, const char* format, ...) AC_PRINTF(3, 4);
AC_API void tracelog_vprintf(const char* module, int level, const char* format, va_list args)
    AC_PRINTF(3, 0);
AC_API void tracelog_log(int level, const char* format, ...) AC_PRINTF(2, 3);
AC_API void tracelog_vlog(int level, const char* format, va_list args) AC_PRINTF(2, 0);
