// The message layer most code logs through: formats, appends error texts,
// and suppresses floods of identical warnings by counting their repeats.
#pragma once

#include "agentcore.h"

AC_API void msgs_log(int level, const char* format, ...) AC_PRINTF(2, 3);
AC_API void msgs_vlog(int level, const char* format, va_list args) AC_PRINTF(2, 0);
AC_API void msgs_log_errno(int level, const char* format, ...) AC_PRINTF(2, 3);
AC_API void msgs_vlog_errno(int level, const char* format, va_list args) AC_PRINTF(2, 0);
AC_API void msgs_log_last_error(int level, const char* format, ...) AC_PRINTF(2, 3);
AC_API void msgs_vlog_last_error(int level, const char* format, va_list args) AC_PRINTF(2, 0);
AC_API void msgs_log_no_memory(const char* name);
AC_API void msgs_flush(int release);

// New heap strings (free with pool_default_free); null when there is none.
AC_API char* msgs_errno_string(void);
AC_API char* msgs_last_error_string(void);
AC_API char* msgs_error_string(unsigned code);
