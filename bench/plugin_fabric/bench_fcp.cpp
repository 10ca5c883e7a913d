// Reference figure of the adapter list: 64 fake adapters of two ports each,
// read through the HBA binding into tables, and the whole handler that
// turns them into the reply's elements.  No goal rides on it: the real
// cost lies in the vendor library, which no machine here has.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "apis.h"
#include "fcp.h"
#include "hbaapi_util.h"

namespace {

bool bind_fake()
{
    static const bool bound = [] {
        char path[] = "/tmp/bench_fcp_XXXXXX";
        const int fd = ::mkstemp(path);
        if (fd < 0) return false;
        const std::string config = "adapters 64\n";
        const bool written = ::write(fd, config.data(), config.size()) == static_cast<ssize_t>(config.size());
        ::close(fd);
        ::setenv("TARVEX_HBAAPI_LIBRARY", TVX_FAKE_HBAAPI, 1);
        ::setenv("FAKE_HBAAPI_CONFIG", path, 1);
        const bool ok = written && fabric::hbaapi_available();
        ::unlink(path);  // read by the library's load, no longer needed
        return ok;
    }();
    return bound;
}

void BM_FcpAdapterTables(benchmark::State& state)
{
    if (!bind_fake()) return state.SkipWithError("fake HBA library not bound");
    for (auto _ : state) {
        fabric::SourceError error;
        fabric::ArrayPtr list = fabric::fcp_adapter_list(&error);
        if (!list || fabric::list_size(list.get()) != 64) return state.SkipWithError("short list");
        benchmark::DoNotOptimize(list.get());
    }
}
BENCHMARK(BM_FcpAdapterTables)->Unit(benchmark::kMicrosecond);

void BM_FcpAdapterListHandler(benchmark::State& state)
{
    if (!bind_fake()) return state.SkipWithError("fake HBA library not bound");
    const qapi_spec_t* api = &fabric::kFabricApis[0];  // fcp-adapter-list
    ox_elem* input = ox_elem_new("fcp-adapter-list");
    for (auto _ : state) {
        ox_elem* results = ox_results_new("passed", nullptr, -1);
        api->qs_handler(nullptr, input, results);
        char* text = ox_elem_sprintf(results);
        benchmark::DoNotOptimize(text);
        ox_free(text);
        ox_elem_free(results);
    }
    ox_elem_free(input);
}
BENCHMARK(BM_FcpAdapterListHandler)->Unit(benchmark::kMicrosecond);

}  // namespace
