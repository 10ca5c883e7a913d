// What the logon knows about a local account, shared inside the platform
// layer with the tokens built from a logon (token.cpp).
#pragma once

#include <sys/types.h>

#include <vector>

namespace logon_detail {

struct Account {
    bool found = false;
    int error = 0;  // errno of a failed look-up (0: simply not there)
    uid_t uid = 0;
    gid_t gid = 0;
};

// The account by name (getpwnam_r).
Account find_account(const char* name);

// Every group of the account, its primary group included (getgrouplist);
// only the primary group when the list could not be had.
std::vector<gid_t> groups_of(const char* account, gid_t primary);

// The logon of logon_user (same statuses and log lines) without the full
// name; *facts receives the account for the statuses LOGON_ADMINISTRATOR
// and LOGON_USER.
int logon_account(const char* user, const char* password, Account* facts);

}  // namespace logon_detail
