// Starting a program as the account of a token, detached from the agent:
// what remote upgrades use to run a package as the administrator who sent
// it.
#pragma once

#include <sys/types.h>

#include "agentcore.h"
#include "platform/token.h"

// Starts argv[0] (a path, never searched on PATH; relative to the working
// directory) with the arguments argv (null-terminated) and the agent's
// environment, in the agent's working directory, as the token's uid, gid
// and groups.  The program runs in a new session with its standard streams
// on /dev/null and no other descriptor of the agent open, every signal at
// its default and none blocked; it is not the agent's child (nothing is
// left to reap) and outlives the agent.
//
// 1 once the program is running (its process id in *pid when given).  0
// when it could not be started, with errno set: the failure of the fork,
// of taking the account's identity (EPERM for an agent that is not root)
// or of the exec (ENOENT, EACCES, ...).
AC_API int win32util_create_process_as_user(const win32util_token_t* token, const char* const* argv,
                                            pid_t* pid);
