// The self-extracting installer: unpacks the embedded package into a fresh
// private temporary directory, runs its setup script there with "-v tvx"
// and the caller's arguments, removes the directory, and returns the
// script's status.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "cstr.h"
#include "image.h"
#include "remove_tree.h"
#include "unpack.h"

extern char** environ;

namespace {

constexpr const char kSetupScript[] = "agentsetup.sh";

// "Failed to <action> [<error text>]" on standard error.
void fail(const char* action)
{
    std::fprintf(stderr, "Failed to %s [%s]\n", action, std::strerror(errno));
}

// The template of the temporary directory under TMPDIR, or "/tmp" when it is
// unset or empty; a relative TMPDIR is taken from the caller's directory.
CStr temp_template(const char* saved_dir)
{
    const char* dir = std::getenv("TMPDIR");
    if (!dir || !*dir) dir = "/tmp";
    if (dir[0] == '/') return cstr_printf("%s/agentsetup-XXXXXX", dir);
    return cstr_printf("%s/%s/agentsetup-XXXXXX", saved_dir, dir);
}

// Leaves the temporary directory and removes it with everything in it.
void clean_up(const char* saved_dir, const char* temp_dir)
{
    // The temporary directory's path is absolute, so this is only about
    // handing the caller's directory back.
    if (::chdir(saved_dir) != 0 && ::chdir("/") != 0) {
    }
    remove_tree(temp_dir);
}

// Runs "/bin/sh ./agentsetup.sh -v tvx args..." without a command line for a
// shell to split: each argument reaches the script as it was given.  As
// system() does, SIGINT and SIGQUIT are ignored here while the script runs
// (it takes them itself).  The script's exit status, 128 + the signal that
// killed it, or 1 when it could not be started.
int run_setup(const char* saved_dir, int argc, char** argv)
{
    static char sh[] = "sh", script[] = "./agentsetup.sh", v[] = "-v", vendor[] = "tvx";
    std::unique_ptr<char*[], FreeDeleter> args(
        static_cast<char**>(std::calloc(static_cast<size_t>(argc) + 4, sizeof(char*))));
    if (!args) {
        std::fputs("Failed to run the setup script [out of memory]\n", stderr);
        return 1;
    }
    char* fixed[] = {sh, script, v, vendor};
    std::memcpy(args.get(), fixed, sizeof fixed);
    for (int i = 1; i < argc; ++i) args[i + 3] = argv[i];

    struct sigaction ignore {}, old_int {}, old_quit {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGINT, &ignore, &old_int);
    ::sigaction(SIGQUIT, &ignore, &old_quit);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGQUIT);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    // The script learns where the installer was started (an unattended
    // upgrade runs in the agent's directory).
    ::setenv("AGENTSETUP_ORIGIN", saved_dir, 1);
    int err = posix_spawn(&pid, "/bin/sh", nullptr, &attr, args.get(), environ);
    posix_spawnattr_destroy(&attr);

    int result = 1;
    if (err != 0) {
        std::fprintf(stderr, "Failed to run the setup script [%s]\n", std::strerror(err));
    } else {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFEXITED(status)) result = WEXITSTATUS(status);
        else if (WIFSIGNALED(status)) result = 128 + WTERMSIG(status);
    }
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGQUIT, &old_quit, nullptr);
    return result;
}

}  // namespace

int main(int argc, char** argv)
{
    CStr saved_dir(::getcwd(nullptr, 0));
    if (!saved_dir) {
        fail("get current directory");
        return 1;
    }
    if (::geteuid() != 0) {
        std::fputs("You must be root to install this package.\n", stderr);
        return 2;
    }
    CStr temp_dir = temp_template(saved_dir.get());
    if (!temp_dir || !::mkdtemp(temp_dir.get())) {
        fail("create temp directory");
        return 1;
    }
    if (::chdir(temp_dir.get()) != 0) {
        fail("change current directory");
        remove_tree(temp_dir.get());
        return 1;
    }
    std::fputs("Unpacking files needed for the installation ...\n", stdout);
    std::fflush(stdout);
    if (!unpack_image(std::span(tvx_installer_image, tvx_installer_image_size))) {
        clean_up(saved_dir.get(), temp_dir.get());
        return 1;
    }
    if (::chmod(kSetupScript, 0700) != 0) {
        fail("change file permissions");
        clean_up(saved_dir.get(), temp_dir.get());
        return 1;
    }
    int status = run_setup(saved_dir.get(), argc, argv);
    clean_up(saved_dir.get(), temp_dir.get());
    return status;
}
