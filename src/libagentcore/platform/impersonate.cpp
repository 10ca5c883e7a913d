// Impersonation: one thread borrows a token's identity for its file-system
// access.  The kernel keeps credentials per thread, and the raw setfsuid,
// setfsgid and setgroups system calls change only the caller's; the C
// library's wrappers of setgroups and the set*id family would change every
// thread of the process, the agent's listener and workers included.
//
// A thread records its own identity when it first impersonates and goes
// back to exactly that on revert.  Every switch is checked by reading the
// ids back: setfsuid and setfsgid report no failure of their own.
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/token.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"

namespace {

struct Identity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

struct ThreadIdentity {
    bool impersonating = false;
    int agent_depth = 0;  // open agent-identity brackets
    Identity own;         // what the thread had before it impersonated
    Identity borrowed;    // the token's, while impersonating
};

thread_local ThreadIdentity t_identity;

// An id the kernel refuses to set: the calls then only report the current one.
constexpr unsigned kQueryId = static_cast<unsigned>(-1);

uid_t current_fsuid()
{
    return static_cast<uid_t>(::syscall(SYS_setfsuid, kQueryId));
}

gid_t current_fsgid()
{
    return static_cast<gid_t>(::syscall(SYS_setfsgid, kQueryId));
}

bool current_groups(std::vector<gid_t>* groups)
{
    const long count = ::syscall(SYS_getgroups, 0, nullptr);
    if (count < 0) return false;
    groups->resize(static_cast<size_t>(count));
    const long got = ::syscall(SYS_getgroups, count, groups->data());
    if (got < 0) return false;
    groups->resize(static_cast<size_t>(got));
    return true;
}

bool current_identity(Identity* identity)
{
    identity->uid = current_fsuid();
    identity->gid = current_fsgid();
    return current_groups(&identity->groups);
}

// Switches the calling thread to identity; false (errno set) when the
// kernel refused or the ids read back differ.  Groups go first and the uid
// last: once the fsuid is no longer root, the file-system capabilities are
// gone, but setting groups and gids needs CAP_SETGID, which stays.
bool apply(const Identity& identity)
{
    if (::syscall(SYS_setgroups, identity.groups.size(), identity.groups.data()) != 0) return false;
    ::syscall(SYS_setfsgid, identity.gid);
    ::syscall(SYS_setfsuid, identity.uid);
    // The kernel keeps the group list sorted: compare as sets.
    std::vector<gid_t> groups;
    std::vector<gid_t> wanted = identity.groups;
    std::sort(wanted.begin(), wanted.end());
    if (current_fsuid() != identity.uid || current_fsgid() != identity.gid ||
        !current_groups(&groups) || (std::sort(groups.begin(), groups.end()), groups != wanted)) {
        errno = EPERM;
        return false;
    }
    return true;
}

}  // namespace

int win32util_impersonate(const win32util_token_t* token)
{
    if (!token) return 1;
    ThreadIdentity& t = t_identity;
    if (!t.impersonating && !current_identity(&t.own)) {
        msgs_log(TVX_LOG_WARNING, "Failed to impersonate user (%u)\n",
                 static_cast<unsigned>(errno));
        errno = WIN32UTIL_ERR_IMPERSONATION;
        return 0;
    }
    Identity borrowed;
    borrowed.uid = token->tk_uid;
    borrowed.gid = token->tk_gid;
    borrowed.groups.assign(token->tk_groups, token->tk_groups + token->tk_group_count);
    if (!apply(borrowed)) {
        const int error = errno;
        // Nothing half-switched stays behind: back to the thread's own.
        apply(t.own);
        t.impersonating = false;
        msgs_log(TVX_LOG_WARNING, "Failed to impersonate user (%u)\n",
                 static_cast<unsigned>(error));
        errno = WIN32UTIL_ERR_IMPERSONATION;
        return 0;
    }
    t.borrowed = std::move(borrowed);
    t.impersonating = true;
    return 1;
}

int win32util_revert(void)
{
    ThreadIdentity& t = t_identity;
    if (!t.impersonating) return 1;
    t.impersonating = false;
    if (apply(t.own)) return 1;
    msgs_log(TVX_LOG_CRIT, "Failed to revert to the agent's identity (%u)\n",
             static_cast<unsigned>(errno));
    return 0;
}

int win32util_impersonating(void)
{
    return t_identity.impersonating ? 1 : 0;
}

void win32util_agent_identity_begin(void)
{
    ThreadIdentity& t = t_identity;
    if (t.agent_depth++ == 0 && t.impersonating) apply(t.own);
}

void win32util_agent_identity_end(void)
{
    ThreadIdentity& t = t_identity;
    if (t.agent_depth == 0) return;
    if (--t.agent_depth == 0 && t.impersonating && !apply(t.borrowed)) {
        // The thread is the agent again; carrying on would read files with
        // the agent's rights where the account's were asked for.
        msgs_log(TVX_LOG_CRIT, "Failed to resume impersonation (%u)\n",
                 static_cast<unsigned>(errno));
        t.impersonating = false;
    }
}
