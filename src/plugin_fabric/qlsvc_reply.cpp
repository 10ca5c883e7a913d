/*
 * Parses the service's replies. qlsvc_reply_end finds the first empty line, and qlsvc_decode_reply
 * checks that the text ends exactly there, reads the code line and decodes each later line as a
 * string table. Any malformed part rejects the whole reply. Records decoded before the failure may
 * stay in the reply.
 */
#include "qlsvc_reply.h"

#include <charconv>
#include <string>

namespace fabric {

namespace {

// Example: "0x80070005" is read in hexadecimal and "5" in decimal. "0x" alone has no digits after
// the prefix test, so it is read as decimal and fails at the 'x'. A sign is refused even after
// "0x".
std::optional<uint32_t> parse_code(std::string_view text)
{
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    uint32_t value = 0;
    if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

StabPtr decode_record(std::string_view line)
{
    // A record holds key=value pairs; a bare word is not one.
    if (line.find('=') == std::string_view::npos) return nullptr;
    StabPtr table(stab_new2(STAB_CASE_SENSITIVE, nullptr));
    if (!table) return nullptr;
    const std::string text(line);
    // The line is copied because stab_decode needs a NUL-terminated string.
    if (stab_decode(table.get(), text.c_str()) != 0) return nullptr;
    return table;
}

}  // namespace

std::optional<size_t> qlsvc_reply_end(std::string_view received)
{
    // The code line is never empty, so the first empty line ends the reply.
    const auto end = received.find("\n\n");
    if (end == std::string_view::npos) return std::nullopt;
    return end + 2;
}

bool qlsvc_decode_reply(std::string_view text, QlsvcReply* reply)
{
    if (text.size() > kQlsvcReplyLimit || text.find('\0') != std::string_view::npos) return false;
    const auto end = qlsvc_reply_end(text);
    if (!end || *end != text.size()) return false;
    // After this, every line including the last ends in '\n', so the record loop always finds one.
    // "0\n\n" becomes "0\n", which holds a code and no records, while "\n\n" leaves an empty code
    // line that fails.
    text.remove_suffix(1);  // the empty line's newline
    const auto first = text.find('\n');
    const auto code = parse_code(text.substr(0, first));
    if (!code) return false;
    reply->code = *code;
    reply->records.clear();
    size_t start = first + 1;
    while (start < text.size()) {
        const auto newline = text.find('\n', start);
        StabPtr record = decode_record(text.substr(start, newline - start));
        if (!record) return false;
        reply->records.push_back(std::move(record));
        start = newline + 1;
    }
    return true;
}

}  // namespace fabric
