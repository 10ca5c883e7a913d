// The service table and manager: entries, recorded state, starting and
// stopping programs.
#include "platform/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "base/pool.h"
#include "platform/regstore.h"
#include "support.h"

namespace {

using tvx_test::read_file;
using tvx_test::TempDir;
using tvx_test::write_file;

class Service : public ::testing::Test {
protected:
    // Service entries live in a store placed in the "registry" subdirectory of this test's
    // temporary directory.
    void SetUp() override { setenv("TARVEX_REGISTRY", dir.file("registry").c_str(), 1); }
    void TearDown() override
    {
        // Whatever a test started is stopped and reaped.
        service_status_t s{};
        // Kills a recorded service process that is still alive but skips our own pid, which one
        // test records as the service. The loop then reaps every finished child without blocking.
        if (service_query_status("svc", &s) == REG_OK && s.ss_process_id &&
            s.ss_process_id != static_cast<uint32_t>(getpid()))
            kill(static_cast<pid_t>(s.ss_process_id), SIGKILL);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        unsetenv("TARVEX_REGISTRY");
    }

    // A program that reports how it was started, then waits for SIGTERM.
    std::string fake_service()
    {
        std::string path = dir.file("fake.sh");
        // The script writes TARVEX_SERVICE, the target of its standard input and its working
        // directory to the report file. It then execs sleep, so the started pid stays the service
        // process until a signal ends it.
        write_file(path,
                   "#!/bin/sh\n"
                   "echo \"$TARVEX_SERVICE $(readlink /proc/$$/fd/0) $(pwd)\" > " +
                       dir.file("report") +
                       "\n"
                       "exec sleep 30\n");
        chmod(path.c_str(), 0755);
        return path;
    }

    // Writes straight into the service's entry under the table key, bypassing the service calls,
    // to plant recorded state.
    void set_dword(const char* name, uint32_t value)
    {
        reg_key_t* k = nullptr;
        ASSERT_EQ(REG_OK,
                  reg_open_key_writable(REG_HKEY_LOCAL_MACHINE, SERVICE_TABLE_KEY "\\svc", &k));
        ASSERT_EQ(REG_OK, reg_set_dword(k, name, value));
        reg_close_key(k);
    }

    // Gives the state as service_query_status judges it, which may differ from the raw recorded
    // State value.
    uint32_t state()
    {
        service_status_t s{};
        EXPECT_EQ(REG_OK, service_query_status("svc", &s));
        return s.ss_state;
    }

    // Polls for a condition that another process brings about.
    template <typename F>
    bool eventually(F done)
    {
        // Up to 500 tries 10 ms apart, about five seconds in all.
        for (int i = 0; i < 500; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    TempDir dir;
};

TEST_F(Service, InstallsEntriesAndKeepsTheDependencyList)
{
    EXPECT_EQ(REG_ERR_NOT_FOUND, service_installed("svc"));
    ASSERT_EQ(REG_OK, service_install("svc", "/opt/x/prog", nullptr, 0));
    EXPECT_EQ(REG_OK, service_installed("svc"));

    char* deps = nullptr;
    size_t size = 0;
    ASSERT_EQ(REG_OK, service_query_dependencies("svc", nullptr, &deps, &size));
    // The empty dependency list is a single NUL byte.
    EXPECT_EQ(1u, size);  // the empty list
    pool_default_free(deps);

    // The literal's 14 characters plus its own NUL give 15 bytes. They come back unchanged, ending
    // in two NULs.
    ASSERT_EQ(REG_OK, service_set_dependencies("svc", "WinMgmt\0QLSvc\0", 15));
    ASSERT_EQ(REG_OK, service_query_dependencies("svc", nullptr, &deps, &size));
    EXPECT_EQ(std::string("WinMgmt\0QLSvc\0\0", 15), std::string(deps, size));
    pool_default_free(deps);

    char* image = nullptr;
    ASSERT_EQ(REG_OK, service_query_image_path("svc", nullptr, &image));
    EXPECT_STREQ("/opt/x/prog", image);
    pool_default_free(image);

    service_status_t s{};
    ASSERT_EQ(REG_OK, service_query_status("svc", &s));
    EXPECT_EQ(static_cast<uint32_t>(SERVICE_STOPPED), s.ss_state);

    // A service name with a backslash, or an empty name, is rejected before any lookup.
    EXPECT_EQ(REG_ERR_INVALID_PARAMETER, service_installed("a\\b"));
    EXPECT_EQ(REG_ERR_INVALID_PARAMETER, service_install("", "/x", nullptr, 0));
    EXPECT_EQ(REG_ERR_NOT_FOUND, service_query_status("other", &s));
    EXPECT_EQ(REG_ERR_NOT_FOUND, service_start("other"));
    EXPECT_EQ(REG_ERR_NOT_FOUND, service_stop("other"));
    EXPECT_EQ(REG_OK, service_uninstall("svc"));
    EXPECT_EQ(REG_ERR_NOT_FOUND, service_installed("svc"));
}

// A recorded process only counts while it is alive and is the process that
// was recorded.
TEST_F(Service, RecordedProcessThatIsGoneReadsAsStopped)
{
    ASSERT_EQ(REG_OK, service_install("svc", "/bin/true", nullptr, 0));
    // dead exits and is reaped at once, so its pid names no process.
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    waitpid(dead, nullptr, 0);
    // zombie exits but is not reaped until the end of the test, so /proc still lists it, with
    // state Z.
    pid_t zombie = fork();
    if (zombie == 0) _exit(0);
    ASSERT_TRUE(eventually([&] {
        std::ifstream in("/proc/" + std::to_string(zombie) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        return stat.find(") Z ") != std::string::npos;
    }));

    // Our own process, recorded with its real start time, is live.
    ASSERT_EQ(REG_OK, service_set_status("svc", SERVICE_RUNNING, getpid(), 0));
    EXPECT_EQ(static_cast<uint32_t>(SERVICE_RUNNING), state());

    struct Case {
        const char* what;
        uint32_t pid;
        bool keep_start_time;
    } cases[] = {
        {"no process", 0, true},
        {"dead process", static_cast<uint32_t>(dead), false},
        {"zombie", static_cast<uint32_t>(zombie), false},
        {"reused id", static_cast<uint32_t>(getpid()), false},
    };
    for (const Case& c : cases) {
        // Every case starts from a good record, then plants a different ProcessId. Except in the
        // no-process case, it also sets a start time of "1", which no live process matches.
        // "reused id" is our live pid with a wrong start time.
        ASSERT_EQ(REG_OK, service_set_status("svc", SERVICE_RUNNING, getpid(), 0));
        set_dword("ProcessId", c.pid);
        if (!c.keep_start_time) {
            reg_key_t* k = nullptr;
            ASSERT_EQ(REG_OK,
                      reg_open_key_writable(REG_HKEY_LOCAL_MACHINE, SERVICE_TABLE_KEY "\\svc", &k));
            ASSERT_EQ(REG_OK, reg_set_string(k, "ProcessStartTime", "1"));
            reg_close_key(k);
        }
        service_status_t s{};
        ASSERT_EQ(REG_OK, service_query_status("svc", &s));
        // Every case reads as stopped, and the reported process id is cleared to 0.
        EXPECT_EQ(static_cast<uint32_t>(SERVICE_STOPPED), s.ss_state) << c.what;
        EXPECT_EQ(0u, s.ss_process_id) << c.what;
    }
    // With the service judged stopped, stop has nothing to signal.
    EXPECT_EQ(SERVICE_ERR_NOT_ACTIVE, service_stop("svc"));
    waitpid(zombie, nullptr, 0);
}

TEST_F(Service, StartsDetachedWithServiceEnvironmentAndStopsWithSigterm)
{
    ASSERT_EQ(REG_OK, service_install("svc", fake_service().c_str(), nullptr, 0));
    ASSERT_EQ(REG_OK, service_start("svc"));
    service_status_t s{};
    ASSERT_EQ(REG_OK, service_query_status("svc", &s));
    // The program records nothing itself, so it stays start-pending.
    EXPECT_EQ(static_cast<uint32_t>(SERVICE_START_PENDING), s.ss_state);
    ASSERT_NE(0u, s.ss_process_id);
    pid_t pid = static_cast<pid_t>(s.ss_process_id);
    // The session id equals the pid, so the service leads a session of its own, apart from the
    // test's.
    EXPECT_EQ(pid, getsid(pid));  // its own session
    ASSERT_TRUE(eventually([&] { return read_file(dir.file("report")).size() > 0; }));
    // The expected report is TARVEX_SERVICE set to 1, standard input from /dev/null and / as the
    // working directory.
    EXPECT_EQ("1 /dev/null /\n", read_file(dir.file("report")));

    // A second start while the first process lives is refused.
    EXPECT_EQ(SERVICE_ERR_ALREADY_RUNNING, service_start("svc"));

    ASSERT_EQ(REG_OK, service_stop("svc"));
    // Stop-pending is recorded before the signal goes out.
    reg_key_t* k = nullptr;
    // Reads the raw State value from the entry rather than the judged state.
    ASSERT_EQ(REG_OK, reg_open_key(REG_HKEY_LOCAL_MACHINE, SERVICE_TABLE_KEY "\\svc", &k));
    uint32_t recorded = 0;
    EXPECT_EQ(REG_OK, reg_query_dword(k, "State", &recorded));
    EXPECT_EQ(static_cast<uint32_t>(SERVICE_STOP_PENDING), recorded);
    reg_close_key(k);
    int status = 0;
    // service_start forked the program from this process, so the test can reap it and see that
    // SIGTERM ended it.
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    // Once the process is reaped, the query judges the service stopped.
    EXPECT_EQ(static_cast<uint32_t>(SERVICE_STOPPED), state());
}

TEST_F(Service, ProgramThatCannotStartLeavesTheServiceStopped)
{
    ASSERT_EQ(REG_OK, service_install("svc", dir.file("missing").c_str(), nullptr, 0));
    errno = 0;
    // The failed exec surfaces as REG_ERR_IO, with ENOENT in errno and as the recorded exit code.
    EXPECT_EQ(REG_ERR_IO, service_start("svc"));
    EXPECT_EQ(ENOENT, errno);
    service_status_t s{};
    ASSERT_EQ(REG_OK, service_query_status("svc", &s));
    EXPECT_EQ(static_cast<uint32_t>(SERVICE_STOPPED), s.ss_state);
    EXPECT_EQ(static_cast<uint32_t>(ENOENT), s.ss_exit_code);
}

// An entry registered with systemd is started and stopped by systemctl while
// systemd runs, never by spawning its program here.
TEST_F(Service, SystemdUnitGoesThroughSystemctl)
{
    std::string calls = dir.file("calls");
    std::string values = dir.file("registry") +
                         "/HKEY_LOCAL_MACHINE/SYSTEM/CurrentControlSet/Services/svc/.values";
    // "start" records the service as running, as the started agent would.
    std::string fake = dir.file("systemctl");
    // The fake systemctl logs its arguments and exits with 9 unless the second argument is
    // --no-block. On start it rewrites the values file, replacing the State, ProcessId and
    // ProcessStartTime lines with a State and its parent's pid.
    write_file(fake,
               "#!/bin/sh\n"
               "echo \"$*\" >> " + calls + "\n"
               "[ \"$2\" = --no-block ] || exit 9\n"
               "if [ \"$1\" = start ]; then\n"
               "  grep -v -E '^name=(State|ProcessId|ProcessStartTime)&' " + values + " > " +
                   values + ".new\n"
               "  printf 'name=State&type=4&data=4\\nname=ProcessId&type=4&data=%s\\n' $PPID >> " +
                   values + ".new\n"
               "  mv " + values + ".new " + values + "\n"
               "fi\n");
    chmod(fake.c_str(), 0755);
    setenv("TARVEX_SYSTEMCTL", fake.c_str(), 1);
    // Pointing the systemd run directory at an existing directory makes systemd count as running.
    setenv("TARVEX_SYSTEMD_RUN_DIR", dir.path().c_str(), 1);

    ASSERT_EQ(REG_OK, service_install("svc", fake_service().c_str(), nullptr, 0));
    reg_key_t* k = nullptr;
    ASSERT_EQ(REG_OK, reg_open_key_writable(REG_HKEY_LOCAL_MACHINE, SERVICE_TABLE_KEY "\\svc", &k));
    ASSERT_EQ(REG_OK, reg_set_string(k, "SystemdUnit", "svc.service"));
    reg_close_key(k);

    ASSERT_EQ(REG_OK, service_start("svc"));
    // The state comes from what the fake systemctl recorded, and no report file is written.
    EXPECT_EQ(static_cast<uint32_t>(SERVICE_RUNNING), state());
    EXPECT_EQ("", read_file(dir.file("report"))) << "the program was not started here";
    ASSERT_EQ(REG_OK, service_stop("svc"));
    // Both calls pass --no-block, in start then stop order.
    EXPECT_EQ("start --no-block svc.service\nstop --no-block svc.service\n", read_file(calls));

    // Without systemd the entry's program is started directly.
    setenv("TARVEX_SYSTEMD_RUN_DIR", dir.file("absent").c_str(), 1);
    // Resets the recorded State so the next start is not refused as already running.
    set_dword("State", SERVICE_STOPPED);
    ASSERT_EQ(REG_OK, service_start("svc"));
    EXPECT_TRUE(eventually([&] { return read_file(dir.file("report")).size() > 0; }));
    // The call log is unchanged, so systemctl was not used for this start.
    EXPECT_EQ("start --no-block svc.service\nstop --no-block svc.service\n", read_file(calls));

    unsetenv("TARVEX_SYSTEMCTL");
    unsetenv("TARVEX_SYSTEMD_RUN_DIR");
}

}  // namespace
