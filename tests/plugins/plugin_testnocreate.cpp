// Generation-2 test plugin whose create fails after it declared a grant
// and a capability: the agent skips it, the declarations stay.
#include "agent_plugin.h"
#include "base/pool.h"
#include "testplugin_trace.h"

namespace {

void* create()
{
    testplugin_trace("testnocreate", "create");
    return nullptr;
}

void destroy(void*)
{
    testplugin_trace("testnocreate", "destroy");
}

char* get_all_capabilities()
{
    return PSTRDUP(nullptr, "/api/testplug-nocreate");
}

char* get_default_role_grants()
{
    return PSTRDUP(nullptr, "Management User::/api/testplug-nocreate");
}

}  // namespace

AGENT_PLUGIN_EXPORT void plugin_main2(const agent_services2_t*, agent_plugin_ops_t* ops)
{
    ops->create = create;
    ops->destroy = destroy;
    ops->get_all_capabilities = get_all_capabilities;
    ops->get_default_role_grants = get_default_role_grants;
}
