// Starting a program as another account: identity, session, descriptors,
// signals, working directory, and the failures that reach the caller.
// Taking another identity needs root; otherwise only the refusal is
// checked.
#include "platform/user_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

using tvx_test::TempDir;

// The ids the started program must show in /proc/<pid>/status.
constexpr uid_t kUser = 4102;
constexpr gid_t kGroups[] = {4102, 4200};

// Field n (1-based) of /proc/<pid>/stat text, after the command name.
std::string stat_field(const std::string& stat, int n)
{
    // rfind skips the command name even if it holds spaces or ")", and +2 skips ") "; the first
    // token is then field 3, so for n = 4 the loop reads fields 3 and 4 and returns the parent
    // pid.
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= n; ++i) in >> field;
    return field;
}

class UserProcess : public testing::Test {
protected:
    void SetUp() override { ::chmod(dir.path().c_str(), 0777); }
    TempDir dir;
};

}  // namespace

TEST_F(UserProcess, RunsDetachedAsTheAccountWithOnlyTheStandardStreams)
{
    if (::geteuid() != 0) GTEST_SKIP() << "starting a program as another account needs root";
    // What the agent's threads carry that the program must not inherit.
    const int stray = ::open("/dev/null", O_RDONLY);  // not close-on-exec
    ASSERT_GE(stray, 3);
    // A blocked SIGTERM and an ignored SIGPIPE both survive fork and exec, so the program's zero
    // SigBlk and SigIgn show the start resets them.
    sigset_t blocked, old;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &old);
    const auto old_pipe = std::signal(SIGPIPE, SIG_IGN);

    const char* argv[] = {"/bin/sleep", "30", nullptr};
    TokenHolder token(win32util_make_token(kUser, 4102, kGroups, 2));
    pid_t pid = 0;
    const int started = win32util_create_process_as_user(token.get(), argv, &pid);

    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    std::signal(SIGPIPE, old_pipe);
    ::close(stray);
    ASSERT_EQ(started, 1) << std::strerror(errno);
    ASSERT_GT(pid, 0);
    // Kills the program on every way out of the test, failed asserts included.
    struct Kill {
        pid_t pid;
        ~Kill() { ::kill(pid, SIGKILL); }
    } kill_at_end{pid};
    // Nothing of the agent's to reap: neither the program nor the
    // intermediate process is a child of ours.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);

    // The exec has happened once the program's name shows.
    const std::string proc = "/proc/" + std::to_string(pid);
    // Polls up to 500 times 10 ms; comm turns into "sleep" only when the exec has run.
    for (int i = 0; i < 500 && tvx_test::read_file(proc + "/comm") != "sleep\n"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(tvx_test::read_file(proc + "/comm"), "sleep\n");
    const std::string status = tvx_test::read_file(proc + "/status");
    // The Groups line of /proc status ends with a space before the newline.
    for (const char* fact : {"\nUid:\t4102\t4102\t4102\t4102\n", "\nGid:\t4102\t4102\t4102\t4102\n",
                             "\nGroups:\t4102 4200 \n", "\nSigBlk:\t0000000000000000\n",
                             "\nSigIgn:\t0000000000000000\n"})
        EXPECT_NE(status.find(fact), std::string::npos) << fact << status;
    const std::string stat = tvx_test::read_file(proc + "/stat");
    // Field 4 is the parent pid and field 6 the session id.
    EXPECT_NE(stat_field(stat, 4), std::to_string(::getpid())) << "parent";
    EXPECT_NE(stat_field(stat, 6), std::to_string(::getsid(0))) << "a session of its own";

    char cwd[4096], theirs[4096] = "";
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // readlink does not add a terminator; theirs starts zeroed and at most size - 1 bytes are
    // read, so it stays terminated.
    const ssize_t n = ::readlink((proc + "/cwd").c_str(), theirs, sizeof theirs - 1);
    ASSERT_GT(n, 0);
    EXPECT_STREQ(theirs, cwd) << "the agent's working directory";
    std::vector<std::string> fds;
    // Only descriptors 0 to 63 are probed.
    for (int fd = 0; fd < 64; ++fd)
        if (::access((proc + "/fd/" + std::to_string(fd)).c_str(), F_OK) == 0)
            fds.push_back(std::to_string(fd));
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
    char target[256] = "";
    ASSERT_GT(::readlink((proc + "/fd/1").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/dev/null");
}

TEST_F(UserProcess, FailuresOfTheExecReachTheCaller)
{
    if (::geteuid() != 0) GTEST_SKIP() << "starting a program as another account needs root";
    TokenHolder token(win32util_make_token(kUser, 4102, kGroups, 2));
    const struct {
        const char* program;
        int error;
    } cases[] = {
        {"/nonexistent/program", ENOENT},
        {"true", ENOENT},  // a bare name is not searched on PATH
        {"/dev/null", EACCES},
    };
    for (const auto& c : cases) {
        const char* argv[] = {c.program, nullptr};
        // pid starts at 1 so its reset to 0 on failure is seen.
        pid_t pid = 1;
        errno = 0;
        EXPECT_EQ(win32util_create_process_as_user(token.get(), argv, &pid), 0) << c.program;
        EXPECT_EQ(errno, c.error) << c.program;
        EXPECT_EQ(pid, 0);
    }
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a failed start left a process to reap";
}

TEST_F(UserProcess, WithoutRootTheIdentityIsRefused)
{
    TokenHolder token(win32util_make_token(kUser, 4102, kGroups, 2));
    const char* argv[] = {"/bin/true", nullptr};
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Same drop as in the token tests: gid before uid, exit 10 if it fails.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(10);
        errno = 0;
        // A null pid pointer is accepted; only the refusal and its errno matter here.
        const int started = win32util_create_process_as_user(token.get(), argv, nullptr);
        ::_exit(started ? 11 : errno == EPERM ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // A null token fails with EINVAL, whatever the caller's ids.
    EXPECT_EQ(win32util_create_process_as_user(nullptr, argv, nullptr), 0);
    EXPECT_EQ(errno, EINVAL);
}
