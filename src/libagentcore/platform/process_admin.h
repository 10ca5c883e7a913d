// Whether this process runs with administrator rights: effective user root,
// or the effective group or a supplementary group is "sudo" or "wheel".
#pragma once

#include "agentcore.h"

enum {
    PROCESS_ADMIN_NO = 0,
    PROCESS_ADMIN_YES = 1,
    PROCESS_ADMIN_GROUP_LOOKUP_FAILED = -1,  // looking up the groups failed
    PROCESS_ADMIN_GROUPS_FAILED = -2,        // reading our own groups failed
};

// One of the codes above; *error receives the errno of a failure.
AC_API int process_is_administrator(unsigned* error);
