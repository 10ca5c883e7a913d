// Fuzzes HTTP date parsing: any text, and a date that parses must print back
// (RFC 1123 form) to a text that parses to the same instant.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "http/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const time_t t = http_parse_date(text.c_str());
    if (t <= 0) return 0;
    std::tm fields{};
    if (!gmtime_r(&t, &fields)) return 0;
    char printed[64];
    if (!std::strftime(printed, sizeof printed, "%a, %d %b %Y %H:%M:%S GMT", &fields)) return 0;
    // Four-digit years only: the printed form cannot carry others.
    if (fields.tm_year + 1900 < 1000 || fields.tm_year + 1900 > 9999) return 0;
    if (http_parse_date(printed) != t) std::abort();
    return 0;
}
