// The escapings of result text.  Readers of the result files undo them
// byte for byte, so the replacements never change (the carriage return's
// "\x0A" included).
#include <cstring>
#include <string_view>

#include "base/pool.h"
#include "runtime/msgs.h"
#include "walkutil.h"
#include "xml/ox.h"

namespace {

std::string_view csv_replacement(char c)
{
    switch (c) {
        case '\n':
            return "\\n";
        case '\r':
            return "\\x0A";
        case '\'':
            return "''";
        case '\\':
            return "\\\\";
        default:
            return {};
    }
}

}  // namespace

char* walkutil_escape_xml(const char* text)
{
    // The five markup characters, as in every attribute the core writes.
    return text ? ox_xml_escape(text, 0) : nullptr;
}

char* walkutil_escape_csv(const char* text)
{
    if (!text) return nullptr;
    size_t length = 0;
    for (const char* p = text; *p; ++p) {
        const std::string_view r = csv_replacement(*p);
        length += r.empty() ? 1 : r.size();
    }
    auto* out = static_cast<char*>(PALLOC(nullptr, length + 1));
    if (!out) {
        msgs_log_no_memory("escaped csv text");
        return nullptr;
    }
    char* q = out;
    for (const char* p = text; *p; ++p) {
        const std::string_view r = csv_replacement(*p);
        if (r.empty()) {
            *q++ = *p;
        } else {
            std::memcpy(q, r.data(), r.size());
            q += r.size();
        }
    }
    *q = '\0';
    return out;
}
