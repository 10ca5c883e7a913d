// The agent's host-fact and diagnostic APIs.  Every handler takes the
// agent as its handler context.
#pragma once

#include "api/qapid.h"

// Declares nine API handlers that share one signature: an API context, an input element and a
// results element. They cover interface listing, API and agent versions, CPU usage and host
// information, plus the xxx crash, echo, noop and quit entries.
void api_interface_list(ox_apicontext* context, ox_elem* input, ox_elem* results);
void api_system_get_api_version(ox_apicontext* context, ox_elem* input, ox_elem* results);
void api_system_get_cpu_usage(ox_apicontext* context, ox_elem* input, ox_elem* results);
void api_system_get_info(ox_apicontext* context, ox_elem* input, ox_elem* results);
void api_system_get_version(ox_apicontext* context, ox_elem* input, ox_elem* results);
void api_xxx_crash(ox_apicontext* context, ox_elem* input, ox_elem* results);
void api_xxx_echo(ox_apicontext* context, ox_elem* input, ox_elem* results);
void api_xxx_noop(ox_apicontext* context, ox_elem* input, ox_elem* results);
void api_xxx_quit(ox_apicontext* context, ox_elem* input, ox_elem* results);
