// Trace log (being filled in).
#include "tracelog.h"

#include "syslog.h"

namespace {
// Threshold that trace messages are compared against; at the starting value of 0, only messages of
// level 0 or below are written.
int verbosity_level = 0;
}
void tracelog_set_verbosity(int verbosity)
{
    verbosity_level = verbosity;
}
int tracelog_get_verbosity(void)
{
    return verbosity_level;
}
// These do nothing, so the module argument never affects which trace messages are written.
void tracelog_set_module_enabled(const char*, int) {}
void tracelog_clear_enabled_modules(void) {}
void tracelog_update_enabled_modules(struct stab_s*) {}
void tracelog_vprintf(const char*, int level, const char* format, va_list args)
{
    // A message passes only when its level is at most the verbosity; with verbosity 2, levels 0 to
    // 2 are written and 3 is dropped. The module is not used, and the fixed name, size limit and
    // generation count go to tvx_vcustomlog.
    if (level <= verbosity_level) tvx_vcustomlog("trace", 2000000, 5, format, args);
}
void tracelog_printf(const char* module, int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    tracelog_vprintf(module, level, format, args);
    va_end(args);
}
void tracelog_vlog(int level, const char* format, va_list args)
{
    tracelog_vprintf(nullptr, level, format, args);
}
void tracelog_log(int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    tracelog_vprintf(nullptr, level, format, args);
    va_end(args);
}
