// The base log: time-stamped lines in size-rotated log files, echoed to a
// terminal, and reported to syslog(3) for the severe levels.
#pragma once

#include "agentcore.h"

// Levels are the syslog priorities; only the low three bits are used.
enum {
    TVX_LOG_EMERG = 0,
    TVX_LOG_ALERT = 1,
    TVX_LOG_CRIT = 2,
    TVX_LOG_ERR = 3,
    TVX_LOG_WARNING = 4,
    TVX_LOG_NOTICE = 5,
    TVX_LOG_INFO = 6,
    TVX_LOG_DEBUG = 7,
};

// tvx_openlog option: prefix every line with the calling thread's id.
#define TVX_LOG_THREAD_IDS 0x40000000

struct array_s;

AC_API int tvx_openlog(const char* name, int options);
AC_API void tvx_closelog(void);
AC_API int tvx_log(int level, const char* format, ...) AC_PRINTF(2, 3);
AC_API int tvx_vlog(int level, const char* format, va_list args) AC_PRINTF(2, 0);
AC_API int tvx_dbglog(const char* format, ...) AC_PRINTF(1, 2);
AC_API int tvx_applog(const char* file, int level, const char* format, ...) AC_PRINTF(3, 4);
AC_API int tvx_vapplog(const char* file, int level, const char* format, va_list args)
    AC_PRINTF(3, 0);
AC_API int tvx_customlog(const char* name, long size_limit, int generations, const char* format,
                         ...) AC_PRINTF(4, 5);
AC_API int tvx_vcustomlog(const char* name, long size_limit, int generations, const char* format,
                          va_list args) AC_PRINTF(4, 0);
AC_API int tvx_syslog(int level, const char* format, ...) AC_PRINTF(2, 3);
AC_API int tvx_vsyslog(int level, const char* format, va_list args) AC_PRINTF(2, 0);
AC_API void tvx_log_no_memory(const char* purpose);

AC_API void syslog_force_directory(const char* directory);
AC_API void syslog_set_file_permissions(int mode);
AC_API void syslog_echo_to_console(int on);
// Whether console echo is still on (it switches itself off for good once the
// level's stream is found not to be a terminal).
AC_API int syslog_echo_enabled(void);
AC_API const char* syslog_level_name(int level);
AC_API int syslog_level_from_name(const char* name);
// The directory log files go to now: the forced one when set, else the
// standard log directory.
AC_API const char* syslog_directory(void);
// Array of string tables, one per log line at or below highest_level.
AC_API struct array_s* syslog_report(const char* log_name, int highest_level);

// Installation paths: the top directory ("TARVEX_DIR", else the directory of
// "SCRIPT_FILENAME", else the program path cut before /bin/, /sbin/ or
// /web/cgi-bin/), and the log and binary directories derived from it.  The
// returned strings end in "/" and live for the whole process.
AC_API const char* syslog_install_directory(void);
AC_API const char* syslog_log_directory(void);
AC_API const char* syslog_binary_directory(void);
