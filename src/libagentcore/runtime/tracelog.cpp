// The trace log: detailed tracing for developers and support, filtered by a
// numeric verbosity and by named modules, written to the rotated log "trace".
#include "runtime/tracelog.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "base/pool.h"
#include "base/stab.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"
#include "runtime/zthread.h"

namespace {

constexpr long kTraceLimit = 2000000;
constexpr int kTraceGenerations = 5;

std::atomic<int> verbosity{0};

// Module name -> boolean.  Until a module is first configured there is no
// table and module names do not filter; afterwards an absent module counts
// as disabled.
std::once_flag modules_once;
std::atomic<stab_t*> modules{nullptr};
std::mutex modules_lock;  // multi-step updates of the table

// Trace lines are serialised so rotation and appends never interleave.
std::mutex trace_lock;

stab_t* module_table()
{
    std::call_once(modules_once, [] { modules = stab_new(nullptr); });
    stab_t* table = modules.load();
    if (!table) msgs_log_no_memory("tracelog modules");
    return table;
}

std::vector<std::string> keys_of(stab_t* table)
{
    std::vector<std::string> keys;
    if (!table) return keys;
    stab_iter_t iter{};
    for (const char* key = stab_first(table, &iter); key; key = stab_next(table, &iter))
        keys.emplace_back(key);
    return keys;
}

bool module_enabled(const char* module)
{
    stab_t* table = modules.load();
    if (!module || !table) return true;
    return stab_getb_def(table, module, 0) != 0;
}

// A heap copy of the formatted text, or null (reported) when memory ran out.
char* format_on_heap(const char* purpose, const char* format, va_list args) AC_PRINTF(2, 0);
char* format_on_heap(const char* purpose, const char* format, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (needed < 0) needed = 0;
    char* text = static_cast<char*>(pool_alloc(nullptr, static_cast<size_t>(needed) + 1, AC_HERE));
    if (!text) {
        msgs_log_no_memory(purpose);
        return nullptr;
    }
    std::vsnprintf(text, static_cast<size_t>(needed) + 1, format, args);
    return text;
}

char* format_timestamp()
{
    char stamp[64];
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%b %d %H:%M:%S", &local);
    char* copy = pstrdup(nullptr, stamp, AC_HERE);
    if (!copy) msgs_log_no_memory("tracelog timestamp");
    return copy;
}

void write_trace_line(const char* message)
{
    char* stamp = format_timestamp();
    if (!stamp) return;
    size_t length = std::strlen(message);
    // One line per trace call, whether or not the message ends in a newline.
    const char* newline = (length > 0 && message[length - 1] == '\n') ? "" : "\n";
    {
        std::lock_guard guard(trace_lock);
        tvx_customlog("trace", kTraceLimit, kTraceGenerations, "%s [TID:0x%x] %s%s", stamp,
                      static_cast<unsigned>(zthread_id()), message, newline);
    }
    pool_free(nullptr, stamp);
}

}  // namespace

void tracelog_set_verbosity(int level)
{
    verbosity = level;
}

int tracelog_get_verbosity(void)
{
    return verbosity;
}

void tracelog_set_module_enabled(const char* module, int enabled)
{
    AC_ASSERT(module != nullptr);
    stab_t* table = module_table();
    if (!table) return;
    std::lock_guard guard(modules_lock);
    if (stab_addb(table, module, enabled ? 1 : 0) != 0) msgs_log_no_memory("tracelog modules");
}

void tracelog_clear_enabled_modules(void)
{
    stab_t* table = module_table();
    if (!table) return;
    std::lock_guard guard(modules_lock);
    for (const std::string& key : keys_of(table)) stab_addb(table, key.c_str(), 0);
}

void tracelog_update_enabled_modules(struct stab_s* wanted)
{
    stab_t* table = module_table();
    if (!table) return;
    std::lock_guard guard(modules_lock);
    for (const std::string& key : keys_of(table))
        if (!wanted || !stab_getb_def(wanted, key.c_str(), 0)) stab_addb(table, key.c_str(), 0);
    for (const std::string& key : keys_of(wanted))
        if (stab_addb(table, key.c_str(), 1) != 0) msgs_log_no_memory("tracelog modules");
}

void tracelog_vprintf(const char* module, int level, const char* format, va_list args)
{
    if (level > verbosity || !module_enabled(module)) return;
    char* message = format_on_heap("tracelog line", format, args);
    if (!message) return;
    write_trace_line(message);
    pool_free(nullptr, message);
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
