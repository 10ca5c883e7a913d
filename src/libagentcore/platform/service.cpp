// The service manager: service entries in the store, their recorded state,
// and starting and stopping their programs.
#include "platform/service.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/pool.h"
#include "platform/regstore.h"
#include "platform/service_systemd.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"

extern char** environ;

namespace {

struct KeyCloser {
    void operator()(reg_key_t* key) const { reg_close_key(key); }
};
using Key = std::unique_ptr<reg_key_t, KeyCloser>;

bool valid_name(const char* name)
{
    return name && *name && !std::strchr(name, '\\') && !std::strchr(name, '/');
}

std::string service_key(const char* name)
{
    return std::string(SERVICE_TABLE_KEY) + "\\" + name;
}

int open_service(const char* name, bool writable, Key* key)
{
    if (!valid_name(name)) return REG_ERR_INVALID_PARAMETER;
    reg_key_t* k = nullptr;
    std::string path = service_key(name);
    int rc = writable ? reg_open_key_writable(REG_HKEY_LOCAL_MACHINE, path.c_str(), &k)
                      : reg_open_key(REG_HKEY_LOCAL_MACHINE, path.c_str(), &k);
    key->reset(k);
    return rc;
}

uint32_t dword_or(const reg_key_t* key, const char* name, uint32_t fallback)
{
    uint32_t v = 0;
    return reg_query_dword(key, name, &v) == REG_OK ? v : fallback;
}

// The fields of /proc/<pid>/stat after the command name: state first, the
// start time (field 22 of the line) at index 19.
std::optional<std::vector<std::string>> proc_stat_fields(uint32_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    size_t close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(line.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;) fields.push_back(f);
    if (fields.size() < 20) return std::nullopt;
    return fields;
}

std::string process_start_time(uint32_t pid)
{
    auto fields = proc_stat_fields(pid);
    return fields ? (*fields)[19] : std::string();
}

// A recorded process counts only while it is alive and, when its start time
// was recorded, is the same process and not a later one with the same id.
bool recorded_process_alive(const reg_key_t* key, uint32_t pid)
{
    if (!service_process_alive(pid)) return false;
    char* recorded = nullptr;
    if (reg_query_string(key, "ProcessStartTime", nullptr, &recorded) != REG_OK) return true;
    bool same = !*recorded || process_start_time(pid) == recorded;
    pool_default_free(recorded);
    return same;
}

int record_process(reg_key_t* key, uint32_t pid)
{
    int rc = reg_set_dword(key, "ProcessId", pid);
    if (rc == REG_OK)
        rc = reg_set_string(key, "ProcessStartTime", pid ? process_start_time(pid).c_str() : "");
    return rc;
}

// The environment of a started service: ours, with TARVEX_SERVICE=1.
std::vector<std::string> service_environment()
{
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, "TARVEX_SERVICE=", 15) != 0) env.emplace_back(*e);
    env.emplace_back("TARVEX_SERVICE=1");
    return env;
}

struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup()
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Detached: its own session, standard streams on /dev/null (a caller's pipe
// must not stay open for the service's lifetime), default signal handling.
int spawn_detached(const char* program, pid_t* pid)
{
    SpawnSetup s;
    for (int fd = 0; fd <= 2; ++fd)
        posix_spawn_file_actions_addopen(&s.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                         0);
    posix_spawn_file_actions_addchdir_np(&s.actions, "/");
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&s.attr, &none);
    posix_spawnattr_setsigdefault(&s.attr, &defaults);
    posix_spawnattr_setflags(&s.attr,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> env = service_environment();
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = program;
    char* argv[] = {arg0.data(), nullptr};
    int err = posix_spawn(pid, program, &s.actions, &s.attr, argv, envp.data());
    errno = err;
    return err == 0 ? REG_OK : REG_ERR_IO;
}

}  // namespace

int service_process_alive(uint32_t pid)
{
    if (pid == 0 || pid > INT32_MAX) return 0;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return 0;
    auto fields = proc_stat_fields(pid);
    if (!fields) return 1;  // no /proc: existence is all we know
    const std::string& state = (*fields)[0];
    return state != "Z" && state != "X" && state != "x";
}

int service_installed(const char* name)
{
    Key key;
    return open_service(name, false, &key);
}

int service_install(const char* name, const char* image_path, const char* depends,
                    size_t depends_size)
{
    if (!valid_name(name) || !image_path || !*image_path) return REG_ERR_INVALID_PARAMETER;
    reg_key_t* k = nullptr;
    int rc = reg_create_key(REG_HKEY_LOCAL_MACHINE, service_key(name).c_str(), &k);
    Key key(k);
    if (rc != REG_OK) return rc;
    static const char none[2] = {'\0', '\0'};
    if (!depends || depends_size == 0) {
        depends = none;
        depends_size = 1;
    }
    rc = reg_set_string(key.get(), "ImagePath", image_path);
    if (rc == REG_OK)
        rc = reg_set_multi_string(key.get(), "DependOnService", depends, depends_size);
    return rc;
}

int service_uninstall(const char* name)
{
    if (!valid_name(name)) return REG_ERR_INVALID_PARAMETER;
    return reg_delete_key(REG_HKEY_LOCAL_MACHINE, service_key(name).c_str());
}

int service_query_image_path(const char* name, pool_t* pool, char** image_path)
{
    Key key;
    int rc = open_service(name, false, &key);
    return rc != REG_OK ? rc : reg_query_string(key.get(), "ImagePath", pool, image_path);
}

int service_query_dependencies(const char* name, pool_t* pool, char** depends, size_t* size)
{
    AC_ASSERT(depends != nullptr && size != nullptr);
    Key key;
    int rc = open_service(name, false, &key);
    if (rc != REG_OK) return rc;
    size_t stored = 0;
    rc = reg_query_multi_string(key.get(), "DependOnService", pool, depends, &stored);
    if (rc == REG_ERR_NOT_FOUND) {
        *depends = static_cast<char*>(PZALLOC(pool, 3));
        if (!*depends) {
            msgs_log_no_memory("service dependencies");
            return REG_ERR_NO_MEMORY;
        }
        rc = REG_OK;
    }
    if (rc != REG_OK) return rc;
    // Measure through the double NUL (the buffer ends in two extra NULs).
    const char* p = *depends;
    while (*p) p += std::strlen(p) + 1;
    *size = p == *depends ? 1 : static_cast<size_t>(p - *depends) + 1;
    return REG_OK;
}

int service_set_dependencies(const char* name, const char* depends, size_t size)
{
    Key key;
    int rc = open_service(name, true, &key);
    return rc != REG_OK ? rc : reg_set_multi_string(key.get(), "DependOnService", depends, size);
}

int service_query_status(const char* name, service_status_t* status)
{
    AC_ASSERT(status != nullptr);
    Key key;
    int rc = open_service(name, false, &key);
    if (rc != REG_OK) return rc;
    uint32_t state = dword_or(key.get(), "State", SERVICE_STOPPED);
    uint32_t pid = dword_or(key.get(), "ProcessId", 0);
    if (!recorded_process_alive(key.get(), pid)) {
        state = SERVICE_STOPPED;
        pid = 0;
    }
    status->ss_state = state;
    status->ss_process_id = state == SERVICE_STOPPED ? 0 : pid;
    status->ss_exit_code = dword_or(key.get(), "ExitCode", 0);
    return REG_OK;
}

int service_set_status(const char* name, uint32_t state, uint32_t process_id, uint32_t exit_code)
{
    Key key;
    int rc = open_service(name, true, &key);
    if (rc == REG_OK) rc = reg_set_dword(key.get(), "ExitCode", exit_code);
    if (rc == REG_OK) rc = record_process(key.get(), process_id);
    // The state last: a reader that sees it sees the process it belongs to.
    if (rc == REG_OK) rc = reg_set_dword(key.get(), "State", state);
    return rc;
}

namespace {

// systemctl queues the start; the service records its own states once it
// runs, which the caller's wait reads.  Until then the entry still reads
// stopped, so this waits (at most the unit's start time-out) for the first
// sign of it.
int start_through_systemd(const char* name, const std::string& unit)
{
    int rc = service_systemctl("start", unit);
    if (rc != REG_OK) return rc;
    for (int i = 0; i < 3000; ++i) {
        service_status_t status{};
        rc = service_query_status(name, &status);
        if (rc != REG_OK) return rc;
        if (status.ss_state != SERVICE_STOPPED) return REG_OK;
        ::usleep(10 * 1000);
    }
    errno = ETIMEDOUT;
    return REG_ERR_IO;
}

}  // namespace

int service_start(const char* name)
{
    Key key;
    int rc = open_service(name, true, &key);
    if (rc != REG_OK) return rc;
    service_status_t status{};
    rc = service_query_status(name, &status);
    if (rc != REG_OK) return rc;
    if (status.ss_state != SERVICE_STOPPED) return SERVICE_ERR_ALREADY_RUNNING;
    // Under systemd the unit runs the program: a copy started here would run
    // outside it.
    std::string unit;
    if (service_systemd_unit(key.get(), &unit)) return start_through_systemd(name, unit);
    char* image = nullptr;
    rc = reg_query_string(key.get(), "ImagePath", nullptr, &image);
    if (rc != REG_OK) return rc;
    std::string program = image;
    pool_default_free(image);

    // Start-pending before the program runs, so the service's own records
    // (start-pending, then running) always come after ours.
    rc = service_set_status(name, SERVICE_START_PENDING, 0, 0);
    if (rc != REG_OK) return rc;
    pid_t pid = 0;
    rc = spawn_detached(program.c_str(), &pid);
    if (rc != REG_OK) {
        int err = errno;
        service_set_status(name, SERVICE_STOPPED, 0, static_cast<uint32_t>(err));
        errno = err;
        return rc;
    }
    return record_process(key.get(), static_cast<uint32_t>(pid));
}

int service_stop(const char* name)
{
    Key key;
    int rc = open_service(name, true, &key);
    if (rc != REG_OK) return rc;
    service_status_t status{};
    rc = service_query_status(name, &status);
    if (rc != REG_OK) return rc;
    if (status.ss_state == SERVICE_STOPPED) return SERVICE_ERR_NOT_ACTIVE;
    // Stop-pending before the signal, so a caller waiting for the state to
    // leave stop-pending does not see the old "running" first.
    rc = reg_set_dword(key.get(), "State", SERVICE_STOP_PENDING);
    if (rc != REG_OK) return rc;
    std::string unit;
    if (service_systemd_unit(key.get(), &unit)) {
        rc = service_systemctl("stop", unit);
        if (rc != REG_OK) {
            int err = errno;
            reg_set_dword(key.get(), "State", status.ss_state);
            errno = err;
        }
        return rc;
    }
    if (::kill(static_cast<pid_t>(status.ss_process_id), SIGTERM) != 0) {
        int err = errno;
        if (err == ESRCH) {
            reg_set_dword(key.get(), "State", SERVICE_STOPPED);
            return SERVICE_ERR_NOT_ACTIVE;
        }
        reg_set_dword(key.get(), "State", status.ss_state);
        errno = err;
        return REG_ERR_IO;
    }
    return REG_OK;
}
