/*
 * Reads an entry's "SystemdUnit" string and, only while systemd's run directory exists, hands the
 * service's requests to systemctl, run as a child process whose exit status is waited for.
 * service_systemd_unit decides whether this path applies. service_systemctl then runs the command
 * and turns any spawn failure, wait failure or nonzero exit into REG_ERR_IO with errno set.
 */
#include "platform/service_systemd.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/pool.h"
#include "platform/regstore.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"

extern char** environ;

namespace {

const char* env_or(const char* name, const char* fallback)
{
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

bool systemd_running()
{
    struct stat st {};
    return ::stat(env_or("TARVEX_SYSTEMD_RUN_DIR", "/run/systemd/system"), &st) == 0 &&
           S_ISDIR(st.st_mode);
}

}  // namespace

bool service_systemd_unit(const reg_key_t* key, std::string* unit)
{
    char* text = nullptr;
    if (reg_query_string(key, "SystemdUnit", nullptr, &text) != REG_OK) return false;
    unit->assign(text);
    pool_default_free(text);
    // An empty unit string yields false through short-circuiting, so the run directory is only
    // checked for an entry that names a unit.
    return !unit->empty() && systemd_running();
}

int service_systemctl(const char* verb, const std::string& unit)
{
    const char* program = env_or("TARVEX_SYSTEMCTL", "/usr/bin/systemctl");
    std::string arg0 = "systemctl", action = verb, no_block = "--no-block", name = unit;
    char* argv[] = {arg0.data(), action.data(), no_block.data(), name.data(), nullptr};
    pid_t pid = 0;
    int err = posix_spawn(&pid, program, nullptr, nullptr, argv, environ);
    if (err != 0) {
        errno = err;
        return REG_ERR_IO;
    }
    int status = 0;
    // The wait is retried on EINTR so that a signal arriving during the wait does not lose the
    // child's status; any other waitpid failure returns REG_ERR_IO with waitpid's errno left in
    // place.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return REG_ERR_IO;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return REG_OK;
    // A child killed by a signal is logged as 128 plus the signal number, as a shell reports it;
    // SIGKILL (9) logs status 137.
    msgs_log(TVX_LOG_ERR, "systemctl %s %s failed (status %d)\n", verb, unit.c_str(),
             WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    errno = EIO;
    return REG_ERR_IO;
}
