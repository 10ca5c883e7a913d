/*
 * Implements the start, stop and query verbs against the installed service. Each verb checks that
 * the service exists, reads its state once and switches on it. Start and stop send their request
 * only from the stable state that allows it, then poll every 10 ms until the pending state clears.
 * A verb that finds the service already in place, or in the opposite transition, prints a line and
 * returns 1. Query prints any known state and returns 0. An unknown state prints its number and
 * returns 1.
 */
#include "service_verbs.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "base/pool.h"
#include "platform/regstore.h"
#include "platform/service.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"

namespace {

constexpr const char* kService = "tvx_agent";

// A REG_ERR_IO result carries its cause in errno, so errno is reported instead. Any other code is
// reported as itself, in the unsigned form the %u messages print.
unsigned error_code(int rc)
{
    return rc == REG_ERR_IO ? static_cast<unsigned>(errno) : rc;
}

// Checks that the service is installed; logs why not.
bool open_service()
{
    reg_key_t* table = nullptr;
    // The key is closed at once because opening it only tests that the service table can be
    // reached. A missing table (REG_ERR_NOT_FOUND) is left to the installed check that follows.
    int rc = reg_open_key(REG_HKEY_LOCAL_MACHINE, SERVICE_TABLE_KEY, &table);
    reg_close_key(table);
    if (rc != REG_OK && rc != REG_ERR_NOT_FOUND) {
        msgs_log(TVX_LOG_ERR, "Unable to connect to Service Control Manager: %u\n", error_code(rc));
        return false;
    }
    rc = service_installed(kService);
    if (rc != REG_OK) {
        msgs_log(TVX_LOG_ERR, "Unable to open tvx_agent service: %u\n", error_code(rc));
        return false;
    }
    return true;
}

std::optional<service_status_t> query()
{
    service_status_t status{};
    int rc = service_query_status(kService, &status);
    if (rc != REG_OK) {
        msgs_log(TVX_LOG_ERR, "Failed to query tvx_agent service: %u\n", error_code(rc));
        return std::nullopt;
    }
    return status;
}

void say(const char* line)
{
    std::fputs(line, stdout);
    std::fflush(stdout);
}

int unknown_state(uint32_t state)
{
    std::printf("Unknown state: %u\n", state);
    std::fflush(stdout);
    return 1;
}

// Polls every 10 ms while the state is one of the pending ones given.
std::optional<service_status_t> wait_while(bool start_pending_too)
{
    for (;;) {
        std::optional<service_status_t> s = query();
        if (!s) return std::nullopt;
        // Stop pending is always waited out. Start pending is waited out only when waiting for a
        // start, since verb_stop returns before waiting when it finds a start in progress.
        bool pending = s->ss_state == SERVICE_STOP_PENDING ||
                       (start_pending_too && s->ss_state == SERVICE_START_PENDING);
        if (!pending) return s;
        ::usleep(10 * 1000);
    }
}

int wait_for_start()
{
    std::optional<service_status_t> s = wait_while(true);
    if (!s) return 1;
    if (s->ss_state == SERVICE_RUNNING) return 0;
    // The text is looked up only for a nonzero exit code, so a service that settled with code 0 in
    // a state other than running logs an empty description.
    char* text = s->ss_exit_code ? msgs_error_string(s->ss_exit_code) : nullptr;
    msgs_log(TVX_LOG_ERR, "Failed to start service (Error %u: %s)\n", s->ss_exit_code,
             text ? text : "");
    pool_default_free(text);
    return 1;
}

int wait_for_stop()
{
    // Any settled state counts as done here, not only SERVICE_STOPPED. The result 1 means only
    // that a status query failed.
    return wait_while(false) ? 0 : 1;
}

}  // namespace

int verb_start()
{
    if (!open_service()) return 1;
    std::optional<service_status_t> s = query();
    if (!s) return 1;
    switch (s->ss_state) {
        case SERVICE_STOPPED: {
            int rc = service_start(kService);
            if (rc != REG_OK) {
                msgs_log(TVX_LOG_ERR, "Failed to start tvx_agent service: %u\n", error_code(rc));
                return 1;
            }
            return wait_for_start();
        }
        case SERVICE_START_PENDING:
            return wait_for_start();
        case SERVICE_STOP_PENDING:
            say("Currently stopping\n");
            return 1;
        case SERVICE_RUNNING:
            say("Already running\n");
            return 1;
        default:
            return unknown_state(s->ss_state);
    }
}

int verb_stop()
{
    if (!open_service()) return 1;
    std::optional<service_status_t> s = query();
    if (!s) return 1;
    switch (s->ss_state) {
        case SERVICE_STOPPED:
            say("Not running\n");
            return 1;
        case SERVICE_START_PENDING:
            say("Currently starting\n");
            return 1;
        case SERVICE_STOP_PENDING:
            return wait_for_stop();
        case SERVICE_RUNNING: {
            int rc = service_stop(kService);
            // SERVICE_ERR_NOT_ACTIVE is accepted because the service may have stopped between the
            // query and the request. The wait then returns as soon as the state is no longer stop
            // pending.
            if (rc != REG_OK && rc != SERVICE_ERR_NOT_ACTIVE) {
                msgs_log(TVX_LOG_ERR, "Failed to stop tvx_agent service: %u\n", error_code(rc));
                return 1;
            }
            return wait_for_stop();
        }
        default:
            return unknown_state(s->ss_state);
    }
}

int verb_query()
{
    if (!open_service()) return 1;
    std::optional<service_status_t> s = query();
    if (!s) return 1;
    switch (s->ss_state) {
        case SERVICE_STOPPED:
            say("Not running\n");
            return 0;
        case SERVICE_START_PENDING:
            say("Starting\n");
            return 0;
        case SERVICE_STOP_PENDING:
            say("Stopping\n");
            return 0;
        case SERVICE_RUNNING:
            say("Running\n");
            return 0;
        default:
            return unknown_state(s->ss_state);
    }
}
