#include "api_system.h"

#include <csignal>

#include "msgs.h"
#include "ox.h"
#include "pool.h"
#include "syslog.h"

namespace {

void not_yet(ox_elem* results)
{
    qapid_result result;
    qapid_result_init(&result);
    qapid_result_set(&result, 13012, "Operation not supported");
    qapid_result_to_elem(&result, results);
    qapid_result_cleanup(&result);
}

}  // namespace

void api_interface_list(ox_apicontext*, ox_elem*, ox_elem* results)
{
    not_yet(results);
}

void api_system_get_api_version(ox_apicontext*, ox_elem*, ox_elem* results)
{
    not_yet(results);
}

void api_system_get_cpu_usage(ox_apicontext*, ox_elem*, ox_elem* results)
{
    not_yet(results);
}

void api_system_get_info(ox_apicontext*, ox_elem*, ox_elem* results)
{
    not_yet(results);
}

void api_system_get_version(ox_apicontext*, ox_elem*, ox_elem* results)
{
    not_yet(results);
}

void api_xxx_crash(ox_apicontext*, ox_elem*, ox_elem* results)
{
    not_yet(results);
}

void api_xxx_noop(ox_apicontext*, ox_elem*, ox_elem*) {}

void api_xxx_echo(ox_apicontext*, ox_elem* input, ox_elem* results)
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

// Stops the agent as a stop request would: the runner of either mode
// treats the termination signal as one.
void api_xxx_quit(ox_apicontext*, ox_elem*, ox_elem*)
{
    msgs_log(TVX_LOG_INFO, "Stop requested through the API\n");
    std::raise(SIGTERM);
}
