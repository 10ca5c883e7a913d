// Generation-2 test plugin whose default grants are not a role table: the
// agent skips it before asking for its capabilities or creating it.
#include "agent_plugin.h"
#include "base/pool.h"
#include "testplugin_trace.h"

namespace {

void* create()
{
    testplugin_trace("testbadgrants", "create");
    return PSTRDUP(nullptr, "never created");
}

void destroy(void* context)
{
    pool_default_free(context);
}

char* get_all_capabilities()
{
    testplugin_trace("testbadgrants", "get_all_capabilities");
    return PSTRDUP(nullptr, "/api/testplug-badgrants");
}

// One colon short of "role::capability".
char* get_default_role_grants()
{
    return PSTRDUP(nullptr, "Monitoring User:/api/testplug-badgrants");
}

}  // namespace

AGENT_PLUGIN_EXPORT void plugin_main2(const agent_services2_t*, agent_plugin_ops_t* ops)
{
    ops->create = create;
    ops->destroy = destroy;
    ops->get_all_capabilities = get_all_capabilities;
    ops->get_default_role_grants = get_default_role_grants;
}
