// String tables: adding, looking up and encoding at the sizes the agent
// uses (a few HTTP headers up to a few thousand map entries).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/pool.h"
#include "base/stab.h"

namespace {

std::vector<std::string> make_keys(int n)
{
    std::vector<std::string> keys;
    for (int i = 0; i < n; ++i) keys.push_back("Option-Name-" + std::to_string(i));
    return keys;
}

// Fills a fresh table with n short pairs.
void BM_StabAdd(benchmark::State& state)
{
    auto keys = make_keys(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        stab_t* t = stab_new(nullptr);
        for (const auto& k : keys) stab_add(t, k.c_str(), "value");
        stab_delete(t);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StabAdd)->Arg(16)->Arg(1000)->Arg(10000);

// Replaces the value of an existing key (short and long values).
void BM_StabReplace(benchmark::State& state)
{
    stab_t* t = stab_new(nullptr);
    std::string value(static_cast<size_t>(state.range(0)), 'v');
    for (auto _ : state) stab_add(t, "Content-Length", value.c_str());
    stab_delete(t);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StabReplace)->Arg(8)->Arg(100);

// Looks up present keys, case folded, in a table of n entries.
void BM_StabGet(benchmark::State& state)
{
    auto keys = make_keys(static_cast<int>(state.range(0)));
    stab_t* t = stab_new(nullptr);
    for (const auto& k : keys) stab_addn(t, k.c_str(), 42);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(stab_getn(t, keys[i].c_str()));
        if (++i == keys.size()) i = 0;
    }
    stab_delete(t);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StabGet)->Arg(16)->Arg(1000)->Arg(10000);

void BM_StabEncodeDecode(benchmark::State& state)
{
    stab_t* t = stab_new(nullptr);
    for (const auto& k : make_keys(50)) stab_add(t, k.c_str(), "a value with spaces & symbols");
    for (auto _ : state) {
        char* text = stab_encode(t);
        stab_t* back = stab_new(nullptr);
        stab_decode(back, text);
        stab_delete(back);
        pool_default_free(text);
    }
    stab_delete(t);
    state.SetItemsProcessed(state.iterations() * 50);
}
BENCHMARK(BM_StabEncodeDecode);

}  // namespace
