// The one-line text form of string tables: URL coding of single strings,
// whole tables encoded as "key=value&key=value", and trimming of encoded
// text to a length limit.
#include <cstring>
#include <string_view>
#include <utility>

#include "base/pool.h"
#include "base/stab.h"
#include "base/stab_impl.h"
#include "base/str.h"
#include "runtime/msgs.h"

namespace stab_detail {

char fold(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

int compare_icase(std::string_view a, std::string_view b)
{
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        auto ca = static_cast<unsigned char>(fold(a[i]));
        auto cb = static_cast<unsigned char>(fold(b[i]));
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

Buffer::~Buffer()
{
    pool_free(nullptr, data_);
}

bool Buffer::reserve(size_t capacity)
{
    if (capacity < capacity_) return true;
    size_t grown = capacity_ ? capacity_ * 2 : 64;
    if (grown <= capacity) grown = capacity + 1;
    auto* data = static_cast<char*>(PREALLOC(nullptr, data_, grown));
    if (!data) return false;
    data_ = data;
    capacity_ = grown;
    return true;
}

bool Buffer::append(std::string_view text)
{
    if (!reserve(length_ + text.size() + 1)) return false;
    std::memcpy(data_ + length_, text.data(), text.size());
    length_ += text.size();
    data_[length_] = '\0';
    return true;
}

char* Buffer::release()
{
    if (!data_ && !reserve(1)) return nullptr;
    data_[length_] = '\0';
    char* text = data_;
    data_ = nullptr;
    length_ = capacity_ = 0;
    return text;
}

}  // namespace stab_detail

namespace {

constexpr char kHex[] = "0123456789ABCDEF";
constexpr const char* kDefaultStops = "\r\n\f\t ";

// Bytes that pass through encoding unchanged.  Bytes with the high bit set
// are kept so that UTF-8 text stays readable in settings files.
bool is_plain(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    if (c & 0x80) return true;
    return std::strchr("!()*-._~", c) != nullptr && c != '\0';
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

size_t encoded_length(std::string_view text)
{
    size_t n = 0;
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        n += (is_plain(u) || c == ' ') ? 1 : 3;
    }
    return n;
}

// Writes the encoding of text at out (which has room for it).
char* encode_to(std::string_view text, char* out)
{
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (is_plain(u)) {
            *out++ = c;
        } else if (c == ' ') {
            *out++ = '+';
        } else {
            *out++ = '%';
            *out++ = kHex[u >> 4];
            *out++ = kHex[u & 0x0F];
        }
    }
    return out;
}

// Decodes text at out (decoding never lengthens); returns the end.
char* decode_to(std::string_view text, char* out)
{
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            *out++ = ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            *out++ = static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            *out++ = c;
        }
    }
    return out;
}

std::string_view view_of(const char* text)
{
    return text ? std::string_view(text) : "";
}

}  // namespace

bool stab_detail::encode_into(std::string_view text, Buffer& out)
{
    size_t start = out.length();
    if (!out.reserve(start + encoded_length(text) + 1)) return false;
    char scratch[3 * 64];
    // Encode in slices so the buffer only ever grows through append.
    while (!text.empty()) {
        std::string_view slice = text.substr(0, 64);
        char* end = encode_to(slice, scratch);
        if (!out.append(std::string_view(scratch, static_cast<size_t>(end - scratch))))
            return false;
        text.remove_prefix(slice.size());
    }
    return true;
}

bool stab_detail::decode_into(std::string_view text, Buffer& out)
{
    char scratch[64];
    while (!text.empty()) {
        // Never split a "%XX" escape between two slices.
        size_t take = text.size() < sizeof scratch ? text.size() : sizeof scratch - 2;
        if (take < text.size()) {
            if (text[take - 1] == '%')
                take -= 1;
            else if (take >= 2 && text[take - 2] == '%')
                take -= 2;
        }
        std::string_view slice = text.substr(0, take);
        char* end = decode_to(slice, scratch);
        if (!out.append(std::string_view(scratch, static_cast<size_t>(end - scratch))))
            return false;
        text.remove_prefix(take);
    }
    return true;
}

AC_API char* stab_encode_url_n(const char* text, size_t length, char** buffer, size_t* size)
{
    AC_ASSERT(0 != buffer);
    AC_ASSERT(0 != size);
    std::string_view in = text ? std::string_view(text, length) : "";
    if (!str_ensure(buffer, size, encoded_length(in))) return nullptr;
    *encode_to(in, *buffer) = '\0';
    return *buffer;
}

AC_API char* stab_encode_url(const char* text, char** buffer, size_t* size)
{
    return stab_encode_url_n(text, view_of(text).size(), buffer, size);
}

AC_API char* stab_decode_url_n(const char* text, size_t length, char** buffer, size_t* size,
                               size_t* decoded_length)
{
    AC_ASSERT(0 != buffer);
    AC_ASSERT(0 != size);
    std::string_view in = text ? std::string_view(text, length) : "";
    if (!str_ensure(buffer, size, in.size())) return nullptr;
    char* end = decode_to(in, *buffer);
    *end = '\0';
    if (decoded_length) *decoded_length = static_cast<size_t>(end - *buffer);
    return *buffer;
}

AC_API char* stab_decode_url(const char* text, char** buffer, size_t* size)
{
    return stab_decode_url_n(text, view_of(text).size(), buffer, size, nullptr);
}

AC_API char* stab_encode(stab_t* table)
{
    AC_ASSERT(0 != table);
    stab_detail::Buffer out;
    stab_iter_t iter;
    for (const char* key = stab_first(table, &iter); key; key = stab_next(table, &iter)) {
        if ((out.length() && !out.push('&')) || !stab_detail::encode_into(key, out) ||
            !out.push('=') || !stab_detail::encode_into(stab_get(table, key), out)) {
            msgs_log_no_memory("encoded table");
            return nullptr;
        }
    }
    return out.length() ? out.release() : nullptr;
}

AC_API int stab_decode(stab_t* table, const char* text)
{
    AC_ASSERT(0 != table);
    std::string_view rest = view_of(text);
    stab_detail::Buffer key;
    stab_detail::Buffer value;
    while (!rest.empty()) {
        size_t amp = rest.find('&');
        std::string_view piece = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        // Doubled or stray "&" separate nothing; an entry with an empty key
        // made from them would only be noise in the table.
        if (piece.empty()) continue;
        size_t eq = piece.find('=');
        key.clear();
        value.clear();
        bool ok = stab_detail::decode_into(piece.substr(0, eq), key);
        ok = ok &&
             (eq == std::string_view::npos ? value.append("1")
                                           : stab_detail::decode_into(piece.substr(eq + 1), value));
        if (!ok) {
            msgs_log_no_memory("decoded table");
            return 3;
        }
        int result = stab_add(table, key.c_str(), value.c_str());
        if (result != 0) return result;
    }
    return 0;
}

namespace {

// The last encoded unit of url[0, n): its decoded byte and its length.
std::pair<char, size_t> last_unit(const char* url, size_t n)
{
    if (n >= 3 && url[n - 3] == '%' && hex_value(url[n - 2]) >= 0 && hex_value(url[n - 1]) >= 0) {
        return {static_cast<char>(hex_value(url[n - 2]) * 16 + hex_value(url[n - 1])), 3};
    }
    return {url[n - 1] == '+' ? ' ' : url[n - 1], 1};
}

}  // namespace

AC_API char* stab_trim_encoded_url(char* url, size_t length, const char* stops)
{
    AC_ASSERT(0 != url);
    if (!stops || !*stops) stops = kDefaultStops;
    size_t n = std::strlen(url);
    if (n <= length) return url;
    n = length;
    url[n] = '\0';
    // Cut back to a whole word: drop encoded units until the text ends with
    // a stop character, so a shortened value never ends in half an escape or
    // half a word.
    while (n > 0) {
        auto [byte, unit] = last_unit(url, n);
        if (byte != '\0' && std::strchr(stops, byte)) break;
        n -= unit;
        url[n] = '\0';
    }
    return url;
}
