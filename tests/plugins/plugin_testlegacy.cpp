// Generation-1 test plugin: bound through "plugin_main", it grants its API
// "testplug-legacy" to the guest user through the agent and answers with
// what the permission service says about another API for the caller.
#include "agent_plugin.h"
#include "api/qapid.h"
#include "base/pool.h"
#include "testplugin_trace.h"

namespace {

// Copy of the service table handed to plugin_main, used later by start and by the API handler.
agent_services1_t services;

// get_version and get_release return pointers into this static, so they stay valid as long as the
// library is loaded.
const struct {
    uint16_t numbers[4];
    char release[8];
} version = {{0, 9, 0, 1}, "0.9"};

struct Context {
    agent_s* agent = nullptr;
};

// Outputs whether the caller may run "admin-get-role-table", and why not.
void legacy(ox_apicontext* api, ox_elem*, ox_elem* results)
{
    auto* context = static_cast<Context*>(api->ac_handler_context);
    // Starts empty, so "reason" is a defined string even if the check writes nothing into it.
    char reason[QAPI_REASON_SIZE] = "";
    // A zero return means permitted, and only then is admin-allowed true.
    const int denied =
        services.check_api_permission(context->agent, "admin-get-role-table", api->ac_user, reason);
    qapid_result result;
    qapid_result_init(&result);
    // reason is added only if the boolean went in. Any failure recorded in result replaces the
    // outputs with its error.
    if (qapid_util_add_boolean(results, "admin-allowed", denied == 0, &result) == 0)
        qapid_util_add_string(results, "reason", reason, &result);
    if (result.qr_errno != 0) qapid_result_to_elem(&result, results);
    qapid_result_cleanup(&result);
}

constexpr qapi_elem_decl_t kLegacyDecls[] = {
    {"admin-allowed", "boolean", QAPI_ELEM_OUTPUT | QAPI_ELEM_BOOLEAN, 0},
    {"reason", "string", QAPI_ELEM_OUTPUT, 0},
    {nullptr, nullptr, 0, 0},
};

const qapi_spec_t kApis[] = {
    {"agent", "testplug-legacy", legacy, "monitoring", 0, -1, 0, kLegacyDecls},
    {nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
};

const uint16_t* get_version()
{
    return version.numbers;
}

const char* get_release()
{
    return version.release;
}

void* create()
{
    testplugin_trace("testlegacy", "create");
    // The context is zeroed, so agent stays null until start runs.
    return PZALLOC(nullptr, sizeof(Context));
}

int start(void* context, agent_s* agent)
{
    testplugin_trace("testlegacy", "start");
    static_cast<Context*>(context)->agent = agent;
    // The guest grant comes first. If it fails, && skips adding the handlers and start reports
    // failure.
    return services.set_api_capability(agent, "guest", "testplug-legacy", 1) &&
           services.add_api_handlers(agent, kApis, context);
}

void destroy(void* context)
{
    testplugin_trace("testlegacy", "destroy");
    pool_default_free(context);
}

}  // namespace

// Exactly five entries are set. The other ops are left as the agent passed them in.
AGENT_PLUGIN_EXPORT void plugin_main(const agent_services1_t* offered, agent_plugin_ops_t* ops)
{
    services = *offered;
    ops->get_version = get_version;
    ops->get_release = get_release;
    ops->create = create;
    ops->start = start;
    ops->destroy = destroy;
}
