// Obfuscated string children: the text run through the RC4 keystream and
// stored as lowercase hexadecimal.  Peers read and write this format with
// the same built-in key, so it must stay RC4 exactly; it keeps a value
// from a casual look and is no protection against anyone who has the key.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/pool.h"
#include "runtime/msgs.h"
#include "xml/ox.h"

namespace {

constexpr const char* kDefaultKey = "k7Qv2LmX9tRz4wBn";
constexpr size_t kKeyLength = 16;

const char* key_or_default(const char* key)
{
    const char* k = key ? key : kDefaultKey;
    AC_ASSERT(std::strlen(k) == kKeyLength);
    return k;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

AC_API void ox_encrypt_basic(const char* key, const unsigned char* input, unsigned char* output,
                             size_t length)
{
    const auto* k = reinterpret_cast<const unsigned char*>(key_or_default(key));
    AC_ASSERT(length == 0 || (input != nullptr && output != nullptr));
    uint8_t s[256];
    for (int i = 0; i < 256; ++i) s[i] = static_cast<uint8_t>(i);
    uint8_t j = 0;
    for (int i = 0; i < 256; ++i) {
        j = static_cast<uint8_t>(j + k[i % kKeyLength] + s[i]);
        std::swap(s[i], s[j]);
    }
    uint8_t i = 0;
    j = 0;
    for (size_t n = 0; n < length; ++n) {
        i = static_cast<uint8_t>(i + 1);
        j = static_cast<uint8_t>(j + s[i]);
        std::swap(s[i], s[j]);
        output[n] = input[n] ^ s[static_cast<uint8_t>(s[i] + s[j])];
    }
}

AC_API ox_elem* ox_child_add_string_encrypted(ox_elem* parent, const char* name, const char* text,
                                              const char* key)
{
    if (!parent || !name || !text) {
        errno = EINVAL;
        return nullptr;
    }
    static const char kDigits[] = "0123456789abcdef";
    size_t length = std::strlen(text);
    auto* hex = static_cast<char*>(pool_alloc(nullptr, 2 * length + 1, AC_HERE));
    if (!hex) {
        msgs_log_no_memory("obfuscated text");
        errno = ENOMEM;
        return nullptr;
    }
    // The transform runs in place over the bytes, which are then spread out
    // into two digits each from the back so nothing is overwritten early.
    auto* bytes = reinterpret_cast<unsigned char*>(hex);
    ox_encrypt_basic(key, reinterpret_cast<const unsigned char*>(text), bytes, length);
    for (size_t n = length; n-- > 0;) {
        unsigned char b = bytes[n];
        hex[2 * n] = kDigits[b >> 4];
        hex[2 * n + 1] = kDigits[b & 0x0f];
    }
    hex[2 * length] = '\0';
    ox_elem* child = ox_child_add_string(parent, name, hex);
    ox_free(hex);
    return child;
}

AC_API char* ox_child_get_string_encrypted(ox_elem* element, const char* name, const char* key)
{
    const char* hex = ox_child_get_string(element, name);
    if (!hex) return nullptr;
    size_t digits = std::strlen(hex);
    for (size_t n = 0; n < digits; ++n)
        if (hex_value(hex[n]) < 0) {
            errno = EINVAL;
            return nullptr;
        }
    // An odd trailing digit carries no whole byte and is ignored.
    size_t length = digits / 2;
    auto* text = static_cast<char*>(pool_alloc(nullptr, length + 1, AC_HERE));
    if (!text) {
        msgs_log_no_memory("obfuscated text");
        errno = ENOMEM;
        return nullptr;
    }
    auto* bytes = reinterpret_cast<unsigned char*>(text);
    for (size_t n = 0; n < length; ++n)
        bytes[n] =
            static_cast<unsigned char>(hex_value(hex[2 * n]) << 4 | hex_value(hex[2 * n + 1]));
    ox_encrypt_basic(key, bytes, bytes, length);
    text[length] = '\0';
    return text;
}
