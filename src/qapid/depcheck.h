// Keeps the service's dependency list in the service table as the agent
// wants it: "WinMgmt", plus "QLSvc" when that service is installed.
#pragma once

#include <string>

// The wanted list as a multi-string (every string, then one more NUL).
std::string wanted_dependencies();

// Runs on every start of the program; its outcome is only logged.  Started
// without arguments it does not change the table itself but starts a child
// "tvx_agent version", which repairs the list (a service start must not wait
// for this).
void dependency_check(bool started_without_arguments);
