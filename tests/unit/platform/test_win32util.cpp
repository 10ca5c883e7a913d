// The service runner: mode detection, the recorded states, systemd
// notification and the stop handling, run in a forked child as a service.
#include "platform/win32util.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "platform/regstore.h"
#include "platform/service.h"
#include "support.h"

namespace {

using tvx_test::read_file;
using tvx_test::TempDir;

// What the child's start and stop functions do, set before the fork.
std::string g_marker;
// Read by test_start in the forked child; fork copies them, so values set before run_as_service
// apply there and the parent may reset them right after.
int g_start_result = 1;
int g_start_delay_ms = 0;

int test_start(int, char**)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(g_start_delay_ms));
    // errno is cleared so a failed start (result 0) carries errno 0, the case
    // FailedStartEndsWithAnErrorCode checks.
    errno = 0;
    return g_start_result;
}

void test_stop()
{
    // Appends one line per call, so a second stop would show as "stop" twice in the marker.
    FILE* f = std::fopen(g_marker.c_str(), "a");
    std::fputs("stop\n", f);
    std::fclose(f);
}

const win32util_service_t kService = {"svc", test_start, 30, 0, test_stop, 30};

class Win32util : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test gets its own registry, and "svc" is installed so its status can be queried.
        setenv("TARVEX_REGISTRY", dir.file("registry").c_str(), 1);
        ASSERT_EQ(REG_OK, service_install("svc", "/bin/true", nullptr, 0));
        g_marker = dir.file("stops");
        sock_path = dir.file("notify");
        // The child's NOTIFY_SOCKET names this socket, so each notification arrives here as one
        // datagram.
        sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // addr is zeroed and at most size - 1 bytes are copied, so sun_path stays terminated.
        std::strncpy(addr.sun_path, sock_path.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(0, bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    }
    void TearDown() override
    {
        // A child still running after a failed assertion is killed and reaped.
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        close(sock);
        unsetenv("TARVEX_REGISTRY");
    }

    void run_as_service()
    {
        child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // TARVEX_SERVICE=1 selects service mode, as ModeComesFromTheEnvironment checks.
            setenv("TARVEX_SERVICE", "1", 1);
            setenv("NOTIFY_SOCKET", sock_path.c_str(), 1);
            char arg0[] = "svc";
            char* argv[] = {arg0, nullptr};
            win32util_main_nocleanup(&kService, 1, argv);
            // _exit keeps the child from running gtest's and atexit handlers.
            _exit(99);  // not reached in service mode
        }
    }

    // Collects notifications until one contains `what`.
    bool notified(const std::string& what)
    {
        char buffer[512];
        pollfd p{sock, POLLIN, 0};
        // Each poll waits up to 5 s, so a missing notification fails after a timeout; notes keeps
        // all datagrams across calls, separated by "|", so later finds also see earlier ones.
        while (poll(&p, 1, 5000) == 1) {
            ssize_t n = recv(sock, buffer, sizeof buffer - 1, 0);
            if (n <= 0) return false;
            notes.append(buffer, static_cast<size_t>(n)).append("|");
            if (notes.find(what) != std::string::npos) return true;
        }
        return false;
    }

    int exit_status()
    {
        int status = 0;
        EXPECT_EQ(child, waitpid(child, &status, 0));
        child = -1;
        // A signal death maps to 128 plus the signal number, SIGKILL giving 137, so it cannot read
        // as exit code 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    service_status_t status()
    {
        service_status_t s{};
        EXPECT_EQ(REG_OK, service_query_status("svc", &s));
        return s;
    }

    TempDir dir;
    std::string sock_path;
    int sock = -1;
    pid_t child = -1;
    std::string notes;
};

TEST_F(Win32util, ModeComesFromTheEnvironment)
{
    struct Case {
        const char* service;
        const char* invocation;
        int expected;
    } cases[] = {
        {nullptr, nullptr, 0}, {"1", nullptr, 1}, {"0", nullptr, 0},
        {nullptr, "abc", 1},   {nullptr, "", 0},
    };
    for (const Case& c : cases) {
        c.service ? setenv("TARVEX_SERVICE", c.service, 1) : unsetenv("TARVEX_SERVICE");
        c.invocation ? setenv("INVOCATION_ID", c.invocation, 1) : unsetenv("INVOCATION_ID");
        EXPECT_EQ(c.expected, win32util_service_mode_requested())
            << (c.service ? c.service : "-") << " " << (c.invocation ? c.invocation : "-");
    }
    unsetenv("TARVEX_SERVICE");
    unsetenv("INVOCATION_ID");
    // Console mode: the runner hands control straight back.
    EXPECT_EQ(0, win32util_main_nocleanup(&kService, 0, nullptr));
    EXPECT_EQ(0, win32util_am_i_service());
}

TEST_F(Win32util, RunsRecordsAndStopsOnceOnSigterm)
{
    run_as_service();
    ASSERT_TRUE(notified("READY=1"));
    EXPECT_NE(std::string::npos, notes.find("STATUS=Starting"));
    service_status_t s = status();
    EXPECT_EQ(static_cast<uint32_t>(SERVICE_RUNNING), s.ss_state);
    // The recorded process id is the child's own pid.
    EXPECT_EQ(static_cast<uint32_t>(child), s.ss_process_id);

    kill(child, SIGTERM);
    ASSERT_TRUE(notified("STOPPING=1"));
    // After STOPPING=1 a second SIGTERM must not run test_stop again; the marker below must hold
    // exactly one line.
    kill(child, SIGTERM);  // a second request must not stop twice
    EXPECT_EQ(0, exit_status());
    EXPECT_EQ("stop\n", read_file(g_marker));
    s = status();
    EXPECT_EQ(static_cast<uint32_t>(SERVICE_STOPPED), s.ss_state);
    EXPECT_EQ(0u, s.ss_exit_code);
}

// A stop requested while the service is still starting is carried out once
// the start has succeeded.
TEST_F(Win32util, StopDuringStartIsDeferred)
{
    // Set before the fork, so the child's start sleeps 300 ms; the reset after it does not reach
    // the child.
    g_start_delay_ms = 300;
    run_as_service();
    g_start_delay_ms = 0;
    ASSERT_TRUE(notified("STATUS=Starting"));
    // The SIGTERM arrives while the start is still sleeping.
    kill(child, SIGTERM);
    EXPECT_EQ(0, exit_status());
    EXPECT_EQ("stop\n", read_file(g_marker));
    EXPECT_EQ(static_cast<uint32_t>(SERVICE_STOPPED), status().ss_state);
}

// A failed start never looks like a clean stop, even with errno at 0.
TEST_F(Win32util, FailedStartEndsWithAnErrorCode)
{
    // A start returning 0 counts as failed, so test_stop never runs and the marker file is never
    // created.
    g_start_result = 0;
    run_as_service();
    g_start_result = 1;
    EXPECT_EQ(1, exit_status());
    EXPECT_FALSE(std::ifstream(g_marker).good());
    service_status_t s = status();
    EXPECT_EQ(static_cast<uint32_t>(SERVICE_STOPPED), s.ss_state);
    EXPECT_NE(0u, s.ss_exit_code);
    // The failure is also reported through an ERRNO= notification.
    EXPECT_TRUE(notified("ERRNO="));
}

}  // namespace
