// Fuzzes request-URI splitting: every part that comes back must be a piece
// of the input, and a refusal leaves no part behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http/http.h"
#include "runtime/syslog.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char dir[] = "/tmp/fuzz_http_uri.XXXXXX";
    if (mkdtemp(dir)) syslog_force_directory(dir);
    syslog_echo_to_console(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string uri(reinterpret_cast<const char*>(data), size);
    http_uri_t parts{};
    const int ok = http_qapid_parse_uri(uri.c_str(), &parts);
    for (const char* part : {parts.hu_scheme, parts.hu_authority, parts.hu_path, parts.hu_query}) {
        if (!ok && part) std::abort();
        if (part && !std::strstr(uri.c_str(), part)) std::abort();
    }
    if (ok && !parts.hu_path) std::abort();  // the path group always takes part
    http_uri_free(&parts);
    return 0;
}
