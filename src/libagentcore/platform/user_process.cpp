// Starting a program as another account with a double fork.  Between fork
// and exec the children of a threaded process may make only system calls:
// everything they need (arguments, groups, environment, /dev/null) is
// prepared before the first fork, and what they report travels back over a
// close-on-exec pipe as fixed-size messages, so that a successful exec
// reads as the end of the pipe.
#include "platform/user_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

extern char** environ;

namespace {

// What the children write back.
struct Report {
    int r_kind;  // kLaunched (value: the program's pid) or kFailed (value: errno)
    int r_value;
};
constexpr int kLaunched = 1;
constexpr int kFailed = 2;

struct Launch {
    const win32util_token_t* token;
    const char* const* argv;
    int null_fd;
    int report_fd;
};

void report(int fd, int kind, int value)
{
    const Report r{kind, value};
    // Smaller than PIPE_BUF: the write is whole or not at all.
    while (::write(fd, &r, sizeof r) < 0 && errno == EINTR) {
    }
}

[[noreturn]] void fail_child(int fd, int error)
{
    report(fd, kFailed, error);
    ::_exit(127);
}

// Signals back to their defaults and none blocked: the agent blocks and
// ignores some for itself, and both would be inherited through exec.
void reset_signals()
{
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The grandchild: streams, descriptors, identity, then the program.
[[noreturn]] void become_program(const Launch& launch)
{
    int report_fd = launch.report_fd;
    for (int fd = 0; fd < 3; ++fd)
        if (::dup2(launch.null_fd, fd) < 0) fail_child(report_fd, errno);
    // The report pipe moves to descriptor 3 (still close-on-exec) so that
    // everything above it can be closed in one call.
    if (report_fd != 3) {
        if (::dup3(report_fd, 3, O_CLOEXEC) < 0) fail_child(report_fd, errno);
        report_fd = 3;
    }
    if (::close_range(4, ~0u, 0) != 0) fail_child(report_fd, errno);
    reset_signals();
    // The raw calls: the C library's set*id wrappers coordinate with
    // threads that no longer exist in this process.
    const win32util_token_t* token = launch.token;
    if (::syscall(SYS_setgroups, token->tk_group_count, token->tk_groups) != 0 ||
        ::syscall(SYS_setresgid, token->tk_gid, token->tk_gid, token->tk_gid) != 0 ||
        ::syscall(SYS_setresuid, token->tk_uid, token->tk_uid, token->tk_uid) != 0)
        fail_child(report_fd, errno);
    ::execve(launch.argv[0], const_cast<char* const*>(launch.argv), environ);
    fail_child(report_fd, errno);
}

// The first child: a session of its own, then the program's process, whose
// parent it leaves at once so the agent never has it to reap.
[[noreturn]] void start_session(const Launch& launch)
{
    if (::setsid() < 0) fail_child(launch.report_fd, errno);
    const pid_t program = ::fork();
    if (program < 0) fail_child(launch.report_fd, errno);
    if (program == 0) become_program(launch);
    report(launch.report_fd, kLaunched, program);
    ::_exit(0);
}

// Reads the reports until every writer is gone; 0 or the failure's errno.
int read_reports(int fd, pid_t* pid)
{
    int error = 0;
    Report r{};
    for (;;) {
        const ssize_t n = ::read(fd, &r, sizeof r);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (n != sizeof r) continue;
        if (r.r_kind == kLaunched && pid) *pid = r.r_value;
        if (r.r_kind == kFailed && error == 0) error = r.r_value ? r.r_value : ECHILD;
    }
    return error;
}

}  // namespace

int win32util_create_process_as_user(const win32util_token_t* token, const char* const* argv,
                                     pid_t* pid)
{
    if (pid) *pid = 0;
    if (!token || !argv || !argv[0]) {
        errno = EINVAL;
        return 0;
    }
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return 0;
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) {
        const int error = errno;
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        errno = error;
        return 0;
    }
    const Launch launch{token, argv, null_fd, pipe_fds[1]};
    const pid_t session = ::fork();
    if (session == 0) start_session(launch);
    const int fork_error = errno;
    ::close(pipe_fds[1]);
    ::close(null_fd);
    if (session < 0) {
        ::close(pipe_fds[0]);
        errno = fork_error;
        return 0;
    }
    int status = 0;
    while (::waitpid(session, &status, 0) < 0 && errno == EINTR) {
    }
    const int error = read_reports(pipe_fds[0], pid);
    ::close(pipe_fds[0]);
    if (error != 0) {
        if (pid) *pid = 0;
        errno = error;
        return 0;
    }
    return 1;
}
