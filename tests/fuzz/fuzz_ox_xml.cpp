// Fuzzes the parse glue: arbitrary bytes through the push parser into
// elements, read in uneven pieces so slice boundaries fall anywhere, then
// the tree serialised and freed.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "xml/ox.h"

namespace {

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t step;  // piece size, taken from the input's first byte

    static long read(void* context, char* buffer, size_t want)
    {
        auto* r = static_cast<Reader*>(context);
        size_t n = want < r->size ? want : r->size;
        if (n > r->step) n = r->step;
        std::memcpy(buffer, r->data, n);
        r->data += n;
        r->size -= n;
        return static_cast<long>(n);
    }
};

int count_sink(const char* text, void* context)
{
    *static_cast<size_t*>(context) += std::strlen(text);
    return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    size_t step = data[0] == 0 ? 2048 : data[0];
    Reader reader{data + 1, size - 1, step};
    char* error = nullptr;
    ox_elem* root = ox_xml_parse(Reader::read, &reader, -1, &error);
    if (root) {
        size_t length = 0;
        ox_elem_encode_cb(root, 0, "p:", count_sink, &length, 1);
        char* text = ox_elem_sprintf(root);
        ox_free(text);
        ox_elem_free(root);
    }
    ox_free(error);
    return 0;
}
