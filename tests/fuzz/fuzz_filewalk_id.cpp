// Fuzzes the walk ID of a results download as a client sends it in the
// query: an accepted ID is exactly the decimal text it was read from (no
// sign, blank, leading zero or trailing character), never 0, and every
// decimal number up to 2^64 - 1 is accepted.
#include <inttypes.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "filewalk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The query reaches the handler as a C string: it ends at a NUL.
    const char* text = reinterpret_cast<const char*>(data);
    const std::string query(text, strnlen(text, size));
    const uint64_t id = filewalk_parse_id(query.c_str());
    if (id != 0) {
        char printed[24];
        std::snprintf(printed, sizeof printed, "%" PRIu64, id);
        if (query != printed) std::abort();
    }
    // The number the input's bytes make, read as a whole: it must come back.
    if (size >= 8) {
        uint64_t n;
        std::memcpy(&n, data, sizeof n);
        char text[24];
        std::snprintf(text, sizeof text, "%" PRIu64, n);
        if (filewalk_parse_id(text) != n) std::abort();
    }
    return 0;
}
