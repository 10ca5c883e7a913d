// Tokens and impersonation: the identity of a local account that logged on
// (its uid, gid and groups), borrowed by one thread at a time to read files
// with that account's rights.
//
// Impersonation changes the calling thread only: its file-system uid and
// gid (setfsuid, setfsgid) and its supplementary groups, through the raw
// system calls (the C library's setgroups would change every thread).  The
// process's own uid and capabilities stay, so revert can always go back.
// Only an agent running as root can impersonate; any other agent fails
// with 19002.  Switching makes no account look-ups: everything it needs is
// in the token.
//
// While a thread impersonates, the agent's own files (logs, traces) and its
// account look-ups must still be made as the agent: those stretches are
// wrapped in win32util_agent_identity_begin/end (AgentIdentityScope).
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "agentcore.h"

// Error number of a failed impersonation (in errno).
#define WIN32UTIL_ERR_IMPERSONATION 19002

typedef struct win32util_token_s {
    uid_t tk_uid;
    gid_t tk_gid;           // primary group
    size_t tk_group_count;  // entries of tk_groups
    gid_t* tk_groups;       // every group of the account, the primary one included
} win32util_token_t;

// Logs user on ("HOST\account" or "account") with password through PAM and
// gives the account's token (close with win32util_close_token), or null:
// the logon logs "Failed to lookup account name for user %s (%u)\n" or
// "Failed to logon user %s (%u)\n" (level 4).  Never logs the password.
AC_API win32util_token_t* win32util_get_token(const char* user, const char* password);
// A token for known ids, without a logon (groups copied; count 0 means
// the primary group alone).  Null when memory ran out.
AC_API win32util_token_t* win32util_make_token(uid_t uid, gid_t gid, const gid_t* groups,
                                               size_t count);
AC_API void win32util_close_token(win32util_token_t* token);

// The calling thread takes the token's identity: 1 on success (a null
// token succeeds without change).  On failure the thread keeps its own
// identity, "Failed to impersonate user (%u)\n" (level 4, errno) is logged,
// errno is 19002 and the result 0.
AC_API int win32util_impersonate(const win32util_token_t* token);
// The calling thread goes back to the identity it had before it first
// impersonated.  1 on success (also when it was not impersonating).
AC_API int win32util_revert(void);
// 1 while the calling thread holds a borrowed identity.
AC_API int win32util_impersonating(void);

// Brackets a stretch that must run as the agent even on an impersonating
// thread (nested brackets are counted; only the outermost switches).
AC_API void win32util_agent_identity_begin(void);
AC_API void win32util_agent_identity_end(void);

// Impersonates for a scope and reverts on every path out of it, so that no
// pooled worker keeps a borrowed identity.
class ImpersonationScope {
public:
    explicit ImpersonationScope(const win32util_token_t* token)
        : ok_(win32util_impersonate(token) != 0), active_(ok_ && token != nullptr)
    {
    }
    ~ImpersonationScope()
    {
        if (active_) win32util_revert();
    }
    ImpersonationScope(const ImpersonationScope&) = delete;
    ImpersonationScope& operator=(const ImpersonationScope&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_;
    bool active_;
};

// Runs a scope as the agent, then restores whatever identity the thread had.
class AgentIdentityScope {
public:
    AgentIdentityScope() { win32util_agent_identity_begin(); }
    ~AgentIdentityScope() { win32util_agent_identity_end(); }
    AgentIdentityScope(const AgentIdentityScope&) = delete;
    AgentIdentityScope& operator=(const AgentIdentityScope&) = delete;
};

// Closes a token when the scope ends.
class TokenHolder {
public:
    explicit TokenHolder(win32util_token_t* token = nullptr) : token_(token) {}
    ~TokenHolder() { win32util_close_token(token_); }
    TokenHolder(const TokenHolder&) = delete;
    TokenHolder& operator=(const TokenHolder&) = delete;
    win32util_token_t* get() const { return token_; }
    void reset(win32util_token_t* token)
    {
        win32util_close_token(token_);
        token_ = token;
    }

private:
    win32util_token_t* token_;
};
