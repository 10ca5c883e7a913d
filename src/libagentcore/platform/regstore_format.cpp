// Reading and writing the lines of a key's ".values" file.
#include "platform/regstore_format.h"

#include <strings.h>

#include <charconv>
#include <cstring>

#include "platform/regstore.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"

namespace regstore_format {

namespace {

// Only high-bit bytes, ASCII letters and digits, and "!()*-._~" pass through unencoded. The c !=
// '\0' test is needed because strchr also finds the string's own terminator, so without it a NUL
// byte would be copied raw instead of becoming "%00".
bool copied_as_is(unsigned char c)
{
    if (c >= 0x80) return true;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::strchr("!()*-._~", c) != nullptr && c != '\0';
}

// Accepts either case, so "%0a" and "%0A" decode alike; -1 marks a non-hex character.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Strict decimal: digits only, no sign, no overflow.
std::optional<uint32_t> parse_u32(std::string_view text)
{
    uint32_t n = 0;
    if (text.empty()) return std::nullopt;
    // For an unsigned target from_chars rejects a sign and leading spaces, and overflow sets ec:
    // "4294967295" gives 4294967295 while "4294967296" fails. The end check rejects trailing text
    // such as "12x".
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

// The pieces of one line, as the string table reads them: split at "&",
// each at its first "="; a piece without "=" has the value "1"; a key given
// twice keeps its last value.  Keys are matched ignoring case.
struct Fields {
    std::optional<std::string> name, type, data;
};

// Empty pieces from "&&" or a trailing "&" are skipped, and unknown keys are ignored. For example
// "name=a&type&type=4" first sets type to "1" and then overrides it with "4".
Fields split_fields(std::string_view line)
{
    Fields f;
    while (true) {
        size_t amp = line.find('&');
        std::string_view piece = line.substr(0, amp);
        if (!piece.empty()) {
            size_t eq = piece.find('=');
            // The key is decoded before matching, so "na%6De" still counts as "name".
            std::string key = url_decode(piece.substr(0, eq));
            std::string value =
                eq == std::string_view::npos ? "1" : url_decode(piece.substr(eq + 1));
            if (::strcasecmp(key.c_str(), "name") == 0)
                f.name = std::move(value);
            else if (::strcasecmp(key.c_str(), "type") == 0)
                f.type = std::move(value);
            else if (::strcasecmp(key.c_str(), "data") == 0)
                f.data = std::move(value);
        }
        if (amp == std::string_view::npos) break;
        line.remove_prefix(amp + 1);
    }
    return f;
}

}  // namespace

std::string url_encode(std::string_view bytes)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 3 / 2);
    for (char ch : bytes) {
        auto c = static_cast<unsigned char>(ch);
        if (copied_as_is(c)) {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            // High nibble then low nibble, e.g. byte 0x0A becomes "%0A".
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string url_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
                   hex_digit(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<Value> parse_line(std::string_view line)
{
    Fields f = split_fields(line);
    // Name and type are required; a missing data field means empty data.
    if (!f.name || !f.type) return std::nullopt;
    std::optional<uint32_t> type = parse_u32(*f.type);
    if (!type) return std::nullopt;
    Value v{std::move(*f.name), *type, f.data.value_or("")};
    switch (v.type) {
        case REG_SZ:
            // Text ends at its first NUL, as it would when read back.
            v.data.resize(std::strlen(v.data.c_str()));
            v.data += '\0';
            break;
        case REG_DWORD: {
            std::optional<uint32_t> n = parse_u32(v.data);
            if (!n) return std::nullopt;
            // Non-decimal DWORD data makes the whole line malformed, so it is kept raw rather than
            // read as 0.
            v.data.assign(reinterpret_cast<const char*>(&*n), sizeof(uint32_t));
            break;
        }
        default:
            break;  // multi-strings and other types: the bytes as stored
    }
    return v;
}

std::string format_line(const Value& v)
{
    std::string data;
    if (v.type == REG_SZ) {
        // The text is written without its NUL and anything after it, matching what parse_line
        // rebuilds on reading.
        data = v.data.substr(0, std::strlen(v.data.c_str()));
    } else if (v.type == REG_DWORD && v.data.size() == sizeof(uint32_t)) {
        uint32_t n = 0;
        std::memcpy(&n, v.data.data(), sizeof n);
        data = std::to_string(n);
    } else {
        data = v.data;
    }
    return "name=" + url_encode(v.name) + "&type=" + std::to_string(v.type) +
           "&data=" + url_encode(data);
}

std::vector<Entry> parse_file(std::string_view text, const std::string& path)
{
    std::vector<Entry> entries;
    int number = 0;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // The last line is consumed even without a trailing newline. number counts blank lines
        // too, so warnings name the real line of the file.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        ++number;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Whitespace-only lines get no entry, so the next rewrite drops them.
        if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
        if (std::optional<Value> v = parse_line(line)) {
            entries.push_back(Entry{std::nullopt, std::move(v)});
        } else {
            msgs_log(TVX_LOG_WARNING, "Skipping malformed line %d of %s\n", number, path.c_str());
            // The raw line has already lost any "\r", so format_file writes it back ending in a
            // plain "\n".
            entries.push_back(Entry{std::string(line), std::nullopt});
        }
    }
    return entries;
}

std::string format_file(const std::vector<Entry>& entries)
{
    std::string text;
    for (const Entry& e : entries) {
        // Entries keep their order, and every line, the last included, ends in "\n".
        text += e.value ? format_line(*e.value) : *e.raw;
        text += '\n';
    }
    return text;
}

}  // namespace regstore_format
