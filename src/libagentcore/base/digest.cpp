/*
 * Computes MD5 and SHA-256 digests through the OpenSSL EVP interface over a sequence of pieces fed
 * in order, so a concatenation is hashed without building it. The hex form builds on the MD5
 * digest, and the comparison is a constant-time memory compare. Every digest function returns 1 on
 * success and 0 on any failure.
 */
#include "base/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

using Context = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

int run_digest(const EVP_MD* md, const digest_piece_t* pieces, size_t count, unsigned char* out,
               unsigned expected)
{
    Context ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || !md || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return 0;
    // Empty pieces are skipped, so their data pointer may be null.
    for (size_t i = 0; i < count; ++i)
        if (pieces[i].dp_length &&
            EVP_DigestUpdate(ctx.get(), pieces[i].dp_data, pieces[i].dp_length) != 1)
            return 0;
    unsigned length = 0;
    return EVP_DigestFinal_ex(ctx.get(), out, &length) == 1 && length == expected ? 1 : 0;
}

}  // namespace

AC_API int digest_md5(const digest_piece_t* pieces, size_t count,
                      unsigned char out[DIGEST_MD5_LENGTH])
{
    return run_digest(EVP_md5(), pieces, count, out, DIGEST_MD5_LENGTH);
}

AC_API int digest_sha256(const digest_piece_t* pieces, size_t count,
                         unsigned char out[DIGEST_SHA256_LENGTH])
{
    return run_digest(EVP_sha256(), pieces, count, out, DIGEST_SHA256_LENGTH);
}

AC_API int digest_md5_hex(const char* text, char out[2 * DIGEST_MD5_LENGTH + 1])
{
    if (!text) return 0;
    const digest_piece_t piece{text, std::strlen(text)};
    unsigned char raw[DIGEST_MD5_LENGTH];
    if (!digest_md5(&piece, 1, raw)) return 0;
    // Size 3 leaves room for the terminator each write adds; the last one lands at out[32].
    for (size_t i = 0; i < DIGEST_MD5_LENGTH; ++i) std::snprintf(out + 2 * i, 3, "%02x", raw[i]);
    return 1;
}

AC_API int digest_compare(const void* a, const void* b, size_t n)
{
    return CRYPTO_memcmp(a, b, n);
}
