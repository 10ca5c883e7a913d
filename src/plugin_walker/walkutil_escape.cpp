// The escapings of result text.  Readers of the result files undo them
// byte for byte, so the replacements never change (the carriage return's
// "\x0A" included).
#include <cstring>
#include <string_view>

#include "base/pool.h"
#include "runtime/msgs.h"
#include "walkutil.h"

namespace {

using Replacement = std::string_view (*)(char c);

// New string with each character replaced by what replace gives (an empty
// view keeps the character).
char* escape(const char* text, Replacement replace, const char* purpose)
{
    if (!text) return nullptr;
    size_t length = 0;
    for (const char* p = text; *p; ++p) {
        const std::string_view r = replace(*p);
        length += r.empty() ? 1 : r.size();
    }
    auto* out = static_cast<char*>(PALLOC(nullptr, length + 1));
    if (!out) {
        msgs_log_no_memory(purpose);
        return nullptr;
    }
    char* q = out;
    for (const char* p = text; *p; ++p) {
        const std::string_view r = replace(*p);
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

std::string_view xml_replacement(char c)
{
    switch (c) {
        case '"':
            return "&quot;";
        case '&':
            return "&amp;";
        case '\'':
            return "&apos;";
        case '<':
            return "&lt;";
        case '>':
            return "&gt;";
        default:
            return {};
    }
}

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
    return escape(text, xml_replacement, "escaped xml text");
}

char* walkutil_escape_csv(const char* text)
{
    return escape(text, csv_replacement, "escaped csv text");
}
