// Generation-2 test plugin whose start fails, which fails the agent's
// creation; its destroy must still run when the agent is torn down.
#include "agent_plugin.h"
#include "base/pool.h"
#include "testplugin_trace.h"

namespace {

void* create()
{
    testplugin_trace("teststartfail", "create");
    // Memory the plugin owns until destroy, so a missed destroy shows as a leak.
    return PSTRDUP(nullptr, "teststartfail context");
}

int start(void*, agent_s*)
{
    testplugin_trace("teststartfail", "start");
    return 0;
}

void destroy(void* context)
{
    testplugin_trace("teststartfail", "destroy");
    pool_default_free(context);
}

char* get_all_capabilities()
{
    return PSTRDUP(nullptr, "/api/testplug-startfail");
}

char* get_default_role_grants()
{
    return PSTRDUP(nullptr, "Monitoring User::/api/testplug-startfail");
}

}  // namespace

AGENT_PLUGIN_EXPORT void plugin_main2(const agent_services2_t*, agent_plugin_ops_t* ops)
{
    ops->create = create;
    ops->start = start;
    ops->destroy = destroy;
    ops->get_all_capabilities = get_all_capabilities;
    ops->get_default_role_grants = get_default_role_grants;
}
