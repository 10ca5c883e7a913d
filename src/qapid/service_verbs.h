// The service-control verbs: start, stop and query the installed service
// "tvx_agent".  Each returns the process exit code: 0 on success, 1
// otherwise.
#pragma once

int verb_start();
int verb_stop();
int verb_query();
