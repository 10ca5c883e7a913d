// Generation-2 test plugin: one API, "testplug-hello", granted to the
// monitoring role; an option that sets its greeting, with a row on the
// settings page (and one more in advanced mode); a row on the About page; a
// feature bit and name; and a capability list that repeats one of the
// agent's own.
#include <cstring>

#include "agent_plugin.h"
#include "api/html.h"
#include "api/opt.h"
#include "api/qapid.h"
#include "base/pool.h"
#include "testplugin_trace.h"

namespace {

constexpr uint32_t kFeatureBit = 0x100;
constexpr const char* kDefaultGreeting = "Hello from the test plugin";

struct Context {
    agent_s* agent = nullptr;
    char* greeting = nullptr;  // the option's value (untracked heap string) or null
};

agent_services2_t services;

// Four version numbers with the release text behind them.
const struct {
    uint16_t numbers[4];
    char release[8];
} version = {{1, 2, 3, 4}, "1.2"};

// Outputs the greeting and whether the caller may read the role table.
void hello(ox_apicontext* api, ox_elem*, ox_elem* results)
{
    auto* context = static_cast<Context*>(api->ac_handler_context);
    qapid_result result;
    qapid_result_init(&result);
    const int may_manage =
        services.check_capability(context->agent, "/api/admin-get-role-table", api->ac_user) == 0;
    const char* greeting = context->greeting ? context->greeting : kDefaultGreeting;
    if (qapid_util_add_string(results, "greeting", greeting, &result) == 0)
        qapid_util_add_boolean(results, "may-manage", may_manage, &result);
    if (result.qr_errno != 0) qapid_result_to_elem(&result, results);
    qapid_result_cleanup(&result);
}

constexpr qapi_elem_decl_t kHelloDecls[] = {
    {"greeting", "string", QAPI_ELEM_OUTPUT, 0},
    {"may-manage", "boolean", QAPI_ELEM_OUTPUT | QAPI_ELEM_BOOLEAN, 0},
    {nullptr, nullptr, 0, 0},
};

const qapi_spec_t kApis[] = {
    {"agent", "testplug-hello", hello, "monitoring", 0, -1, 0, kHelloDecls},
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
    testplugin_trace("testhello", "create");
    auto* context = static_cast<Context*>(PZALLOC(nullptr, sizeof(Context)));
    return context;
}

int add_options(void* context, opt_options_s* options)
{
    testplugin_trace("testhello", "add_options");
    auto* self = static_cast<Context*>(context);
    return opt_add(options, "Testplug-Greeting", "test plugin greeting", opt_update_string,
                   &self->greeting, opt_export_string, &self->greeting, opt_validate_string);
}

int start(void* context, agent_s* agent)
{
    testplugin_trace("testhello", "start");
    auto* self = static_cast<Context*>(context);
    self->agent = agent;
    services.set_features(agent, kFeatureBit, 1);
    return services.set_feature_name(agent, "testplug", 1) &&
           services.add_api_handlers(agent, kApis, self);
}

void destroy(void* context)
{
    testplugin_trace("testhello", "destroy");
    auto* self = static_cast<Context*>(context);
    pool_default_free(self->greeting);
    pool_default_free(self);
}

int settings_form(void* context, html_buffer_s* page, int advanced)
{
    auto* self = static_cast<Context*>(context);
    html_append_textbox(page, "Test Greeting", "Testplug-Greeting",
                        self->greeting ? self->greeting : "", 40);
    if (advanced) html_append_text_row(page, "Test Mode", "advanced");
    return 1;
}

int about_details(void*, html_buffer_s* page)
{
    html_append_details_row(page, "Test Plugin", "1.2.3.4 (1.2)");
    return 1;
}

char* get_all_capabilities()
{
    return PSTRDUP(nullptr, "/api/testplug-hello,/api/xxx-noop");
}

char* get_default_role_grants()
{
    return PSTRDUP(nullptr, "Monitoring User::/api/testplug-hello");
}

}  // namespace

AGENT_PLUGIN_EXPORT void plugin_main2(const agent_services2_t* offered, agent_plugin_ops_t* ops)
{
    services = *offered;
    ops->get_version = get_version;
    ops->get_release = get_release;
    ops->create = create;
    ops->add_options = add_options;
    ops->start = start;
    ops->destroy = destroy;
    ops->settings_form = settings_form;
    ops->about_details = about_details;
    ops->get_all_capabilities = get_all_capabilities;
    ops->get_default_role_grants = get_default_role_grants;
}
