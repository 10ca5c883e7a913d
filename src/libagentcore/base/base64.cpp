// Base64 with the standard alphabet and "=" padding.
#include "base/base64.h"

#include <array>
#include <cstring>

#include "base/str_private.h"

namespace {

// Index i holds the character for the 6-bit value i; the decoding table is built from this same
// string, so the two stay inverse.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of each byte in the alphabet, -1 for every byte outside it.
constexpr std::array<signed char, 256> make_values()
{
    std::array<signed char, 256> values{};
    // Every byte outside the alphabet, '=' included, maps to -1, and that is what ends decoding.
    for (auto& v : values) v = -1;
    for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = (signed char)i;
    return values;
}
constexpr auto kValues = make_values();

int value_of(char c)
{
    return kValues[static_cast<unsigned char>(c)];
}

}  // namespace

AC_API size_t base64_encode_len(size_t n)
{
    // Each started group of three bytes becomes four characters, plus one for the terminator: n =
    // 4 gives 4 * 2 + 1 = 9, and n = 0 gives 1.
    return 4 * ((n + 2) / 3) + 1;
}

AC_API size_t base64_encode_binary(char* buffer, const void* bytes, size_t n)
{
    AC_ASSERT(0 != buffer);
    const auto* in = static_cast<const unsigned char*>(bytes);
    char* out = buffer;
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        unsigned v = (unsigned(in[i]) << 16) | (unsigned(in[i + 1]) << 8) | in[i + 2];
        *out++ = kAlphabet[(v >> 18) & 63];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = kAlphabet[(v >> 6) & 63];
        *out++ = kAlphabet[v & 63];
    }
    // One or two bytes remain. The missing bytes count as zero, and each one becomes '=': "M"
    // gives 0x4D0000, encoded as "TQ==".
    if (size_t rest = n - i; rest > 0) {
        unsigned v = unsigned(in[i]) << 16;
        if (rest == 2) v |= unsigned(in[i + 1]) << 8;
        *out++ = kAlphabet[(v >> 18) & 63];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        *out++ = '=';
    }
    *out = '\0';
    return size_t(out - buffer);
}

AC_API char* base64_encode(const char* string)
{
    if (!string) return nullptr;
    size_t n = std::strlen(string);
    char* out = tvx_str::alloc(base64_encode_len(n), "base64_encode");
    if (out) base64_encode_binary(out, string, n);
    return out;
}

AC_API size_t base64_decode_len(const char* text)
{
    size_t n = text ? std::strlen(text) : 0;
    // Padding is not subtracted, so this is only a bound: "TQ==" gives 3 + 1 = 4 although just one
    // byte decodes.
    return (n + 3) / 4 * 3 + 1;
}

AC_API size_t base64_decode_binary(void* buffer, const char* text)
{
    AC_ASSERT(0 != buffer);
    auto* out = static_cast<unsigned char*>(buffer);
    size_t written = 0;
    unsigned bits = 0;  // pending bits, most significant first
    int pending = 0;    // how many of them
    for (const char* p = text; p && *p; ++p) {
        int v = value_of(*p);
        if (v < 0) break;
        bits = (bits << 6) | unsigned(v);
        pending += 6;
        // One byte is emitted per 8 bits: "TQ" gives values 19 and 16, so bits is 1232 with 12
        // pending, and the byte is 1232 >> 4 = 77 with 4 bits left over.
        if (pending >= 8) {
            pending -= 8;
            out[written++] = static_cast<unsigned char>(bits >> pending);
            bits &= (1u << pending) - 1;
        }
    }
    out[written] = 0;
    return written;
}

AC_API char* base64_decode(const char* text)
{
    if (!text) return nullptr;
    char* out = tvx_str::alloc(base64_decode_len(text), "base64_decode");
    if (out) base64_decode_binary(out, text);
    return out;
}
