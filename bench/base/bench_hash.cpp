// Hash table and array throughput: adds into a growing table, lookups of
// present keys, and array appends and reads.
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/array.h"
#include "base/hash.h"

namespace {

// The hash link is embedded in the item, and the table is told its offset through offsetof. key
// points into the item's own text, so items must stay in place while in a table.
struct Item {
    const char* key;
    hash_link_t link;
    char text[24];
};

std::vector<Item> make_items(int n)
{
    std::vector<Item> items(n);
    for (int i = 0; i < n; ++i) {
        // The longest text here, host-9999.example, is 17 characters and fits the 24-byte buffer.
        // snprintf would truncate anything longer.
        std::snprintf(items[i].text, sizeof items[i].text, "host-%d.example", i);
        items[i].key = items[i].text;
    }
    return items;
}

void BM_HashAdd(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    std::vector<Item> items = make_items(n);
    for (auto _ : state) {
        // The table is created, filled and deleted each iteration, so setup and teardown are part
        // of the per-item figure.
        hash_t* t = hash_new(0, offsetof(Item, link), nullptr, nullptr, nullptr);
        for (Item& it : items) hash_add(t, it.key, &it);
        hash_delete(t);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_HashAdd)->Arg(100)->Arg(10000);

void BM_HashGet(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    std::vector<Item> items = make_items(n);
    hash_t* t =
        hash_new(static_cast<int>(state.range(1)), offsetof(Item, link), nullptr, nullptr, nullptr);
    for (Item& it : items) hash_add(t, it.key, &it);
    size_t i = 0;
    for (auto _ : state) {
        // Walks the keys in insertion order and wraps at n, so every lookup hits a present key.
        benchmark::DoNotOptimize(hash_get(t, items[i].key));
        if (++i == items.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
    hash_delete(t);
}
// Growable tables, and a fixed 101-bucket table as string tables use.
BENCHMARK(BM_HashGet)->Args({100, 0})->Args({10000, 0})->Args({100, 101})->Args({1000, 101});

void BM_ArrayAppend(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        array_t* a = array_new(nullptr);
        // The same pointer is appended n times, since only the growth of the array is being
        // measured.
        for (int i = 0; i < n; ++i) array_append(a, &state);
        array_delete(a);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ArrayAppend)->Arg(10000);

void BM_ArrayGet(benchmark::State& state)
{
    array_t* a = array_new(nullptr);
    for (int i = 0; i < 10000; ++i) array_append(a, &state);
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(array_get(a, i));
        // Wraps at 10000, the count appended above, so every index read is in range.
        if (++i == 10000) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
    array_delete(a);
}
BENCHMARK(BM_ArrayGet);

}  // namespace
