// The line format of a key's ".values" file: one value per line, each the
// URL-encoded string-table text form of the keys "name", "type" and "data"
// (name=...&type=...&data=...).  Internal to the store.
//
// The encoding is the string table's own (letters, digits, bytes with the
// high bit and "!()*-._~" as they are, space as "+", every other byte as
// "%XX"), but works on byte strings: multi-string data holds NUL bytes, which
// a string table of C strings cannot carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace regstore_format {

// A value as the store API sees it: REG_SZ data is the text plus its NUL,
// REG_DWORD data the number as 4 native-order bytes, any other type the bytes
// as stored.
struct Value {
    std::string name;
    uint32_t type = 0;
    std::string data;
};

// One line of the file: a value, or a line we could not read, kept verbatim
// so that rewriting the file never loses it.
struct Entry {
    std::optional<std::string> raw;
    std::optional<Value> value;
};

std::string url_encode(std::string_view bytes);
std::string url_decode(std::string_view text);

std::optional<Value> parse_line(std::string_view line);
std::string format_line(const Value& value);

// Malformed lines are logged (warning, with `path` and the line number) and
// kept as raw entries; blank lines are dropped.
std::vector<Entry> parse_file(std::string_view text, const std::string& path);
std::string format_file(const std::vector<Entry>& entries);

}  // namespace regstore_format
