// The agent services offered to plugins: both generations' tables, each
// entry a thin adapter onto the agent's own functions.  A plugin may call
// them from HTTP worker threads; the agent functions take their locks.
#include "auth.h"
#include "base/pool.h"
#include "plugins.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"

namespace {

// Plugins are created before the API server exists; a plugin that
// registers its APIs that early gets a failure instead of a crash.
int add_api_handlers(agent_t* agent, const qapi_spec_t* table, void* plugin_context)
{
    AC_ASSERT(agent != nullptr);
    AC_ASSERT(table != nullptr);
    if (!agent->api_server || !qapi_add_handler_array(agent->api_server, table, plugin_context)) {
        msgs_log(TVX_LOG_ERR, "Error in qapi_add_handler_array\n");
        return 0;
    }
    return 1;
}

int remove_api_handlers(agent_t* agent, const qapi_spec_t* table)
{
    AC_ASSERT(agent != nullptr);
    AC_ASSERT(table != nullptr);
    if (!agent->api_server || !qapi_remove_handler_array(agent->api_server, table)) {
        msgs_log(TVX_LOG_ERR, "Error in qapi_remove_handler_array\n");
        return 0;
    }
    return 1;
}

void set_features(agent_t* agent, uint32_t mask, int on)
{
    AC_ASSERT(agent != nullptr);
    agent_set_features(agent, mask, on);
}

int set_feature_name(agent_t* agent, const char* name, int on)
{
    AC_ASSERT(agent != nullptr);
    AC_ASSERT(name != nullptr);
    return agent_toggle_feature_name(agent, name, on);
}

qapid_t* get_api_daemon(agent_t* agent)
{
    AC_ASSERT(agent != nullptr);
    return agent->api_daemon;
}

char* check_login(agent_t* agent, const char* user, const char* password, const char* host)
{
    AC_ASSERT(agent != nullptr);
    return agent_check_login(agent, user, password, host);
}

int check_capability(agent_t* agent, const char* capability, const char* user)
{
    AC_ASSERT(agent != nullptr);
    return agent_check_capability(agent, capability, user);
}

// ---- Generation 1 -----------------------------------------------------------------

int set_api_capability(agent_t* agent, const char* builtin_user, const char* api_name, int grant)
{
    AC_ASSERT(agent != nullptr);
    if (!acl_set_api_capability(agent->acl, agent->all_capabilities, builtin_user, api_name, grant))
        return 0;
    return 1;
}

// The older generation only learns whether the caller logged on.
int check_login_flag(agent_t* agent, const char* user, const char* password, const char* host)
{
    char* full_name = check_login(agent, user, password, host);
    const int authenticated = full_name != nullptr;
    pool_default_free(full_name);
    return authenticated;
}

int check_api_permission(agent_t* agent, const char* api_name, const char* user_name, char* reason)
{
    AC_ASSERT(agent != nullptr);
    return agent_api_permission(api_name, user_name, agent, reason);
}

const agent_services2_t services2 = {
    add_api_handlers, remove_api_handlers, set_features,     set_feature_name,
    get_api_daemon,   check_login,         check_capability,
};

const agent_services1_t services1 = {
    add_api_handlers, remove_api_handlers, set_api_capability,   set_features,
    get_api_daemon,   check_login_flag,    check_api_permission,
};

}  // namespace

const agent_services2_t* plugins_services2(void)
{
    return &services2;
}

const agent_services1_t* plugins_services1(void)
{
    return &services1;
}
