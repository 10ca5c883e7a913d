// Base64: the RFC 4648 vectors, binary round trips and where decoding stops.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/pool.h"

namespace {

std::string take(char* s)
{
    std::unique_ptr<char, void (*)(void*)> owned(s, pool_default_free);
    return s ? std::string(s) : std::string("<null>");
}

std::string decode_binary(const std::string& text)
{
    std::vector<unsigned char> buffer(base64_decode_len(text.c_str()));
    size_t n = base64_decode_binary(buffer.data(), text.c_str());
    EXPECT_LT(n, buffer.size());  // room is left for the terminator
    EXPECT_EQ(buffer[n], 0);
    return std::string(buffer.begin(), buffer.begin() + long(n));
}

}  // namespace

TEST(Base64, Rfc4648Vectors)
{
    struct Case {
        const char* plain;
        const char* encoded;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plain);
        EXPECT_EQ(take(base64_encode(c.plain)), c.encoded);
        EXPECT_EQ(take(base64_decode(c.encoded)), c.plain);
        EXPECT_EQ(base64_encode_len(std::string(c.plain).size()),
                  std::string(c.encoded).size() + 1);
    }
    EXPECT_EQ(base64_encode(nullptr), nullptr);
    EXPECT_EQ(base64_decode(nullptr), nullptr);
}

TEST(Base64, BinaryRoundTripEveryByteAndLength)
{
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(char(b));
    for (size_t len :
         {size_t(0), size_t(1), size_t(2), size_t(3), size_t(4), size_t(255), size_t(256)}) {
        SCOPED_TRACE(len);
        std::string bytes = all.substr(256 - len);  // ends in 0xFF, starts wherever
        std::vector<char> encoded(base64_encode_len(len));
        size_t n = base64_encode_binary(encoded.data(), bytes.data(), len);
        EXPECT_EQ(n + 1, encoded.size());
        EXPECT_EQ(encoded[n], '\0');
        EXPECT_EQ(decode_binary(encoded.data()), bytes);
    }
    // Bytes 0xFB 0xFF use both characters past the letters and digits.
    EXPECT_EQ(take(base64_encode("\xFB\xFF\xBF")), "+/+/");
}

TEST(Base64, DecodingStopsOutsideTheAlphabet)
{
    struct Case {
        const char* text;
        std::string want;
    } cases[] = {
        {"Zm9vYg", "foob"},        // padding is optional
        {"Zm9vYg==Zm9v", "foob"},  // "=" ends the data
        {"Zm9v YmFy", "foo"},      // so does a space
        {"Zm9v\r\nYmFy", "foo"},
        {"Zm9vY", "foo"},  // a lone sixth of a byte is dropped
        {"-_8", ""},       // the URL alphabet is not this one
        {"AAAA", std::string(3, '\0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decode_binary(c.text), c.want);
    }
}
