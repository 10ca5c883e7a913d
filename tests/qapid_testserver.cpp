// A small API server on the HTTP server for end-to-end tests: an API daemon
// on POST "/apis/XMLrequest" with realm "Test Agent", admitting only the
// user "tester" with the password "s3cret" (served as "builtin*tester").
//
//   qapid_testserver [--port N] [--trace DIR]
//
// APIs: "test-noop" (no inputs or outputs), "test-echo" (optional "text"
// and secret "password" in; "echo" and "user" out), "test-admin-only"
// (refused by the permission callback with 13003).  With --trace, request
// traces go to DIR/trace.log at full verbosity.  Once listening it prints
// "READY <port>" and serves until SIGTERM, SIGINT or the end of its
// standard input.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "api/qapid.h"
#include "base/pool.h"
#include "http/http.h"
#include "http/httpd.h"
#include "runtime/syslog.h"
#include "runtime/tracelog.h"
#include "testserver_support.h"

namespace {

void noop(ox_apicontext*, ox_elem*, ox_elem*) {}

void echo(ox_apicontext* context, ox_elem* input, ox_elem* results)
{
    qapid_result result;
    qapid_result_init(&result);
    char* text = nullptr;
    int absent = 0;
    if (qapid_util_get_string_opt(input, "text", &text, &absent, &result) == 0 &&
        qapid_util_add_string(results, "echo", absent ? "" : text, &result) == 0)
        qapid_util_add_string(results, "user", context->ac_user, &result);
    if (result.qr_errno) qapid_result_to_elem(&result, results);
    pool_free(nullptr, text);
    qapid_result_cleanup(&result);
}

const qapi_elem_decl_t kNoDecls[] = {{nullptr, nullptr, 0, 0}};
const qapi_elem_decl_t kEchoDecls[] = {
    {"text", "string", QAPI_ELEM_OPTIONAL, 0},
    {"password", "string", QAPI_ELEM_OPTIONAL | QAPI_ELEM_SECRET, 0},
    {"echo", "string", QAPI_ELEM_OUTPUT, 0},
    {"user", "string", QAPI_ELEM_OUTPUT, 0},
    {nullptr, nullptr, 0, 0},
};
const qapi_spec_t kApis[] = {
    {"agent", "test-noop", noop, "administrator", 0, -1, 0, kNoDecls},
    {"agent", "test-echo", echo, "administrator", 0, -1, 0, kEchoDecls},
    {"agent", "test-admin-only", noop, "administrator", 0, -1, 0, kNoDecls},
    {nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
};

int permission(const char* api, const char* user, void*, char* reason)
{
    if (std::strcmp(api, "test-admin-only") != 0) return 0;
    std::snprintf(reason, QAPI_REASON_SIZE, "User %s lacks /api/%s", user, api);
    return 13003;
}

int authenticate(qapid_credentials_t* credentials, void*, const char*)
{
    if (std::strcmp(credentials->qc_user, "tester") != 0 ||
        std::strcmp(credentials->qc_password, "s3cret") != 0)
        return 0;
    credentials->qc_new_user = PSTRDUP(nullptr, "builtin*tester");
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    const sigset_t stop_signals = tvx_testserver::block_stop_signals();

    if (const char* dir = tvx_testserver::text_option(argc, argv, "--trace", nullptr)) {
        syslog_force_directory(dir);
        tracelog_set_verbosity(255);
        tracelog_set_module_enabled("httpd", 1);
    }
    qapi_server_t* server =
        qapi_server_new("agent", "http://localhost/tarvex_agent.dtd", permission, nullptr, 1, 3);
    if (!server || !qapi_add_handler_array(server, kApis, nullptr)) return 1;
    qapid_t* daemon = qapid_new(server, HTTP_METHOD_POST, "/apis/XMLrequest", "Test Agent",
                                authenticate, nullptr);
    if (!daemon) return 1;
    const unsigned port =
        static_cast<unsigned>(std::atoi(tvx_testserver::text_option(argc, argv, "--port", "0")));
    if (!httpd_add_listener(qapid_get_httpd(daemon), "127.0.0.1", port, nullptr)) return 1;
    std::printf("READY %u\n", httpd_listener_port(qapid_get_httpd(daemon), 0));
    std::fflush(stdout);

    tvx_testserver::wait_for_stop(stop_signals);
    qapid_delete(daemon);
    qapi_server_free(server);
    return 0;
}
