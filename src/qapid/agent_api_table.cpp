#include "agent_api_table.h"

#include <csignal>
#include <cstring>

#include "agent.h"
#include "auth.h"
#include "msgs.h"
#include "ox.h"
#include "pool.h"
#include "syslog.h"

namespace {

constexpr qapi_elem_decl_t kNoElements[] = {{nullptr, nullptr, 0, 0}};

constexpr qapi_elem_decl_t kEchoElements[] = {
    {"input-string", "string", QAPI_ELEM_OPTIONAL, 0},
    {"echoed-string", "string", QAPI_ELEM_OUTPUT, 0},
    {nullptr, nullptr, 0, 0},
};

constexpr qapi_elem_decl_t kWhoAmIElements[] = {
    {"user-name", "string", QAPI_ELEM_OUTPUT, 0},
    {"built-in-account", "boolean", QAPI_ELEM_OUTPUT, 0},
    {nullptr, nullptr, 0, 0},
};

constexpr qapi_elem_decl_t kListPluginsElements[] = {
    {"plugins", "admin-plugin-info[]", QAPI_ELEM_OUTPUT, 0},
    {nullptr, nullptr, 0, 0},
};

void api_noop(ox_apicontext*, ox_elem*, ox_elem*) {}

void api_echo(ox_apicontext*, ox_elem* input, ox_elem* results)
{
    qapid_result result;
    qapid_result_init(&result);
    char* text = nullptr;
    int absent = 0;
    if (qapid_util_get_string_opt(input, "input-string", &text, &absent, &result) == 0 && absent) {
        msgs_log(TVX_LOG_DEBUG, "No input-string for xxx-echo\n");
        qapid_result_set(&result, 13115, "No string to echo");
    }
    if (result.qr_errno == 0) qapid_util_add_string(results, "echoed-string", text, &result);
    if (result.qr_errno != 0) qapid_result_to_elem(&result, results);
    pool_free(nullptr, text);
    qapid_result_cleanup(&result);
}

void api_who_am_i(ox_apicontext* context, ox_elem*, ox_elem* results)
{
    qapid_result result;
    qapid_result_init(&result);
    const char* user = context->ac_user ? context->ac_user : "";
    const size_t prefix = std::strlen(AUTH_BUILTIN_PREFIX);
    const bool builtin = std::strncmp(user, AUTH_BUILTIN_PREFIX, prefix) == 0;
    if (qapid_util_add_string(results, "user-name", builtin ? user + prefix : user, &result) == 0)
        qapid_util_add_boolean(results, "built-in-account", builtin, &result);
    if (result.qr_errno != 0) qapid_result_to_elem(&result, results);
    qapid_result_cleanup(&result);
}

void api_list_plugins(ox_apicontext*, ox_elem*, ox_elem* results)
{
    // No plugin is loaded in this build: the list is empty.
    if (!ox_child_add(results, ox_elem_new("plugins"))) {
        qapid_result result;
        qapid_result_init(&result);
        qapid_result_to_elem(&result, results);
        qapid_result_cleanup(&result);
    }
}

// Stops the agent as a stop request would: the runner of either mode
// treats the termination signal as one.
void api_quit(ox_apicontext*, ox_elem*, ox_elem*)
{
    msgs_log(TVX_LOG_INFO, "Stop requested through the API\n");
    std::raise(SIGTERM);
}

}  // namespace

const qapi_spec_t agent_api_table[] = {
    {"agent", "admin-list-plugins", api_list_plugins, "admin", 0, 0, 0, kListPluginsElements},
    {"agent", "admin-who-am-i", api_who_am_i, "monitor", 0, 0, 0, kWhoAmIElements},
    {"agent", "xxx-echo", api_echo, "monitor", 0, 0, 0, kEchoElements},
    {"agent", "xxx-noop", api_noop, "monitor", 0, 0, 0, kNoElements},
    {"agent", "xxx-quit", api_quit, "admin", 0, 0, 0, kNoElements},
    {nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
};
