// The API server's dispatch path: one request document with the cheapest
// API (no inputs, no outputs) parsed, checked, run and framed into a reply,
// and a document of twenty such calls.
#include <string>

#include <benchmark/benchmark.h>

#include "api/qapid.h"
#include "base/pool.h"

namespace {

void noop(ox_apicontext*, ox_elem*, ox_elem*) {}
int allow(const char*, const char*, void*, char*)
{
    return 0;
}

const qapi_elem_decl_t kNoDecls[] = {{nullptr, nullptr, 0, 0}};
const qapi_spec_t kNoop[] = {
    {"agent", "system-noop", noop, "administrator", 0, -1, 0, kNoDecls},
    {nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
};

void BM_QapiExecuteNoop(benchmark::State& state)
{
    qapi_server_t* server =
        qapi_server_new("agent", "http://host:4092/tarvex_agent.dtd", allow, nullptr, 1, 3);
    qapi_add_handler_array(server, kNoop, nullptr);
    std::string request = "<?xml version='1.0' encoding='UTF-8' ?>\n<tarvex version='1.3'>";
    for (int i = 0; i < state.range(0); ++i) request += "<system-noop/>";
    request += "</tarvex>";
    for (auto _ : state) {
        char* reply = qapi_execute(server, "builtin*admin", request.c_str(), "127.0.0.1");
        benchmark::DoNotOptimize(reply);
        pool_free(nullptr, reply);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    qapi_server_free(server);
}
BENCHMARK(BM_QapiExecuteNoop)->Arg(1)->Arg(20);

}  // namespace
