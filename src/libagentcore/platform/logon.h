// Logon of local accounts through PAM (service "tvx_agent", or the name in
// $TARVEX_PAM_SERVICE), and the facts the agent's request gate needs about
// them: the full name "HOST\account" (HOST is the host's short name) and
// whether the account is an administrator (uid 0, or a member of the group
// "sudo" or "wheel").
#pragma once

#include <cstddef>

#include "agentcore.h"

// Results of logon_user, shared with the agent's login check.
enum {
    LOGON_ADMINISTRATOR = 0,   // logged on, an administrator
    LOGON_USER = 1,            // logged on, not an administrator
    LOGON_BAD_PASSWORD = 2,    // the account refused the password
    LOGON_UNKNOWN_USER = 3,    // no such account
    LOGON_INTERNAL_ERROR = 4,  // memory or system failure
};

// Default PAM service name.
#define LOGON_PAM_SERVICE "tvx_agent"

// Logs on user ("HOST\account" or "account") with password.  When
// full_name is given it receives the account's full name (untracked heap
// string, pool_default_free) for the statuses 0 and 1, null otherwise.
// Never logs or traces the password.
AC_API int logon_user(const char* user, const char* password, char** full_name);

// The host's short name (up to the first dot) into buffer; "localhost"
// when the system has none.
AC_API void logon_host_short_name(char* buffer, size_t size);

// The account part of a user name: the text after "HOST\" when it starts
// with this host's short name (ignoring case) and a backslash, else the
// whole name.  Points into user.
AC_API const char* logon_account_part(const char* user);

// 1 when the account (by name) is an administrator, 0 when not or unknown.
AC_API int logon_is_administrator(const char* account);
