// Message layer (being filled in).
#include "msgs.h"

#include <cerrno>
#include <cstdio>

#include "syslog.h"

// Formats into a 1000-byte stack buffer, so a longer message is cut to 999 characters before it
// reaches tvx_log; handing the result over as the argument of "%s" keeps any percent sign inside
// the formatted text from being read as a directive a second time.
void msgs_vlog(int level, const char* format, va_list args)
{
    char text[1000];
    std::vsnprintf(text, sizeof text, format, args);
    tvx_log(level, "%s", text);
}

void msgs_log(int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    msgs_vlog(level, format, args);
    va_end(args);
}

// Formats and logs through msgs_vlog, the same path the plain variants take.
void msgs_vlog_errno(int level, const char* format, va_list args)
{
    msgs_vlog(level, format, args);
}
void msgs_log_errno(int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    msgs_vlog(level, format, args);
    va_end(args);
}
void msgs_vlog_last_error(int level, const char* format, va_list args)
{
    msgs_vlog(level, format, args);
}
void msgs_log_last_error(int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    msgs_vlog(level, format, args);
    va_end(args);
}
void msgs_log_no_memory(const char* name)
{
    msgs_log(2, "Error: Unable to allocate memory for %s.", name);
}
void msgs_flush(int) {}
// Always returns null here, so a caller has to handle a null string.
char* msgs_errno_string(void)
{
    return nullptr;
}
char* msgs_last_error_string(void)
{
    return nullptr;
}
char* msgs_error_string(unsigned)
{
    return nullptr;
}
