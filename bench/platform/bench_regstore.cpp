// The persistent store: a durable write (temporary file, two fsyncs, rename)
// and a read of one value from a key holding as many values as the agent's
// option key.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/pool.h"
#include "platform/regstore.h"

namespace {

struct Store {
    std::string root;
    reg_key_t* key = nullptr;
    Store()
    {
        char templ[] = "/tmp/tvx_bench_reg_XXXXXX";
        root = mkdtemp(templ);
        setenv("TARVEX_REGISTRY", root.c_str(), 1);
        reg_create_key(REG_HKEY_LOCAL_MACHINE, "Software\\Tarvex\\Agent\\Config", &key);
        for (int i = 0; i < 12; ++i)
            reg_set_string(key, ("Option-" + std::to_string(i)).c_str(), "some value text");
    }
    ~Store()
    {
        reg_close_key(key);
        std::filesystem::remove_all(root);
    }
};

void BM_RegSetDword(benchmark::State& state)
{
    Store s;
    uint32_t n = 0;
    for (auto _ : state) benchmark::DoNotOptimize(reg_set_dword(s.key, "HTTP-Port", ++n));
}
BENCHMARK(BM_RegSetDword)->Unit(benchmark::kMicrosecond);

void BM_RegQueryString(benchmark::State& state)
{
    Store s;
    for (auto _ : state) {
        char* v = nullptr;
        benchmark::DoNotOptimize(reg_query_string(s.key, "Option-11", nullptr, &v));
        pool_default_free(v);
    }
}
BENCHMARK(BM_RegQueryString)->Unit(benchmark::kMicrosecond);

}  // namespace
