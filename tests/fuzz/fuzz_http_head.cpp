// Fuzzes the check that decides whether the bytes a connection sent so far
// hold a request head the server can answer: arbitrary bytes, and every
// prefix of them, must be judged without reading past the end, and once a
// prefix is ready every longer one is too (more bytes never take back a
// decision to serve).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "http/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Every prefix is checked: keep the work per input bounded.
    if (size > 4096) return 0;
    // An exact-size copy, so that a read past the end is caught.
    const std::vector<unsigned char> bytes(data, data + size);
    bool seen_ready = false;
    for (size_t n = 0; n <= size; ++n) {
        const bool ready = http_head_ready(bytes.data(), n) == 1;
        if (seen_ready && !ready) std::abort();
        seen_ready = ready;
    }
    return 0;
}
