// The base log: one time-stamped line per message, appended to a
// size-rotated file in the log directory, echoed to a terminal, and reported
// to syslog(3) for the severe levels.
#include "runtime/syslog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syslog.h>  // the C library's; "syslog.h" here is our own
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

#include "base/pool.h"
#include "platform/regstore.h"
#include "platform/token.h"
#include "runtime/zthread.h"

namespace {

constexpr long kAppLogLimit = 3000000;
constexpr long kNamedLogLimit = 300000;
constexpr int kLogGenerations = 3;
constexpr size_t kLineBuffer = 512;

const char* const kLevelNames[8] = {"EMERG", "ALERT", " CRIT", "ERROR",
                                    " WARN", "NOTIC", " INFO", "DEBUG"};

// Settings are made at start-up and read without locks afterwards.
char* app_name = nullptr;  // heap copy, released by the global pool at exit
bool forced_directory_set = false;
std::string forced_directory;
int file_mode = 0600;
std::atomic<bool> echo_on{true};
bool thread_ids = false;

// Rotation renames files: two threads doing it at once would push a
// generation out twice, so the size check and the renames are serialised.
std::mutex rotation_lock;
// openlog/syslog/closelog share process-wide state in the C library.
std::mutex event_log_lock;

const char* application_name()
{
    return app_name ? app_name : "application";
}

unsigned current_thread_id()
{
    return static_cast<unsigned>(zthread_id());
}

std::string with_slash(std::string dir)
{
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir;
}

std::string log_directory()
{
    return forced_directory_set ? forced_directory : std::string(syslog_log_directory());
}

std::string log_path(std::string_view name, std::string_view extension)
{
    std::string path = log_directory();
    path.append(name).append(extension);
    return path;
}

// Local time as "%b %d %H:%M:%S" with English month names whatever the
// locale, so the report parser can read every line back.
void format_timestamp(char* out, size_t size)
{
    static const char* const months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    std::snprintf(out, size, "%s %02d %02d:%02d:%02d", months[local.tm_mon % 12], local.tm_mday,
                  local.tm_hour, local.tm_min, local.tm_sec);
}

// Formats into the caller's buffer when the text fits, else into a heap
// block that the caller frees (returned through *heap).  Null when the heap
// block could not be had.
char* format_text(char* buffer, size_t size, char** heap, const char* format, va_list args)
{
    *heap = nullptr;
    va_list copy;
    va_copy(copy, args);
    int needed = std::vsnprintf(buffer, size, format, copy);
    va_end(copy);
    if (needed < 0) {
        buffer[0] = '\0';
        return buffer;
    }
    if (static_cast<size_t>(needed) < size) return buffer;
    *heap = static_cast<char*>(pool_alloc(nullptr, static_cast<size_t>(needed) + 1, AC_HERE));
    if (!*heap) return nullptr;
    std::vsnprintf(*heap, static_cast<size_t>(needed) + 1, format, args);
    return *heap;
}

char* format_textf(char* buffer, size_t size, char** heap, const char* format, ...) AC_PRINTF(4, 5);
char* format_textf(char* buffer, size_t size, char** heap, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    char* result = format_text(buffer, size, heap, format, args);
    va_end(args);
    return result;
}

bool ends_with_newline(const char* text)
{
    size_t n = std::strlen(text);
    return n > 0 && text[n - 1] == '\n';
}

std::string generation_path(const std::string& dir, std::string_view name, int generation,
                            std::string_view extension)
{
    std::string path = dir;
    path.append(name).append("-").append(std::to_string(generation)).append(extension);
    return path;
}

// Before each write: a file at or over its limit becomes generation 0, the
// older generations move up one, and the oldest falls off.
void rotate_if_due(std::string_view name, long limit, int generations)
{
    const std::string dir = log_directory();
    const std::string current = dir + std::string(name) + ".log";
    std::lock_guard guard(rotation_lock);
    struct stat st {};
    if (stat(current.c_str(), &st) != 0 || st.st_size < limit) return;
    for (int k = generations - 1; k >= 1; --k) {
        const std::string older = generation_path(dir, name, k, ".log");
        unlink(older.c_str());
        rename(generation_path(dir, name, k - 1, ".log").c_str(), older.c_str());
    }
    const std::string newest = generation_path(dir, name, 0, ".log");
    unlink(newest.c_str());
    rename(current.c_str(), newest.c_str());
}

// One write call on a file opened for appending, so concurrent writers
// never interleave inside a line.  The log files are the agent's: a thread
// that reads files as another account opens, rotates and creates them as
// the agent, or its lines would be refused (or land in files that account
// then owns).
int append_to_log(std::string_view name, long limit, int generations, std::string_view text)
{
    AgentIdentityScope as_agent;
    rotate_if_due(name, limit, generations);
    const std::string path = log_path(name, ".log");
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, file_mode);
    if (fd < 0) return -1;
    ssize_t written = write(fd, text.data(), text.size());
    fchmod(fd, static_cast<mode_t>(file_mode));
    close(fd);
    return written < 0 ? -1 : static_cast<int>(written);
}

int write_app_line(const char* file, int level, const char* message)
{
    char stamp[64];
    format_timestamp(stamp, sizeof stamp);
    char prefix[40] = "";
    if (thread_ids) std::snprintf(prefix, sizeof prefix, "Thread 0x%x: ", current_thread_id());
    const char* newline = ends_with_newline(message) ? "" : "\n";

    std::string name = file ? std::string(file) : std::string(application_name());
    const long limit = file ? kNamedLogLimit : kAppLogLimit;

    char buffer[kLineBuffer];
    char* heap = nullptr;
    const char* line =
        format_textf(buffer, sizeof buffer, &heap, "%s [%s:%s]: %s%s%s", stamp, application_name(),
                     kLevelNames[level & 7], prefix, message, newline);
    // Without memory for a long line, the message still goes out on its own.
    int result = line ? append_to_log(name, limit, kLogGenerations, line)
                      : append_to_log(name, limit, kLogGenerations, message);
    pool_free(nullptr, heap);
    return result;
}

// The bare message goes to the level's stream while that stream is a
// terminal; once it is not (a service, a redirected run), echo stays off.
void echo_to_console(int level, const char* message)
{
    if (!echo_on) return;
    level &= 7;
    FILE* stream = (level == 5 || level == 6) ? stdout : stderr;
    if (!isatty(fileno(stream))) {
        echo_on = false;
        return;
    }
    std::fputs(message, stream);
    if (!ends_with_newline(message)) std::fputc('\n', stream);
    std::fflush(stream);
}

void report_to_system_log(int level, const char* message)
{
    std::string text(message);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::lock_guard guard(event_log_lock);
    openlog(application_name(), LOG_PID, LOG_DAEMON);
    syslog(LOG_DAEMON | (level & 7), "%s", text.c_str());
    closelog();
}

// The event source key under which the system log knows this application.
bool register_event_source(const char* name)
{
    std::string path = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
    path += name;
    reg_key_t* key = nullptr;
    if (reg_create_key(REG_HKEY_LOCAL_MACHINE, path.c_str(), &key) != REG_OK) return false;
    const std::string message_file = std::string(syslog_binary_directory()) + "messages.so";
    bool ok = reg_set_string(key, "EventMessageFile", message_file.c_str()) == REG_OK &&
              reg_set_dword(key, "TypesSupported", 7) == REG_OK;
    reg_close_key(key);
    return ok;
}

void set_application_name(const char* name)
{
    if (app_name && std::strcmp(app_name, name) == 0) return;
    char* copy = pstrdup(nullptr, name, AC_HERE);
    if (!copy) return;
    if (app_name) {
        char* old = app_name;
        app_name = copy;
        pool_free(nullptr, old);
    } else {
        app_name = copy;
        pool_add_cleanup(nullptr, pool_cleanup_string, &app_name);
    }
}

// Installation paths, worked out once.
struct install_paths {
    std::string top, log, bin;
};

std::string program_path()
{
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

std::string directory_part(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

std::string top_from_program(const std::string& program)
{
    for (const char* marker : {"/web/cgi-bin/", "/sbin/", "/bin/"}) {
        size_t at = program.rfind(marker);
        if (at != std::string::npos) return program.substr(0, at + 1);
    }
    return directory_part(program);
}

const install_paths& paths()
{
    static const install_paths found = [] {
        install_paths p;
        const char* dir = std::getenv("TARVEX_DIR");
        const char* script = std::getenv("SCRIPT_FILENAME");
        if (dir && *dir)
            p.top = with_slash(dir);
        else if (script && *script)
            p.top = directory_part(script);
        else
            p.top = top_from_program(program_path());
        p.log = p.top + "log/";
        p.bin = p.top + "bin/";
        return p;
    }();
    return found;
}

}  // namespace

int tvx_openlog(const char* name, int options)
{
    AC_ASSERT(name != nullptr);
    set_application_name(name);
    if (options & TVX_LOG_THREAD_IDS) thread_ids = true;
    return register_event_source(application_name()) ? 1 : 0;
}

void tvx_closelog(void) {}

int tvx_vapplog(const char* file, int level, const char* format, va_list args)
{
    char buffer[kLineBuffer];
    char* heap = nullptr;
    const char* message = format_text(buffer, sizeof buffer, &heap, format, args);
    if (!message) return -1;
    int result = write_app_line(file, level, message);
    pool_free(nullptr, heap);
    return result;
}

int tvx_applog(const char* file, int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int result = tvx_vapplog(file, level, format, args);
    va_end(args);
    return result;
}

int tvx_vlog(int level, const char* format, va_list args)
{
    char buffer[kLineBuffer];
    char* heap = nullptr;
    const char* message = format_text(buffer, sizeof buffer, &heap, format, args);
    if (!message) return -1;
    int result = write_app_line(nullptr, level, message);
    echo_to_console(level, message);
    pool_free(nullptr, heap);
    return result;
}

int tvx_log(int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int result = tvx_vlog(level, format, args);
    va_end(args);
    return result;
}

int tvx_dbglog(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int result = tvx_vapplog(nullptr, TVX_LOG_DEBUG, format, args);
    va_end(args);
    return result;
}

int tvx_vcustomlog(const char* name, long size_limit, int generations, const char* format,
                   va_list args)
{
    AC_ASSERT(name != nullptr);
    if (size_limit == 0) {
        size_limit = kNamedLogLimit;
        generations = kLogGenerations;
    }
    char buffer[kLineBuffer];
    char* heap = nullptr;
    const char* message = format_text(buffer, sizeof buffer, &heap, format, args);
    if (!message) return -1;
    int result = append_to_log(name, size_limit, generations, message);
    pool_free(nullptr, heap);
    return result;
}

int tvx_customlog(const char* name, long size_limit, int generations, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int result = tvx_vcustomlog(name, size_limit, generations, format, args);
    va_end(args);
    return result;
}

int tvx_vsyslog(int level, const char* format, va_list args)
{
    char buffer[kLineBuffer];
    char* heap = nullptr;
    const char* message = format_text(buffer, sizeof buffer, &heap, format, args);
    if (!message) return -1;
    int result = write_app_line(nullptr, level, message);
    if ((level & 7) != TVX_LOG_DEBUG) report_to_system_log(level, message);
    pool_free(nullptr, heap);
    return result;
}

int tvx_syslog(int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int result = tvx_vsyslog(level, format, args);
    va_end(args);
    return result;
}

void tvx_log_no_memory(const char* purpose)
{
    tvx_log(TVX_LOG_DEBUG, "Error: Unable to allocate memory for %s.", purpose);
}

void syslog_force_directory(const char* directory)
{
    forced_directory = with_slash(directory ? directory : "");
    forced_directory_set = true;
}

void syslog_set_file_permissions(int mode)
{
    file_mode = mode;
}

void syslog_echo_to_console(int on)
{
    echo_on = on != 0;
}

int syslog_echo_enabled(void)
{
    return echo_on ? 1 : 0;
}

const char* syslog_level_name(int level)
{
    return kLevelNames[level & 7];
}

int syslog_level_from_name(const char* name)
{
    if (!name) return TVX_LOG_DEBUG;
    for (int level = 0; level < 8; ++level)
        if (strcasecmp(name, kLevelNames[level]) == 0) return level;
    return TVX_LOG_DEBUG;
}

const char* syslog_directory(void)
{
    return forced_directory_set ? forced_directory.c_str() : syslog_log_directory();
}

const char* syslog_install_directory(void)
{
    return paths().top.c_str();
}

const char* syslog_log_directory(void)
{
    return paths().log.c_str();
}

const char* syslog_binary_directory(void)
{
    return paths().bin.c_str();
}
