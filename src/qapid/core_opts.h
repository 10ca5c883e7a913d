// The agent's own options: passwords of the built-in users, remote upgrade,
// the HTTP and HTTPS ports, the management server's name and port, the
// agent's id and the trace settings.  Each has a default, a validator, an
// update function that applies it to the agent, and an export.
#pragma once

#include "agent.h"

// Default password of the built-in "guest" user.
#define CORE_OPTS_GUEST_DEFAULT "marble"
#define CORE_OPTS_HTTP_PORT 4092
#define CORE_OPTS_HTTPS_PORT 4093
#define CORE_OPTS_PLX_NAME "palomermanager"
#define CORE_OPTS_PLX_PORT 8080
#define CORE_OPTS_SYSTEM_ID_LENGTH 16
#define CORE_OPTS_MAX_VERBOSITY 128
#define CORE_OPTS_MAX_MODULES_LENGTH 250

// Sets the defaults in the agent and adds the eleven options to its option
// set, in their export order.  Nonzero on success.
int core_opts_register(agent_t* agent);

// Validators, shared with the pages and the tests.
int core_opts_validate_port(const char* name, const char* value, opt_value_t* parsed,
                            array_t* messages);
int core_opts_validate_plx_name(const char* name, const char* value, opt_value_t* parsed,
                                array_t* messages);
int core_opts_validate_system_id(const char* name, const char* value, opt_value_t* parsed,
                                 array_t* messages);
int core_opts_validate_verbosity(const char* name, const char* value, opt_value_t* parsed,
                                 array_t* messages);
int core_opts_validate_modules(const char* name, const char* value, opt_value_t* parsed,
                               array_t* messages);

// Nonzero when the option is a built-in user's password: its value is a
// stored hash, which outputs and traces must never show.
int core_opts_is_password(const opt_spec_t* spec);
