// Helpers shared by the string toolkit's source files; not exported.
#pragma once

#include <cstddef>
#include <string_view>

namespace tvx_str {

// New untracked block of size bytes; logs the shortage under label and
// returns null when memory runs out.
char* alloc(size_t size, const char* label);
// New untracked terminated copy of text, as alloc.
char* copy(std::string_view text, const char* label);

// Classic-locale character classes, independent of the process locale.
constexpr char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}
constexpr char ascii_upper(char c)
{
    return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}
constexpr bool ascii_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}
constexpr bool ascii_alpha(char c)
{
    return ascii_lower(c) >= 'a' && ascii_lower(c) <= 'z';
}

}  // namespace tvx_str
