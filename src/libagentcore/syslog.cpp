// Base log (being filled in).
#include "syslog.h"

#include <cstdio>

// Nothing is opened: the name and options are not used and 0 is returned, so callers always see
// success.
int tvx_openlog(const char*, int)
{
    return 0;
}
void tvx_closelog(void) {}
// Every application message, whatever its file name or level, is written to standard error; the
// result is the vfprintf count of characters written, or a negative number on an output error.
int tvx_vapplog(const char*, int, const char* format, va_list args)
{
    return std::vfprintf(stderr, format, args);
}
// Passes a null file name to tvx_vapplog, so level-based and application logging share one output.
int tvx_vlog(int level, const char* format, va_list args)
{
    return tvx_vapplog(nullptr, level, format, args);
}
int tvx_log(int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int r = tvx_vlog(level, format, args);
    va_end(args);
    return r;
}
// The same as tvx_log with the level fixed at 7.
int tvx_dbglog(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int r = tvx_vlog(7, format, args);
    va_end(args);
    return r;
}
int tvx_applog(const char* file, int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int r = tvx_vapplog(file, level, format, args);
    va_end(args);
    return r;
}
// The name, size limit and generation count are not used here; the message goes to standard error
// like every other log in this file.
int tvx_vcustomlog(const char*, long, int, const char* format, va_list args)
{
    return std::vfprintf(stderr, format, args);
}
int tvx_customlog(const char* name, long size_limit, int generations, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int r = tvx_vcustomlog(name, size_limit, generations, format, args);
    va_end(args);
    return r;
}
int tvx_vsyslog(int level, const char* format, va_list args)
{
    return tvx_vlog(level, format, args);
}
int tvx_syslog(int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int r = tvx_vsyslog(level, format, args);
    va_end(args);
    return r;
}
// Goes through tvx_log at level 7; the purpose is formatted with %s, so it must be a valid string.
void tvx_log_no_memory(const char* purpose)
{
    tvx_log(7, "Error: Unable to allocate memory for %s.", purpose);
}
void syslog_force_directory(const char*) {}
void syslog_set_file_permissions(int) {}
void syslog_echo_to_console(int) {}
// Every level gives the same name, and every name gives level 7 below.
const char* syslog_level_name(int)
{
    return "DEBUG";
}
int syslog_level_from_name(const char*)
{
    return 7;
}
// Always null, so callers must handle having no report.
struct array_s* syslog_report(const char*, int)
{
    return nullptr;
}
// Relative to the working directory and ending in a slash, so a file name can be appended
// directly.
const char* syslog_install_directory(void)
{
    return "./";
}
const char* syslog_log_directory(void)
{
    return "./log/";
}
const char* syslog_binary_directory(void)
{
    return "./bin/";
}
