// XML elements: parsing a request document and serialising a reply of the
// sizes the agent handles (one API call up to a few thousand output rows).
#include <benchmark/benchmark.h>

#include <string>

#include "xml/ox.h"

namespace {

// A reply with `rows` output rows of a few typed children each.
ox_elem* make_reply(int rows)
{
    // Each row gets a name attribute and four typed children. The path contains characters that
    // XML reserves, so serialising and parsing both handle them on every row.
    ox_elem* root = ox_elem_new("tarvex");
    ox_attr_set(root, "version", "1.3");
    ox_elem* results = ox_child_add(root, ox_results_new("passed", nullptr, -1));
    for (int i = 0; i < rows; ++i) {
        ox_elem* row = ox_child_add(results, ox_elem_new("file"));
        ox_attr_set(row, "name", "report.txt");
        ox_child_add_string(row, "path", "/data/projects/<alpha> & beta/report.txt");
        ox_child_add_uint64(row, "size", 1234567890ULL + i);
        ox_child_add_int(row, "owner", 1000 + i);
        // i % 2 alternates the flag, so half the rows are hidden and half are not.
        ox_child_add_bool(row, "hidden", i % 2);
    }
    return root;
}

void BM_OxSerialiseCompact(benchmark::State& state)
{
    ox_elem* reply = make_reply(static_cast<int>(state.range(0)));
    size_t bytes = 0;
    for (auto _ : state) {
        char* buffer = nullptr;
        size_t length = 0;
        ox_elem_sprintf_compact(&buffer, &length, reply);
        // Bytes are summed from the length each call reports, rather than assumed constant.
        bytes += length;
        ox_free(buffer);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    ox_elem_free(reply);
}
BENCHMARK(BM_OxSerialiseCompact)->Arg(1)->Arg(100)->Arg(5000);

void BM_OxParse(benchmark::State& state)
{
    // The parse input is the library's own serialised reply, so it has the same shape as the
    // serialise benchmark.
    ox_elem* reply = make_reply(static_cast<int>(state.range(0)));
    char* text = ox_elem_sprintf(reply);
    ox_elem_free(reply);
    // Copying the text into a std::string lets the library buffer be freed before timing starts.
    std::string document = text;
    ox_free(text);
    for (auto _ : state) {
        ox_elem* root = ox_xml_parse_string(document.c_str(), -1, nullptr);
        benchmark::DoNotOptimize(root);
        ox_elem_free(root);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document.size()));
}
BENCHMARK(BM_OxParse)->Arg(1)->Arg(100)->Arg(5000);

void BM_OxObfuscate(benchmark::State& state)
{
    ox_elem* parent = ox_elem_new("p");
    for (auto _ : state) {
        // Each round adds, reads back, then detaches and frees the child, so the parent holds no
        // pw child when the next round begins.
        ox_elem* child =
            ox_child_add_string_encrypted(parent, "pw", "a password of some length", nullptr);
        char* back = ox_child_get_string_encrypted(parent, "pw", nullptr);
        ox_free(back);
        ox_elem_free(ox_child_detach(parent, child));
    }
    ox_elem_free(parent);
}
BENCHMARK(BM_OxObfuscate);

}  // namespace
