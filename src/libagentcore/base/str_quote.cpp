// Quoting for shells, Perl strings, tab-separated spreadsheets, XML text and
// CSV fields.  Each returns the text itself when nothing needs changing, so
// the common case costs no allocation.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/str.h"
#include "base/str_private.h"

namespace {

// What one input byte becomes; an empty view means "unchanged".
using Replacer = std::string_view (*)(char c);

// Applies a byte-wise replacement; returns text itself (flag 0) when no byte
// changes, else a new string (flag 1).  Null with flag 0 when memory runs out.
char* quote_bytes(const char* text, int* allocated, Replacer replace, std::string_view open,
                  std::string_view close, bool force_enclose, const char* label)
{
    if (allocated) *allocated = 0;
    if (!text) return nullptr;
    std::string_view in(text);
    size_t extra = 0;
    bool changed = false;
    for (char c : in) {
        std::string_view r = replace(c);
        if (!r.empty()) {
            changed = true;
            extra += r.size() - 1;
        }
    }
    bool enclose = force_enclose || (changed && !open.empty());
    if (!changed && !enclose) return const_cast<char*>(text);
    if (!enclose) open = close = {};
    char* out = tvx_str::alloc(in.size() + extra + open.size() + close.size() + 1, label);
    if (!out) return nullptr;
    char* p = out;
    p = std::copy(open.begin(), open.end(), p);
    for (char c : in) {
        std::string_view r = replace(c);
        if (r.empty())
            *p++ = c;
        else
            p = std::copy(r.begin(), r.end(), p);
    }
    p = std::copy(close.begin(), close.end(), p);
    *p = '\0';
    if (allocated) *allocated = 1;
    return out;
}

std::string_view sh_byte(char c)
{
    return c == '\'' ? std::string_view("'\"'\"'") : std::string_view();
}

std::string_view perl_byte(char c)
{
    if (c == '\\') return "\\\\";
    if (c == '\'') return "\\'";
    return {};
}

std::string_view xls_byte(char c)
{
    return c == '\t' ? std::string_view(" ") : std::string_view();
}

// "&" and ">" are escaped beside "<": a bare "&" makes the document
// ill-formed, and an entity-like text such as "&lt;" would otherwise come
// back from the parser as a different text.
std::string_view xml_byte(char c)
{
    switch (c) {
        case '<':
            return "&lt;";
        case '&':
            return "&amp;";
        case '>':
            return "&gt;";
        default:
            return {};
    }
}

std::string_view csv_byte(char c)
{
    return c == '"' ? std::string_view("\"\"") : std::string_view();
}

}  // namespace

AC_API char* str_quote_sh(const char* text, int* allocated)
{
    return quote_bytes(text, allocated, sh_byte, {}, {}, false, "str_quote_sh");
}

AC_API char* str_quote_perl(const char* text, int* allocated)
{
    return quote_bytes(text, allocated, perl_byte, {}, {}, false, "str_quote_perl");
}

AC_API char* str_quote_xls(const char* text, int* allocated)
{
    return quote_bytes(text, allocated, xls_byte, {}, {}, false, "str_quote_xls");
}

AC_API char* str_quote_xml(const char* text, int* allocated)
{
    return quote_bytes(text, allocated, xml_byte, {}, {}, false, "str_quote_xml");
}

// A field holding a separator or a line break must be enclosed as well, or a
// reader would split it; a carriage return counts as a line break.
AC_API char* str_quote_csv(const char* text, int* allocated)
{
    bool needs_enclosing = text && std::strpbrk(text, ",\n\r") != nullptr;
    return quote_bytes(text, allocated, csv_byte, "\"", "\"", needs_enclosing, "str_quote_csv");
}
