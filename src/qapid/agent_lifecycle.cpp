// The start and stop sequences of the agent and the two ways of running it.
#include "agent_lifecycle.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

#include "base/random.h"
#include "pending_steps.h"
#include "platform/fdlimit.h"
#include "platform/service.h"
#include "platform/win32util.h"
#include "process_setup.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"
#include "runtime/testpoint.h"

namespace {

// The one agent object: set by agent_start, read by agent_stop.
agent_s* the_agent = nullptr;

// Set by the console's signal handler, polled by the console loop.
volatile sig_atomic_t console_stop = 0;

// The program a process runs, without the " (deleted)" mark of a program
// file replaced by an upgrade.  Empty when we may not look.
std::string program_of(const std::string& pid)
{
    std::string path(4096, '\0');
    ssize_t len = ::readlink(("/proc/" + pid + "/exe").c_str(), path.data(), path.size() - 1);
    if (len <= 0) return "";
    path.resize(static_cast<size_t>(len));
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() &&
        path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    return path;
}

// Single-instance guard: refuse when the pid file names a live instance,
// else claim the file.
bool take_pid_file()
{
    if (FILE* in = std::fopen(kPidFile, "r")) {
        long pid = 0;
        int read = std::fscanf(in, "%ld", &pid);
        std::fclose(in);
        if (read == 1 && pid_file_names_live_instance(pid)) {
            msgs_log(TVX_LOG_ERR, "Cannot run more than once instance of tvx_agent.\n");
            return false;
        }
    }
    if (FILE* out = std::fopen(kPidFile, "w")) {
        std::fprintf(out, "%d\n", static_cast<int>(::getpid()));
        std::fclose(out);  // a pid file we cannot write does not stop the agent
    }
    return true;
}

// Sockets report a closed peer as EPIPE; the default SIGPIPE would end the
// whole agent instead.
void sockets_startup()
{
    std::signal(SIGPIPE, SIG_IGN);
}

int start_failed()
{
    msgs_flush(0);
    return 0;
}

int service_start_function(int argc, char** argv)
{
    return agent_start(argc, argv);
}

const win32util_service_t agent_service = {
    "tvx_agent", service_start_function, 30, 0, agent_stop, 30,
};

void on_console_signal(int)
{
    console_stop = 1;
}

int run_console(int argc, char** argv)
{
    // The handler goes in before the start: the listeners are up while
    // agent_start is still running, and a Ctrl-C that early must still end
    // in a clean stop (pid file removed), not in the default action.
    struct sigaction sa {};
    sa.sa_handler = on_console_signal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    if (!agent_start(argc, argv)) return 1;
    std::printf("Press Ctrl-C to terminate\n");
    std::fflush(stdout);
    while (!console_stop) ::usleep(10 * 1000);
    std::printf("Shutting down\n");
    std::fflush(stdout);
    agent_stop();
    return 0;
}

}  // namespace

bool pid_file_names_live_instance(long pid)
{
    if (pid <= 0 || pid > INT32_MAX || pid == ::getpid()) return false;
    if (!service_process_alive(static_cast<uint32_t>(pid))) return false;
    // A process id reused after a crash or reboot belongs to another
    // program; a process we may not inspect is taken to be the agent.
    std::string theirs = program_of(std::to_string(pid));
    std::string ours = program_of("self");
    return theirs.empty() || ours.empty() || theirs == ours;
}

int agent_start(int argc, char** argv)
{
    if (!take_pid_file()) return start_failed();
    // Logging on users needs no privilege of its own here.
    sockets_startup();
    // Every connection is a descriptor: take all the system grants, so the
    // HTTP server's connection cap (a share of it) is as high as it can be.
    msgs_log(TVX_LOG_DEBUG, "Descriptor limit %lu\n", fdlimit_raise());
    testpoint_start(argc > 0 ? argv[0] : "tvx_agent", 1);
    entropy_gather();

    char error[256] = "";
    if (!pending_api_client_startup(error, sizeof error)) {
        msgs_log(TVX_LOG_ERR, "Error in ox_startup_without_tvxadmin: %s\n", error);
        return start_failed();
    }
    msgs_log(TVX_LOG_INFO, "Starting agent\n");
    if (!pending_agent_create(&the_agent)) return start_failed();
    if (!pending_register_thread_start(the_agent)) {
        msgs_log(TVX_LOG_ERR, "Failed to initailize PLX register thread.\n");
        return start_failed();
    }
    return 1;
}

void agent_stop(void)
{
    msgs_log(TVX_LOG_INFO, "Stopping agent\n");
    pending_register_thread_stop();
    pending_agent_destroy(the_agent);
    the_agent = nullptr;
    pending_api_client_shutdown();
    ::unlink(kPidFile);
    msgs_flush(1);
}

int agent_run(int argc, char** argv)
{
    win32util_main_nocleanup(&agent_service, argc, argv);  // returns only in console mode
    return run_console(argc, argv);
}
