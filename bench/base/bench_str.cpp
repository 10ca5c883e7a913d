// Growable formatted buffers and Base64 coding speed.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/base64.h"
#include "base/pool.h"
#include "base/str.h"

// Building a reply text of range(0) short lines, as the page and report
// builders do.
static void BM_StrAppendLines(benchmark::State& state)
{
    const int lines = int(state.range(0));
    for (auto _ : state) {
        // The buffer starts as null with size 0, so the first str_append allocates and later calls
        // grow it through the pointers.
        char* text = nullptr;
        size_t size = 0;
        for (int i = 0; i < lines; ++i)
            str_append(&text, &size, "<row id=\"%d\">%s</row>\n", i, "value");
        benchmark::DoNotOptimize(text);
        pool_default_free(text);
    }
    state.SetItemsProcessed(state.iterations() * lines);
}
BENCHMARK(BM_StrAppendLines)->Arg(100)->Arg(10000);

// The same with the caller tracking the length, which spares a strlen per
// append.
static void BM_StrAppendLenLines(benchmark::State& state)
{
    const int lines = int(state.range(0));
    for (auto _ : state) {
        char* text = nullptr;
        size_t size = 0, len = 0;
        for (int i = 0; i < lines; ++i)
            len = str_append_len(&text, &size, len, "<row id=\"%d\">%s</row>\n", i, "value");
        benchmark::DoNotOptimize(text);
        pool_default_free(text);
    }
    state.SetItemsProcessed(state.iterations() * lines);
}
BENCHMARK(BM_StrAppendLenLines)->Arg(100)->Arg(10000);

static void BM_Base64Encode(benchmark::State& state)
{
    std::vector<unsigned char> bytes(size_t(state.range(0)));
    // 131 is odd, so i * 131 taken modulo 256 hits every byte value once in each 256 consecutive
    // positions. This gives a varied pattern rather than runs.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = (unsigned char)(i * 131);
    // The output is sized once from base64_encode_len, outside the loop, so only the encoding
    // itself is timed.
    std::vector<char> out(base64_encode_len(bytes.size()));
    for (auto _ : state) {
        benchmark::DoNotOptimize(base64_encode_binary(out.data(), bytes.data(), bytes.size()));
    }
    // The count is of raw bytes, both here and in the decode benchmark, so the two rates share a
    // unit.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64Encode)->Arg(64)->Arg(1 << 20);

static void BM_Base64Decode(benchmark::State& state)
{
    std::vector<unsigned char> bytes(size_t(state.range(0)));
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = (unsigned char)(i * 131);
    std::vector<char> text(base64_encode_len(bytes.size()));
    base64_encode_binary(text.data(), bytes.data(), bytes.size());
    // The decode buffer is sized from the encoded text, which is prepared once before timing.
    std::vector<unsigned char> out(base64_decode_len(text.data()));
    for (auto _ : state) benchmark::DoNotOptimize(base64_decode_binary(out.data(), text.data()));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64Decode)->Arg(64)->Arg(1 << 20);
