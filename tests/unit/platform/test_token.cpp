// Tokens and impersonation with the accounts of tests/unit/accounts (PAM
// and account look-ups through pam_wrapper and nss_wrapper).  Switching
// identities needs root; as another user those cases skip and only the
// refusal (19002) is checked.
#include "platform/token.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/logon.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"
#include "support.h"

namespace {

using tvx_test::TempDir;

constexpr uid_t kBob = 4102;
constexpr gid_t kReaders = 4200;
constexpr gid_t kSudo = 4127;
// Bob's groups as handed to win32util_make_token: his primary group first, then kReaders, which is
// the only way he can read the 0640 file "shared".
constexpr gid_t kBobsGroups[] = {4102, kReaders};

// 0 when the calling thread can open path for reading, else errno.
int open_error(const std::string& path)
{
    // O_CLOEXEC keeps this probe descriptor out of any process forked meanwhile; on failure errno
    // is returned at once, before another call can change it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
}

uid_t thread_fsuid()
{
    // Passing -1 (an invalid id once cast to uid_t) makes setfsuid change nothing and return the
    // current filesystem uid; that value is per thread, so it shows what the calling thread alone
    // acts as.
    return static_cast<uid_t>(::syscall(SYS_setfsuid, -1));
}

bool has_group(const win32util_token_t* token, gid_t gid)
{
    // Linear search over the first tk_group_count entries of tk_groups, so the order of the groups
    // does not matter.
    return std::find(token->tk_groups, token->tk_groups + token->tk_group_count, gid) !=
           token->tk_groups + token->tk_group_count;
}

class Token : public testing::Test {
protected:
    std::string log() const { return logs.text(); }
    std::string log_dir() const { return logs.dir().path(); }

    // Holds what the code under test logs during each test; log() returns its text at the time of
    // the call, so a later find also sees earlier lines.
    tvx_test::CapturedLog logs;
};

// Files only root, only the group "readers", and everyone may read.
class Impersonation : public Token {
protected:
    void SetUp() override
    {
        // Skipping in SetUp skips the body too; without root neither the chown to uid 0 below nor
        // any identity switch could succeed.
        if (::geteuid() != 0) GTEST_SKIP() << "impersonation needs root";
        ::chmod(files.path().c_str(), 0755);
        // secret is 0600 root:root, so only root can read it; shared is 0640 with group kReaders,
        // so bob can read it only through his supplementary group.
        secret = make_file("secret", 0600, 0);
        shared = make_file("shared", 0640, kReaders);
        // The ids of bob, without a logon: switching needs none.
        bob.reset(win32util_make_token(kBob, 4102, kBobsGroups, 2));
        // A null token would make every test of this fixture meaningless, so it stops here.
        ASSERT_NE(bob.get(), nullptr);
    }

    std::string make_file(const char* name, mode_t mode, gid_t group)
    {
        const std::string path = files.file(name);
        tvx_test::write_file(path, name);
        // EXPECT rather than ASSERT because gtest's ASSERT needs a function returning void; a
        // failure still fails the test, and the path is returned anyway.
        EXPECT_EQ(0, ::chown(path.c_str(), 0, group));
        EXPECT_EQ(0, ::chmod(path.c_str(), mode));
        return path;
    }

    // Made 0755 in SetUp so bob can reach the files inside; only each file's own mode and group
    // then decide what he may read.
    TempDir files;
    std::string secret, shared;
    TokenHolder bob;
};

}  // namespace

TEST_F(Token, LogonGivesTheAccountsIdsAndGroups)
{
    TokenHolder bob(win32util_get_token("bob", "builder"));
    ASSERT_NE(bob.get(), nullptr);
    EXPECT_EQ(bob.get()->tk_uid, kBob);
    EXPECT_EQ(bob.get()->tk_gid, 4102u);
    EXPECT_TRUE(has_group(bob.get(), 4102));
    EXPECT_TRUE(has_group(bob.get(), kReaders));
    // kSudo belongs to alice (checked below) but not to bob, so a token that mixed the accounts'
    // groups would fail here.
    EXPECT_FALSE(has_group(bob.get(), kSudo));

    // logon_host_short_name fills host, and the name "host\alice" built from it must log on as the
    // local account alice.
    char host[256];
    logon_host_short_name(host, sizeof host);
    TokenHolder alice(win32util_get_token((std::string(host) + "\\alice").c_str(), "Wonder1"));
    ASSERT_NE(alice.get(), nullptr);
    EXPECT_EQ(alice.get()->tk_uid, 4101u);
    EXPECT_TRUE(has_group(alice.get(), kSudo));
}

TEST_F(Token, RefusedLogonsGiveNoTokenAndSayWhy)
{
    // Each case names the start of the line it must log; the first stops at "(" so any error
    // number after it is accepted.
    const struct {
        const char* user;
        const char* password;
        const char* logged;
    } cases[] = {
        {"bob", "wrong", "Failed to logon user bob ("},
        {"nosuchuser", "x", "Failed to lookup account name for user nosuchuser (2)"},
        {"", "x", "Failed to lookup account name for user  (2)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(win32util_get_token(c.user, c.password), nullptr) << c.user;
        EXPECT_NE(log().find(c.logged), std::string::npos) << c.user << "\n" << log();
    }
    // The wrong password of the first case must appear nowhere in the captured log.
    EXPECT_EQ(log().find("wrong"), std::string::npos) << "the password reached the log";
    // A null user or a null password gives no token rather than a crash.
    EXPECT_EQ(win32util_get_token(nullptr, "x"), nullptr);
    EXPECT_EQ(win32util_get_token("bob", nullptr), nullptr);
}

TEST_F(Token, MadeTokensKeepTheirIds)
{
    const gid_t groups[] = {7, 8, 9};
    TokenHolder token(win32util_make_token(5, 6, groups, 3));
    ASSERT_NE(token.get(), nullptr);
    EXPECT_EQ(token.get()->tk_uid, 5u);
    EXPECT_EQ(token.get()->tk_gid, 6u);
    EXPECT_EQ(std::vector<gid_t>(token.get()->tk_groups, token.get()->tk_groups + 3),
              (std::vector<gid_t>{7, 8, 9}));
    // With no groups given, the list is not empty: it holds the primary gid alone, so the count is
    // 1 and the entry is 6.
    TokenHolder alone(win32util_make_token(5, 6, nullptr, 0));
    ASSERT_EQ(alone.get()->tk_group_count, 1u);
    EXPECT_EQ(alone.get()->tk_groups[0], 6u);
}

TEST_F(Token, NoTokenImpersonatesNobody)
{
    // A null token reports 1 yet leaves the thread not impersonating, and a revert with nothing to
    // undo also reports 1.
    EXPECT_EQ(win32util_impersonate(nullptr), 1);
    EXPECT_EQ(win32util_impersonating(), 0);
    EXPECT_EQ(win32util_revert(), 1);
}

// An agent that is not root cannot switch: the thread keeps its identity.
TEST_F(Token, WithoutRootImpersonationFailsWith19002)
{
    TokenHolder bob(win32util_get_token("bob", "builder"));
    ASSERT_NE(bob.get(), nullptr);
    ::chmod(log_dir().c_str(), 0777);
    // Dropping root happens in a forked child so the test process keeps its ids; each failed check
    // exits with its own code for the parent to show.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // setgid must come before setuid: once the uid is not root the process can no longer
        // change its gid; exit code 10 means the drop itself failed.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(10);
        const uid_t before = thread_fsuid();
        // errno is cleared so a value left by an earlier call cannot satisfy the check, and copied
        // at once since the next calls may change it.
        errno = 0;
        const int ok = win32util_impersonate(bob.get());
        const int error = errno;
        ::_exit(ok != 0                                ? 11
                : error != WIN32UTIL_ERR_IMPERSONATION ? 12
                : win32util_impersonating() != 0       ? 13
                : thread_fsuid() != before             ? 14
                                                       : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent reads the line the child wrote, as both share the captured log's directory.
    EXPECT_NE(log().find("Failed to impersonate user (1)"), std::string::npos) << log();
}

TEST_F(Impersonation, TheThreadReadsWithTheAccountsRightsUntilItReverts)
{
    const std::string drop = files.file("drop");
    // The mkdir mode is reduced by the umask, so chmod sets 0777 explicitly; bob must be able to
    // create a file in it.
    ASSERT_EQ(::mkdir(drop.c_str(), 0777), 0);
    ::chmod(drop.c_str(), 0777);
    const std::string created = drop + "/created";
    {
        // The scope reverts when the block ends, so every check inside runs as bob.
        ImpersonationScope scope(bob.get());
        ASSERT_TRUE(scope.ok());
        EXPECT_EQ(win32util_impersonating(), 1);
        EXPECT_EQ(thread_fsuid(), kBob);
        EXPECT_EQ(open_error(secret), EACCES);
        EXPECT_EQ(open_error(shared), 0) << "supplementary groups were not taken";
        tvx_test::write_file(created, "x");
    }
    // What the account created is the account's.
    struct stat st {};
    // A file bob created belongs to kBob and his primary group 4102, which shows the filesystem
    // ids, not just access checks, were switched.
    ASSERT_EQ(::stat(created.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kBob);
    EXPECT_EQ(st.st_gid, 4102u);

    EXPECT_EQ(win32util_impersonating(), 0);
    // After the scope, the thread's filesystem uid is root's again.
    EXPECT_EQ(thread_fsuid(), 0u);
    EXPECT_EQ(open_error(secret), 0);
    // getgroups(0, nullptr) returns the count only; the second call fills the vector, and kReaders
    // must not be left among the groups.
    std::vector<gid_t> groups(static_cast<size_t>(::getgroups(0, nullptr)));
    ::getgroups(static_cast<int>(groups.size()), groups.data());
    EXPECT_EQ(std::count(groups.begin(), groups.end(), kReaders), 0);
}

// While one thread is held impersonating, the others stay the agent.
TEST_F(Impersonation, OnlyTheCallingThreadChanges)
{
    std::mutex lock;
    std::condition_variable changed;
    bool impersonating = false, done = false;
    // Starts at -1 so an unset value differs from both 0 and EACCES.
    std::atomic<int> held_error{-1};
    // The held thread impersonates, probes secret, then signals and waits until the main thread is
    // done, keeping the scope alive while the main thread checks.
    std::thread held([&] {
        ImpersonationScope scope(bob.get());
        held_error = open_error(secret);
        std::unique_lock guard(lock);
        impersonating = scope.ok();
        changed.notify_all();
        changed.wait(guard, [&] { return done; });
    });
    {
        std::unique_lock guard(lock);
        // The predicate guards against spurious wakeups and against a notify sent before this wait
        // began.
        changed.wait(guard, [&] { return impersonating; });
        EXPECT_EQ(open_error(secret), 0);
        EXPECT_EQ(thread_fsuid(), 0u);
        // A thread started now, from the main thread, must also read as root.
        std::thread other([&] { EXPECT_EQ(open_error(secret), 0); });
        other.join();
        done = true;
        changed.notify_all();
    }
    held.join();
    // The held thread's probe, made as bob, was refused.
    EXPECT_EQ(held_error.load(), EACCES);
}

TEST_F(Impersonation, ScopesRevertOnEveryPath)
{
    // The lambda has two return paths; the scope's destructor must revert on both, and the +1000
    // tells the paths apart.
    auto read_as = [&](const win32util_token_t* token, bool leave_early) {
        ImpersonationScope scope(token);
        if (leave_early) return open_error(secret);
        return open_error(secret) + 1000;
    };
    EXPECT_EQ(read_as(bob.get(), true), EACCES);
    EXPECT_EQ(win32util_impersonating(), 0);
    EXPECT_EQ(read_as(bob.get(), false), EACCES + 1000);
    EXPECT_EQ(thread_fsuid(), 0u);
    EXPECT_EQ(open_error(secret), 0);
}

TEST_F(Impersonation, AgentStretchesRunAsTheAgentThenResume)
{
    ImpersonationScope scope(bob.get());
    ASSERT_TRUE(scope.ok());
    {
        // An agent scope inside an impersonation runs as the agent; a nested one must end without
        // resuming bob while the outer one is still open.
        AgentIdentityScope as_agent;
        EXPECT_EQ(open_error(secret), 0);
        {
            AgentIdentityScope nested;
            EXPECT_EQ(open_error(secret), 0);
        }
        EXPECT_EQ(open_error(secret), 0) << "an inner stretch ended the outer one";
    }
    // Once the outer agent scope ends, the thread reads as bob again.
    EXPECT_EQ(open_error(secret), EACCES);
    EXPECT_EQ(win32util_impersonating(), 1);
}

// A second impersonation replaces the first; revert still goes back to
// the thread's own identity, not to the first account.
TEST_F(Impersonation, RevertReturnsToTheThreadsOwnIdentity)
{
    const gid_t alices_groups[] = {4101, kSudo};
    TokenHolder alice(win32util_make_token(4101, 4101, alices_groups, 2));
    // The second impersonate replaces alice with bob without a revert in between; the single
    // revert below must reach root, not alice.
    EXPECT_EQ(win32util_impersonate(alice.get()), 1);
    EXPECT_EQ(win32util_impersonate(bob.get()), 1);
    EXPECT_EQ(thread_fsuid(), kBob);
    EXPECT_EQ(win32util_revert(), 1);
    EXPECT_EQ(thread_fsuid(), 0u);
    EXPECT_EQ(open_error(secret), 0);
}

// An account's groups need not come in ascending order (its primary group
// may be numbered above a supplementary one); the kernel keeps them sorted.
TEST_F(Impersonation, GroupsInAnyOrderImpersonate)
{
    // 27 is numbered below the other two, so this list is not in ascending order.
    const gid_t groups[] = {4102, kReaders, 27};
    TokenHolder token(win32util_make_token(kBob, 4102, groups, 3));
    EXPECT_EQ(win32util_impersonate(token.get()), 1);
    EXPECT_EQ(thread_fsuid(), kBob);
    // shared is readable through kReaders whatever its position in the list.
    EXPECT_EQ(open_error(shared), 0);
    EXPECT_EQ(win32util_revert(), 1);
}

// The agent's own log files stay the agent's: a line logged while the
// thread reads as another account reaches the log (a directory that account
// cannot enter) and creates no file of that account.
TEST_F(Impersonation, LinesLoggedWhileImpersonatingReachTheAgentsLog)
{
    // 0700 on a root-owned directory keeps bob out, so lines can arrive only if the log is written
    // as the agent.
    ASSERT_EQ(::chmod(log_dir().c_str(), 0700), 0);
    {
        ImpersonationScope scope(bob.get());
        ASSERT_TRUE(scope.ok());
        // Both logging entry points are used while impersonating.
        msgs_log(TVX_LOG_ERR, "logged while impersonating\n");
        tvx_log(TVX_LOG_INFO, "and once more\n");
        EXPECT_EQ(open_error(secret), EACCES) << "the log write ended the impersonation";
    }
    EXPECT_NE(log().find("logged while impersonating"), std::string::npos) << log();
    EXPECT_NE(log().find("and once more"), std::string::npos) << log();
    struct stat st {};
    // The log file is owned by root, not by bob.
    ASSERT_EQ(::stat(logs.dir().file("application.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
}
