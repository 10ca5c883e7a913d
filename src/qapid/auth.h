// The request gate: who the caller is (built-in users, or local accounts
// logged on through PAM), which role that makes them, and whether the role
// holds a capability.  Login results are cached for AUTH_CACHE_SECONDS;
// accounts found to be administrators are remembered until their next
// logon.
#pragma once

#include <ctime>

#include "agent.h"

// Lifetime of a cached login result, seconds.
#define AUTH_CACHE_SECONDS 180
// The cache never holds more entries than this: when full, expired entries
// go first, then the oldest, so callers trying many passwords cannot grow
// the agent's memory.
#define AUTH_CACHE_MAX_ENTRIES 1024

// Prefix of the full names of built-in users ("builtin*guest").
#define AUTH_BUILTIN_PREFIX "builtin*"
// The user name that stands for a caller without a name.
#define AUTH_UNAUTHENTICATED "*unauthenticated*"
// What traces show in place of a password.
#define AUTH_PASSWORD_MASK "********"

// Statuses of a logon (the LOGON_* values of platform/logon.h).
typedef struct auth_cache_s {
    char* full_user_name;  // or null
    int status;
    time_t creation_time;
} auth_cache_t;

// The login caches of an agent; null when memory ran out.
struct auth_caches_s* auth_caches_new(void);
void auth_caches_delete(struct auth_caches_s* caches);
// Number of cached login results.
size_t auth_caches_size(struct auth_caches_s* caches);

// Replaces the account logon (the PAM logon by default) and the clock, so
// tests can count logons and move time.  Null restores the default.
typedef int (*auth_logon_fn)(const char* user, const char* password, char** full_name);
typedef time_t (*auth_clock_fn)(void);
void auth_caches_set_hooks(struct auth_caches_s* caches, auth_logon_fn logon, auth_clock_fn clock);

// Logon of a local account: status (0 administrator, 1 user, 2 incorrect
// password, 3 unknown user, 4 internal error) and, when full_name is given,
// the account's full name for the statuses 0 and 1.
int auth_check_system_login(const char* user, const char* password, char** full_name);

// The caller's full name (untracked heap string), or null when the caller
// is not authenticated.  host is the peer's address text, for traces.
char* agent_check_login(agent_t* agent, const char* user, const char* password, const char* host);

// The role of a full user name (untracked heap string), or null when
// memory ran out.
char* agent_user_role(agent_t* agent, const char* full_user_name);

// 0 granted, 13003 denied, 13114 out of memory.  user may be null or
// empty: the unauthenticated caller.
int agent_check_capability(agent_t* agent, const char* capability, const char* user);

// The API server's permission callback (context: the agent).  On denial
// with a reason buffer (QAPI_REASON_SIZE bytes) it says who may not run
// what.
int agent_api_permission(const char* api_name, const char* user_name, void* agent, char* reason);

// The API daemon's login callback (context: the agent): stores the full
// user name into the credentials' out field.  Nonzero admits the caller.
int agent_login_callback(qapid_credentials_t* credentials, void* agent, const char* body);

// For pages that need an administrator: true only when the Authorization
// header value holds Basic credentials of a local account that logs on and
// is an administrator.  Built-in users and the caches take no part.
bool agent_authorization_is_admin(const char* authorization);
