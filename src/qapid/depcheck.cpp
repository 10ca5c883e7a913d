/*
 * Brings the agent service's dependency list in the service table in line with
 * wanted_dependencies. dependency_check needs the table to open, QLSvc to be either present or
 * reported missing, the agent to be installed as a service, and its current list to be readable;
 * any other outcome is logged and ends the check. Identical lists end it quietly. Otherwise the
 * list is rewritten here, or a child copy of the program is started to do it and is reaped by a
 * detached thread.
 */
#include "depcheck.h"

#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include "base/pool.h"
#include "platform/regstore.h"
#include "platform/service.h"
#include "process_setup.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"

extern char** environ;

namespace {

// REG_ERR_IO carries its cause in errno; any other code is printed as it is.
unsigned error_code(int rc)
{
    return rc == REG_ERR_IO ? static_cast<unsigned>(errno) : rc;
}

// The table itself must be readable; a missing table just means nothing is
// installed.
bool service_table_reachable()
{
    reg_key_t* key = nullptr;
    int rc = reg_open_key(REG_HKEY_LOCAL_MACHINE, SERVICE_TABLE_KEY, &key);
    // Only the open's result matters. Not found and access denied both return false without a log.
    reg_close_key(key);
    if (rc == REG_OK) return true;
    if (rc != REG_ERR_NOT_FOUND && rc != REG_ERR_ACCESS_DENIED)  // no rights: stay quiet
        msgs_log(TVX_LOG_ERR, "Unable to connect to Service Control Manager: %u\n", error_code(rc));
    return false;
}

// Reaps the child in the background, with every signal blocked so that the
// signals meant for the agent never land on this thread.
void reap_in_background(pid_t pid)
{
    sigset_t all, old;
    sigfillset(&all);
    // Blocking before the thread starts makes it inherit the full mask; the caller's own mask
    // comes back afterwards.
    pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Our own program (not whatever "tvx_agent" a search would find), never
// through a shell.
void launch_repair_child()
{
    msgs_log(TVX_LOG_DEBUG, "Launching process to update service depdencies\n");
    std::string program = own_program_path();
    char arg0[] = "tvx_agent";
    char arg1[] = "version";
    char* argv[] = {arg0, arg1, nullptr};
    pid_t pid = 0;
    // posix_spawn returns its error instead of setting errno; an empty own path is logged as
    // ENOENT.
    int err = program.empty() ? ENOENT
                              : posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ);
    if (err != 0) {
        msgs_log(TVX_LOG_ERR, "Failed to create process (%u)\n", static_cast<unsigned>(err));
        return;
    }
    reap_in_background(pid);
}

}  // namespace

std::string wanted_dependencies()
{
    // Explicit lengths keep the NULs: 7+1+5+1+1 = 15 bytes, or 7+1+1 = 9 bytes.
    if (service_installed("QLSvc") == REG_OK) return std::string("WinMgmt\0QLSvc\0\0", 15);
    return std::string("WinMgmt\0\0", 9);
}

void dependency_check(bool started_without_arguments)
{
    if (!service_table_reachable()) return;
    int rc = service_installed("QLSvc");
    if (rc != REG_OK && rc != REG_ERR_NOT_FOUND) {
        msgs_log(TVX_LOG_ERR, "Unable to open QLSvc service: %u\n", error_code(rc));
        return;
    }
    std::string wanted = wanted_dependencies();

    rc = service_installed("tvx_agent");
    if (rc == REG_ERR_NOT_FOUND) return;  // not installed as a service
    if (rc != REG_OK) {
        msgs_log(TVX_LOG_ERR, "Failed to open tvx_agent service: %u\n", error_code(rc));
        return;
    }
    char* current = nullptr;
    size_t size = 0;
    rc = service_query_dependencies("tvx_agent", nullptr, &current, &size);
    if (rc != REG_OK) {
        msgs_log(TVX_LOG_ERR, "Failed to query tvx_agent service: %u", error_code(rc));
        return;
    }
    // Size and bytes must both match; the queried copy is freed before either branch.
    bool same = size == wanted.size() && std::memcmp(current, wanted.data(), size) == 0;
    pool_default_free(current);
    if (same) return;

    if (started_without_arguments) {
        launch_repair_child();
        return;
    }
    msgs_log(TVX_LOG_INFO, "Updating service depdencies\n");
    rc = service_set_dependencies("tvx_agent", wanted.data(), wanted.size());
    if (rc != REG_OK)
        msgs_log(TVX_LOG_ERR, "Failed to update dependencies for tvx_agent service: %u\n",
                 error_code(rc));
}
