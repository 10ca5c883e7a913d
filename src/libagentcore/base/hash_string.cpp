// The string hash and key comparisons of the hash tables.  The hash is a
// weighted byte sum kept to 16 bits; it is stored in items' links and
// decides bucket (and so iteration) order, which shows in encoded string
// tables, so its exact definition must not change.
#include <cstring>

#include "base/hash.h"

namespace {

constexpr int hash_weights[16] = {1, 3, 7, 11, 13, 17, 23, 29, 31, 37, 41, 43, 47, 53, 59, 61};
constexpr size_t hash_max_bytes = 128;

// Lower-cases ASCII letters only (the classic locale), whatever the
// process locale is.
unsigned char fold(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

template <bool Fold>
uint16_t weighted_sum(const char* key, size_t len)
{
    if (!key) return 0;
    if (len > hash_max_bytes) len = hash_max_bytes;
    unsigned sum = 0;
    for (size_t i = 0; i < len; ++i) {
        auto byte = static_cast<unsigned char>(key[i]);
        if (Fold) byte = fold(byte);
        // Bytes count as signed: bytes above 0x7F subtract.
        sum += static_cast<unsigned>(static_cast<signed char>(byte) * hash_weights[i % 16]);
    }
    return static_cast<uint16_t>(sum);
}

const char* item_key(const void* item)
{
    return item ? *static_cast<const char* const*>(item) : nullptr;
}

}  // namespace

uint16_t hash_stringn(const char* key, size_t len)
{
    return weighted_sum<false>(key, len);
}

uint16_t hash_string(const char* key)
{
    return key ? hash_stringn(key, std::strlen(key)) : 0;
}

uint16_t hash_string_icasen(const char* key, size_t len)
{
    return weighted_sum<true>(key, len);
}

uint16_t hash_string_icase(const char* key)
{
    return key ? hash_string_icasen(key, std::strlen(key)) : 0;
}

int hash_string_comparer(const char* key, const void* item)
{
    const char* other = item_key(item);
    if (!key || !other) return key != other;
    return std::strcmp(key, other);
}

int hash_string_comparer_icase(const char* key, const void* item)
{
    auto* x = reinterpret_cast<const unsigned char*>(key);
    auto* y = reinterpret_cast<const unsigned char*>(item_key(item));
    if (!x || !y) return x != y;
    for (;; ++x, ++y) {
        int cx = fold(*x);
        int cy = fold(*y);
        if (cx != cy || cx == 0) return cx - cy;
    }
}
