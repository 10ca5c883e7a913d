// The service runner: service mode versus console mode, the service's state
// machine, its control handler, and the reports to the service table and to
// systemd.
#include "platform/win32util.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/regstore.h"
#include "platform/service.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"

namespace {

// The one service this process runs.  `mutex` serialises state changes with
// their reports, so the recorded state never goes backwards.
struct Runner {
    std::mutex mutex;
    std::condition_variable stopped_cv;
    const win32util_service_t* service = nullptr;
    uint32_t state = SERVICE_STOPPED;
    bool stop_requested_while_starting = false;
    bool stop_called = false;
    bool stop_event = false;  // manual-reset: once set, stays set
};

Runner& runner()
{
    static Runner r;
    return r;
}

std::atomic<int> taken_for_service{0};

std::string notify_text(uint32_t state, int wait_hint_ms, uint32_t exit_code)
{
    auto extend = [&] { return "EXTEND_TIMEOUT_USEC=" + std::to_string(wait_hint_ms * 1000LL); };
    switch (state) {
        case SERVICE_START_PENDING:
            return "STATUS=Starting\n" + extend();
        case SERVICE_RUNNING:
            return "READY=1\nSTATUS=Running";
        case SERVICE_STOP_PENDING:
            return "STOPPING=1\nSTATUS=Stopping\n" + extend();
        default:
            return exit_code ? "STATUS=Stopped\nERRNO=" + std::to_string(exit_code)
                             : std::string("STATUS=Stopped");
    }
}

// Records a state (caller holds the runner's mutex).  A service that has no
// entry in the service table (started by systemd alone) records nothing.
void report_status(const Runner& r, uint32_t state, int wait_hint_ms, uint32_t exit_code)
{
    const char* name = r.service->ws_name;
    uint32_t pid = state == SERVICE_STOPPED ? 0 : static_cast<uint32_t>(::getpid());
    int rc = service_set_status(name, state, pid, exit_code);
    bool failed = rc != REG_OK && rc != REG_ERR_NOT_FOUND;
    if (std::getenv("NOTIFY_SOCKET") &&
        !win32util_sd_notify(notify_text(state, wait_hint_ms, exit_code).c_str()))
        failed = true;
    if (failed)
        msgs_log(TVX_LOG_ERR, "%s: Could not set service status, state: %d.\n", name,
                 static_cast<int>(state));
}

// The control thread: every SIGTERM or SIGINT is a stop request.
void control_thread(sigset_t signals)
{
    for (;;) {
        int sig = 0;
        if (sigwait(&signals, &sig) != 0) continue;
        win32util_service_handler(WIN32UTIL_CONTROL_STOP);
    }
}

void start_control_thread()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    // Blocked here, before any other thread exists, so every later thread
    // inherits the mask and only the control thread takes these signals.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread(control_thread, signals).detach();
}

int call_start(const win32util_service_t* s, int argc, char** argv)
{
    if (!s->ws_threaded_start) return s->ws_start(argc, argv);
    int ok = 0;
    std::thread t([&] { ok = s->ws_start(argc, argv); });
    t.join();
    return ok;
}

[[noreturn]] void run_service(const win32util_service_t* s, int argc, char** argv)
{
    Runner& r = runner();
    start_control_thread();
    {
        std::lock_guard lock(r.mutex);
        r.service = s;
        r.state = SERVICE_START_PENDING;
        report_status(r, SERVICE_START_PENDING, 5000, 0);
        report_status(r, SERVICE_START_PENDING, s->ws_start_timeout * 1000, 0);
    }
    errno = 0;
    int ok = call_start(s, argc, argv);
    int start_error = errno;

    uint32_t exit_code = 0;
    if (ok) {
        bool stop_now = false;
        {
            std::lock_guard lock(r.mutex);
            r.state = SERVICE_RUNNING;
            report_status(r, SERVICE_RUNNING, 0, 0);
            stop_now = r.stop_requested_while_starting;
        }
        if (stop_now) win32util_service_handler(WIN32UTIL_CONTROL_STOP);
        std::unique_lock lock(r.mutex);
        r.stopped_cv.wait(lock, [&] { return r.stop_event; });
    } else {
        // A failed start must never look like a clean stop, whatever errno
        // happened to hold.
        exit_code = start_error ? static_cast<uint32_t>(start_error) : 1;
    }
    {
        std::lock_guard lock(r.mutex);
        r.state = SERVICE_STOPPED;
        report_status(r, SERVICE_STOPPED, 0, exit_code);
    }
    std::fflush(nullptr);
    std::exit(ok ? 0 : 1);
}

}  // namespace

int win32util_service_mode_requested(void)
{
    const char* service = std::getenv("TARVEX_SERVICE");
    const char* invocation = std::getenv("INVOCATION_ID");
    return (service && std::strcmp(service, "1") == 0) || (invocation && *invocation);
}

int win32util_main_nocleanup(const win32util_service_t* service, int argc, char** argv)
{
    AC_ASSERT(service != nullptr && service->ws_name != nullptr && service->ws_start != nullptr &&
              service->ws_stop != nullptr);
    if (!win32util_service_mode_requested()) return 0;
    taken_for_service = 1;
    run_service(service, argc, argv);
}

void win32util_service_handler(int control)
{
    Runner& r = runner();
    std::unique_lock lock(r.mutex);
    if (!r.service) return;
    if (control == WIN32UTIL_CONTROL_SHUTDOWN) return;
    if (control != WIN32UTIL_CONTROL_STOP) {
        report_status(r, r.state, 0, 0);
        return;
    }
    if (r.stop_called) return;
    if (r.state == SERVICE_START_PENDING) {
        r.stop_requested_while_starting = true;
        return;
    }
    if (r.state != SERVICE_RUNNING) return;
    r.stop_called = true;
    r.state = SERVICE_STOP_PENDING;
    report_status(r, SERVICE_STOP_PENDING, r.service->ws_stop_timeout * 1000, 0);
    void (*stop)(void) = r.service->ws_stop;
    lock.unlock();
    stop();
    lock.lock();
    r.stop_event = true;
    r.stopped_cv.notify_all();
}

int win32util_am_i_service(void)
{
    return taken_for_service.load();
}

int win32util_sd_notify(const char* state)
{
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (!state || !path || (path[0] != '/' && path[0] != '@')) return 0;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    size_t len = std::strlen(path);
    if (len >= sizeof addr.sun_path) return 0;
    std::memcpy(addr.sun_path, path, len);
    if (path[0] == '@') addr.sun_path[0] = '\0';  // abstract socket
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    socklen_t addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
    ssize_t sent = ::sendto(fd, state, std::strlen(state), MSG_NOSIGNAL,
                            reinterpret_cast<sockaddr*>(&addr), addr_len);
    ::close(fd);
    return sent >= 0 ? 1 : 0;
}
