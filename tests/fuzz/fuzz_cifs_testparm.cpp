// Fuzzes the parser of testparm's output: any bytes give shares that each
// have a name and a path, neither with a line break, and never [global].
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cifs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& [name, path] : fabric::cifs_parse_testparm(text)) {
        if (name.empty() || path.empty()) std::abort();
        if (name.find('\n') != std::string::npos || path.find('\n') != std::string::npos) std::abort();
        if (strcasecmp(name.c_str(), "global") == 0) std::abort();
    }
    return 0;
}
