// The process's descriptor limit: raised to what the system allows, and the
// share of it that network connections may take.
#pragma once

#include "agentcore.h"

// Raises the soft RLIMIT_NOFILE to the hard one (logged when it fails) and
// returns the soft limit now in force.
AC_API unsigned long fdlimit_raise(void);
// Connections the process may hold open at once: the soft limit less a
// reserve for files, logs, pipes and plugins (an eighth of the limit, at
// least 64), and at least 16.
AC_API unsigned long fdlimit_connection_cap(void);
