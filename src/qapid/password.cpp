/*
 * Creates and checks stored password hashes: password_hash_new draws a salt, digests it around the
 * password and Base64-encodes the salt followed by the digest; password_verify decodes that text,
 * takes the salt from its first four bytes and compares a fresh digest with the stored one.
 */
#include "password.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "base/base64.h"
#include "base/digest.h"
#include "base/pool.h"
#include "base/random.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"

namespace {

constexpr size_t kSaltLength = 4;
constexpr size_t kDigestLength = 16;
using Salt = std::array<unsigned char, kSaltLength>;
using Digest = std::array<unsigned char, kDigestLength>;

// MD5 over salt, password, salt; false when the digest is not available.
bool salted_digest(const Salt& salt, const char* password, Digest& digest)
{
    const digest_piece_t pieces[] = {
        {salt.data(), salt.size()}, {password, std::strlen(password)}, {salt.data(), salt.size()}};
    return digest_md5(pieces, 3, digest.data()) != 0;
}

}  // namespace

char* password_hash_new(const char* password)
{
    // One 32-bit random value gives the salt, least significant byte first: byte i is bits 8i to
    // 8i+7.
    const uint32_t random = tarvex_rand_getu();
    Salt salt{};
    for (size_t i = 0; i < kSaltLength; ++i)
        salt[i] = static_cast<unsigned char>(random >> (8 * i));
    std::array<unsigned char, kSaltLength + kDigestLength> raw{};
    Digest digest{};
    // A null password is hashed as the empty one.
    if (!salted_digest(salt, password ? password : "", digest)) {
        msgs_log(TVX_LOG_ERR, "Error: Unable to compute a password digest.\n");
        return nullptr;
    }
    std::memcpy(raw.data(), salt.data(), kSaltLength);
    std::memcpy(raw.data() + kSaltLength, digest.data(), kDigestLength);
    char* text =
        static_cast<char*>(pool_alloc(nullptr, base64_encode_len(raw.size()) + 1, AC_HERE));
    if (!text) {
        msgs_log_no_memory("password key");
        return nullptr;
    }
    const size_t n = base64_encode_binary(text, raw.data(), raw.size());
    text[n] = '\0';
    return text;
}

bool password_verify(const char* stored, const char* password)
{
    // These checks reject a malformed stored text before anything is decoded into raw, whose 32
    // bytes must hold the decoded length.
    if (!stored || !password || std::strlen(stored) != kPasswordHashLength) return false;
    if (base64_decode_len(stored) < kSaltLength + kDigestLength) return false;
    std::array<unsigned char, 32> raw{};
    if (base64_decode_len(stored) > raw.size()) return false;
    // Exactly salt plus digest, 20 bytes, must come out.
    if (base64_decode_binary(raw.data(), stored) != kSaltLength + kDigestLength) return false;
    Salt salt{};
    std::memcpy(salt.data(), raw.data(), kSaltLength);
    Digest digest{};
    if (!salted_digest(salt, password, digest)) return false;
    return digest_compare(digest.data(), raw.data() + kSaltLength, kDigestLength) == 0;
}
