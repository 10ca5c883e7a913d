/*
 * Tests for the password module. hash_of() obtains a stored text for a password. One test decodes
 * that text and recomputes its digest with OpenSSL's MD5, independently of the module. The others
 * check that verification accepts only the same password, that each hash uses a fresh salt, and
 * that malformed or null inputs never verify.
 */
#include "password.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "base/base64.h"
#include "base/pool.h"

namespace {

// Copies the module's text before freeing it. A null result fails the test and yields "".
std::string hash_of(const char* password)
{
    char* text = password_hash_new(password);
    EXPECT_NE(text, nullptr);
    std::string out = text ? text : "";
    pool_default_free(text);
    return out;
}

}  // namespace

// The stored form is Base64 of salt (4 bytes) and MD5(salt, password,
// salt), computed here independently of the module.
TEST(Password, StoredFormIsSaltAndSaltedDigest)
{
    const std::string stored = hash_of("marble");
    // The decoded text must give exactly 20 bytes: a 4-byte salt followed by a 16-byte digest.
    ASSERT_EQ(stored.size(), kPasswordHashLength);
    // Larger than the 20 decoded bytes, so a longer decode still fits.
    unsigned char raw[32] = {};
    ASSERT_EQ(base64_decode_binary(raw, stored.c_str()), 20u);
    unsigned char expected[16];
    unsigned length = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    EVP_DigestUpdate(ctx, raw, 4);
    EVP_DigestUpdate(ctx, "marble", 6);
    EVP_DigestUpdate(ctx, raw, 4);
    EVP_DigestFinal_ex(ctx, expected, &length);
    EVP_MD_CTX_free(ctx);
    EXPECT_EQ(std::memcmp(raw + 4, expected, 16), 0);
}

TEST(Password, VerifiesOnlyTheSamePassword)
{
    const std::string stored = hash_of("Secret1");
    EXPECT_TRUE(password_verify(stored.c_str(), "Secret1"));
    // Case, a missing last character and empty input each fail.
    EXPECT_FALSE(password_verify(stored.c_str(), "secret1"));
    EXPECT_FALSE(password_verify(stored.c_str(), "Secret"));
    EXPECT_FALSE(password_verify(stored.c_str(), ""));
    // A fresh salt each time: the same password gives different texts.
    EXPECT_NE(stored, hash_of("Secret1"));
    // An empty password still hashes, and it verifies against empty input.
    const std::string empty = hash_of("");
    EXPECT_TRUE(password_verify(empty.c_str(), ""));
}

TEST(Password, MalformedStoredTextsNeverVerify)
{
    const std::string good = hash_of("x");
    for (const char* stored :
         {"", "abc", "!!!!!!!!!!!!!!!!!!!!!!!!!!!!", "AAAA", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}) {
        EXPECT_FALSE(password_verify(stored, "x")) << stored;
        EXPECT_FALSE(password_verify(stored, "")) << stored;
    }
    EXPECT_FALSE(password_verify(nullptr, "x"));
    EXPECT_FALSE(password_verify(good.c_str(), nullptr));
}
