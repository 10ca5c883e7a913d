// HTTPS certificates: generated texts, their checks and the TLS set-up, read
// back with OpenSSL itself and used for a real handshake.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/pool.h"
#include "http/https_util.h"
#include "http/ssl_util.h"

namespace {

// The core library links OpenSSL privately, so this program is not linked
// against it; the functions are found in the process, where the library has
// loaded them, under the declarations of OpenSSL's own headers.
template <typename Fn>
Fn ossl_lookup(const char* name)
{
    void* symbol = dlsym(RTLD_DEFAULT, name);
    if (symbol == nullptr) {
        std::fprintf(stderr, "OpenSSL function %s not found\n", name);
        std::abort();
    }
    return reinterpret_cast<Fn>(symbol);
}
#define OSSL(fn) (ossl_lookup<decltype(&fn)>(#fn))

struct X509Free {
    void operator()(X509* x) const { OSSL(X509_free)(x); }
};
struct ReqFree {
    void operator()(X509_REQ* r) const { OSSL(X509_REQ_free)(r); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { OSSL(EVP_PKEY_free)(k); }
};
struct CtxFree {
    void operator()(SSL_CTX* c) const { OSSL(SSL_CTX_free)(c); }
};
struct SslFree {
    void operator()(SSL* s) const { OSSL(SSL_free)(s); }
};
struct BnFree {
    void operator()(BIGNUM* b) const { OSSL(BN_free)(b); }
};
struct TextFree {
    void operator()(char* text) const { pool_default_free(text); }
};
using Cert = std::unique_ptr<X509, X509Free>;
using Req = std::unique_ptr<X509_REQ, ReqFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Ctx = std::unique_ptr<SSL_CTX, CtxFree>;
using Ssl = std::unique_ptr<SSL, SslFree>;
using Bignum = std::unique_ptr<BIGNUM, BnFree>;
using Text = std::unique_ptr<char, TextFree>;

std::string str(const Text& text)
{
    return text ? std::string(text.get()) : std::string();
}

// Runs an OpenSSL PEM reader over the whole of a text.
template <typename T, typename Reader>
T* read_pem(const std::string& pem, Reader reader)
{
    BIO* bio = OSSL(BIO_new_mem_buf)(pem.data(), static_cast<int>(pem.size()));
    T* object = reader(bio, nullptr, nullptr, nullptr);
    OSSL(BIO_free)(bio);
    return object;
}
Cert parse_cert(const std::string& pem)
{
    return Cert(read_pem<X509>(pem, OSSL(PEM_read_bio_X509)));
}
Req parse_req(const std::string& pem)
{
    return Req(read_pem<X509_REQ>(pem, OSSL(PEM_read_bio_X509_REQ)));
}

std::string name_text(const X509_NAME* name)
{
    char buffer[512];
    return OSSL(X509_NAME_oneline)(name, buffer, sizeof buffer);
}

// The text's blocks by their PEM labels: everything before the certificate,
// and the certificate block to the end.
const char cert_begin[] = "-----BEGIN CERTIFICATE-----";
std::string key_block(const std::string& text)
{
    return text.substr(0, text.find(cert_begin));
}
std::string cert_block(const std::string& text)
{
    return text.substr(text.find(cert_begin));
}

Text generate(const char* cn = "agent.example", const char* ou = "Host Agent",
              const char* o = "Tarvex")
{
    return Text(https_self_signed_certificate(cn, ou, o));
}

Ctx server_context()
{
    return Ctx(OSSL(SSL_CTX_new)(OSSL(TLS_server_method)()));
}

int seconds_between(const ASN1_TIME* from, const ASN1_TIME* to)
{
    int days = 0, seconds = 0;
    EXPECT_EQ(OSSL(ASN1_TIME_diff)(&days, &seconds, from, to), 1);
    return days * 86400 + seconds;
}

// A 1024-bit RSA key with its self-signed certificate, as older installations
// stored them: OpenSSL's default security level refuses such a key.
const char legacy_1024[] = R"(-----BEGIN PRIVATE KEY-----
MIICdgIBADANBgkqhkiG9w0BAQEFAASCAmAwggJcAgEAAoGBAJxOUBIzJJ1NZCU0
0YhxXSOzAdhRbrHla5orRAI9d9ZH9XULBu8ukC/Dpw0kDIUKpN507WkoHmxBTVil
ChGHwV/Dtd7qitCq9HJLFE8TW5acqHcrj+hUD+TYptrvBAyfD0mYLUQvHWZZb89q
RDJB6iYV/cRg/WQXuDQIc/OOzHSfAgMBAAECgYBcNOKNafguh4oNXNRCvkVomt/6
wUcg0KsiXmWXQLWiBf8p1aB4lqpeUvgIC30LOtU5mha3kwAncnpzUaDX6JLMxHgT
SWBOM2dLubh8iZspKqbSyzYld85T+nGf+WMs2oQ/UDll4hQFw9Niql4t/3XHwCY4
9r3NsyzQS8ONDUVTIQJBAMs90G/v60i4t7jNWmlWjtD8hijg4kGPD+XWXAZ0IKah
5O0rsCVwZrUOS7r0MX5FsJe4j20WeSH5YeNk8L9YkM8CQQDE4XLSEQ/2gkS7cwIG
qlCx1zKjNNRo/ylKQ0DB6Rt4OYUwwk0M6hWe0whq6Wr1Swg0BZeAzk1botdb2pha
6LMxAkEAsx4ROvW46GhTEn14tulgCHLlUdWP0bNhkW+vvshNlk2L0jH0lapP+jVV
LLjVfbGxhqVTUhLCQtzkFmH5gsltJQJAbPikBuVuwnBj/qSvcGUAeQ61dmQdVWg1
wGbtBucxTx/3On+xCf7erKP9ur8rdk1rYu/dZWvKoXfGX47kWR0HYQJARMalqofE
U9RE4LHtsSnzDoTZ/2BnsOL4rUw4zrfRfb7HsJLYE0NymdEd4XSWDU0Das7SVaK2
EP0AJ7mhI6YbNA==
-----END PRIVATE KEY-----
-----BEGIN CERTIFICATE-----
MIICADCCAWmgAwIBAgIUKXOX5d+NR/H+LqIz+hXBZLkALvwwDQYJKoZIhvcNAQEE
BQAwETEPMA0GA1UEAwwGbGVnYWN5MCAXDTI2MTIxMjEzNTUxNloYDzIxMjYxMTE4
MTM1NTE2WjARMQ8wDQYDVQQDDAZsZWdhY3kwgZ8wDQYJKoZIhvcNAQEBBQADgY0A
MIGJAoGBAJxOUBIzJJ1NZCU00YhxXSOzAdhRbrHla5orRAI9d9ZH9XULBu8ukC/D
pw0kDIUKpN507WkoHmxBTVilChGHwV/Dtd7qitCq9HJLFE8TW5acqHcrj+hUD+TY
ptrvBAyfD0mYLUQvHWZZb89qRDJB6iYV/cRg/WQXuDQIc/OOzHSfAgMBAAGjUzBR
MB0GA1UdDgQWBBQRScgT3qUurOOIC2MZcfzv4tnOCjAfBgNVHSMEGDAWgBQRScgT
3qUurOOIC2MZcfzv4tnOCjAPBgNVHRMBAf8EBTADAQH/MA0GCSqGSIb3DQEBBAUA
A4GBADszU2N1Mq/EaIhx+poGcn7CRAOS3jYRlpM6AT2SwXOZpnHoesS0xjzcDxXD
40yeQOURqKOPfLR2+rSopnvLH+f5L+iInwHhIkSdiVRaW2nsH3ivho6ZAZFncyrq
sSA7OE1MaKXmBvZeja9Q1oo4yJSnhUDvrl/k3HEf1gwV5p/2
-----END CERTIFICATE-----
)";

// An Ed25519 key, which cannot sign with a separate SHA-256 digest, and a
// passphrase-protected key, which the agent cannot use unattended.
const char ed25519_key[] = R"(-----BEGIN PRIVATE KEY-----
MC4CAQAwBQYDK2VwBCIEIErOReUB72fts806T4shr5v2pitwHrZTLfl/PNXBveVL
-----END PRIVATE KEY-----
)";
const char encrypted_key[] = R"(-----BEGIN ENCRYPTED PRIVATE KEY-----
MIGbMFcGCSqGSIb3DQEFDTBKMCkGCSqGSIb3DQEFDDAcBAhp/StrvWoddQICCAAw
DAYIKoZIhvcNAgkFADAdBglghkgBZQMEASoEEKNq95i3VqaRGOwhsPsqytkEQHmC
vV+okFS5nr/KeoAYNGSYkjyQRmHme7WZu4wpyjkNa4wDDlzfBwYpx07RALsCksHe
YmM0omZ47O3A6CuXmz4=
-----END ENCRYPTED PRIVATE KEY-----
)";

// Closes both ends of a socket pair.
struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~SocketPair()
    {
        for (int f : fd)
            if (f >= 0) close(f);
    }
};

}  // namespace

TEST(SslUtil, ConcurrentFirstCallsAllSucceedAndSeedTheGenerator)
{
    std::vector<int> results(8, -1);
    std::vector<std::thread> threads;
    for (int& result : results) threads.emplace_back([&result] { result = ssl_util_init(); });
    for (auto& thread : threads) thread.join();
    for (int result : results) EXPECT_EQ(result, 1);
    EXPECT_EQ(OSSL(RAND_status)(), 1);
}

// The whole path the agent takes: generate, validate, install into a server
// context, and complete a handshake with an ordinary client at OpenSSL's
// default security level.
TEST(HttpsUtil, GeneratedTextValidatesAndServesTls)
{
    Text text = generate();
    ASSERT_TRUE(text);
    const std::string pem = text.get();
    EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u) << "the key block comes first";
    EXPECT_NE(pem.find(cert_begin), std::string::npos);

    char* error = reinterpret_cast<char*>(1);
    EXPECT_EQ(https_validate_certificate(text.get(), &error), 1);
    EXPECT_EQ(error, nullptr);

    Ctx server = server_context();
    ASSERT_TRUE(server);
    EXPECT_GE(OSSL(SSL_CTX_get_security_level)(server.get()), 1);
    ASSERT_EQ(https_setup_certificate(text.get(), server.get()), 1);
    EXPECT_EQ(OSSL(SSL_CTX_check_private_key)(server.get()), 1);

    Ctx client_ctx(OSSL(SSL_CTX_new)(OSSL(TLS_client_method)()));
    ASSERT_TRUE(client_ctx);
    SocketPair sockets;
    Ssl server_ssl(OSSL(SSL_new)(server.get()));
    Ssl client_ssl(OSSL(SSL_new)(client_ctx.get()));
    ASSERT_TRUE(server_ssl && client_ssl);
    OSSL(SSL_set_fd)(server_ssl.get(), sockets.fd[0]);
    OSSL(SSL_set_fd)(client_ssl.get(), sockets.fd[1]);

    int accepted = 0;
    char received[6] = {};
    std::thread server_side([&] {
        accepted = OSSL(SSL_accept)(server_ssl.get());
        if (accepted == 1) OSSL(SSL_read)(server_ssl.get(), received, 5);
        shutdown(sockets.fd[0], SHUT_RDWR);  // a failed handshake must not hang the client
    });
    const int connected = OSSL(SSL_connect)(client_ssl.get());
    if (connected == 1) OSSL(SSL_write)(client_ssl.get(), "hello", 5);
    server_side.join();

    EXPECT_EQ(accepted, 1);
    ASSERT_EQ(connected, 1);
    EXPECT_STREQ(received, "hello");
    Cert peer(OSSL(SSL_get1_peer_certificate)(client_ssl.get()));
    ASSERT_TRUE(peer);
    EXPECT_EQ(name_text(OSSL(X509_get_subject_name)(peer.get())),
              "/CN=agent.example/OU=Host Agent/O=Tarvex");
}

TEST(HttpsUtil, GeneratedCertificateFields)
{
    const time_t created = std::time(nullptr);
    Text first = generate();
    Text second = generate();
    ASSERT_TRUE(first && second);
    Cert cert = parse_cert(first.get());
    Cert other = parse_cert(second.get());
    ASSERT_TRUE(cert && other);

    EXPECT_EQ(OSSL(X509_get_version)(cert.get()), 2);
    EXPECT_EQ(OSSL(X509_NAME_cmp)(OSSL(X509_get_subject_name)(cert.get()),
                                  OSSL(X509_get_issuer_name)(cert.get())),
              0);
    EXPECT_EQ(OSSL(X509_get_signature_nid)(cert.get()), NID_sha256WithRSAEncryption);
    EVP_PKEY* key = OSSL(X509_get0_pubkey)(cert.get());
    EXPECT_EQ(OSSL(EVP_PKEY_get_base_id)(key), EVP_PKEY_RSA);
    EXPECT_EQ(OSSL(EVP_PKEY_get_bits)(key), 2048);

    // A year before creation, eleven years in all.
    const ASN1_TIME* not_before = OSSL(X509_get0_notBefore)(cert.get());
    const ASN1_TIME* not_after = OSSL(X509_get0_notAfter)(cert.get());
    ASN1_TIME* now = OSSL(ASN1_TIME_set)(nullptr, created);
    EXPECT_NEAR(seconds_between(not_before, now), 31536000, 60);
    OSSL(ASN1_STRING_free)(now);
    EXPECT_EQ(seconds_between(not_before, not_after), 31536000 + 315360000);

    // 128 random bits: never longer, and two certificates never share one.
    Bignum serial(OSSL(ASN1_INTEGER_to_BN)(OSSL(X509_get0_serialNumber)(cert.get()), nullptr));
    Bignum other_serial(
        OSSL(ASN1_INTEGER_to_BN)(OSSL(X509_get0_serialNumber)(other.get()), nullptr));
    ASSERT_TRUE(serial && other_serial);
    EXPECT_LE(OSSL(BN_num_bits)(serial.get()), 128);
    EXPECT_GT(OSSL(BN_num_bits)(serial.get()), 64);
    EXPECT_NE(OSSL(BN_cmp)(serial.get(), other_serial.get()), 0);
}

// Each subject entry is added only when given, always in the order CN, OU, O;
// a value the name type cannot hold fails the whole certificate.
TEST(HttpsUtil, SubjectHoldsOnlyTheGivenEntries)
{
    const struct {
        const char *cn, *ou, *o;
        const char* subject;
    } cases[] = {
        {"agent.example", nullptr, nullptr, "/CN=agent.example"},
        {nullptr, "Host Agent", "Tarvex", "/OU=Host Agent/O=Tarvex"},
        {"localhost", nullptr, "Tarvex", "/CN=localhost/O=Tarvex"},
    };
    for (const auto& c : cases) {
        Text text = generate(c.cn, c.ou, c.o);
        ASSERT_TRUE(text) << c.subject;
        Cert cert = parse_cert(text.get());
        ASSERT_TRUE(cert);
        EXPECT_EQ(name_text(OSSL(X509_get_subject_name)(cert.get())), c.subject);
        EXPECT_EQ(name_text(OSSL(X509_get_issuer_name)(cert.get())), c.subject);
    }
    const std::string too_long(65, 'a');  // a common name holds at most 64 characters
    EXPECT_FALSE(generate(too_long.c_str()));
}

// Every way a text can be wrong gives the administrator its own reason, and
// the same text is refused by the TLS set-up.
TEST(HttpsUtil, RejectedTextsGiveTheReason)
{
    Text a = generate();
    ASSERT_TRUE(a);
    const std::string key_a = key_block(a.get());
    const std::string cert_a = cert_block(a.get());
    const std::string mismatched = key_block(legacy_1024) + cert_a;
    const std::string swapped = cert_a + key_a;
    const std::string encrypted = std::string(encrypted_key) + cert_a;

    const struct {
        const char* label;
        const char* text;
        const char* error;
    } cases[] = {
        {"missing", nullptr, "No certificate"},
        {"empty", "", "No certificate"},
        {"garbage", "not a PEM text", "Error reading private key: unsupported"},
        {"certificate only", cert_a.c_str(), "Error reading private key: unsupported"},
        {"key only", key_a.c_str(), "Error reading certificate: no start line"},
        {"certificate before key", swapped.c_str(), "Error reading certificate: no start line"},
        {"mismatched pair", mismatched.c_str(),
         "Error checking private key and certificate: key values mismatch"},
        {"encrypted key", encrypted.c_str(), "Error reading private key: bad password read"},
    };
    for (const auto& c : cases) {
        char* raw = nullptr;
        EXPECT_EQ(https_validate_certificate(c.text, &raw), 0) << c.label;
        Text error(raw);
        EXPECT_EQ(str(error), c.error) << c.label;
        Ctx ctx = server_context();
        EXPECT_EQ(https_setup_certificate(c.text, ctx.get()), 0) << c.label;
    }
    EXPECT_EQ(https_validate_certificate("not a PEM text", nullptr), 0);
}

// A pair that belongs together but that the TLS layer refuses at its default
// security level is refused by validation too, so it is never stored only to
// leave the HTTPS listeners without a certificate.
TEST(HttpsUtil, KeyTooSmallForTheSecurityLevelIsRefused)
{
    Ctx probe = server_context();
    if (OSSL(SSL_CTX_get_security_level)(probe.get()) < 2)
        GTEST_SKIP() << "1024-bit keys are accepted at this security level";
    char* raw = nullptr;
    EXPECT_EQ(https_validate_certificate(legacy_1024, &raw), 0);
    Text error(raw);
    EXPECT_EQ(str(error), "Error using certificate: ee key too small");
    EXPECT_EQ(https_setup_certificate(legacy_1024, probe.get()), 0);
}

TEST(HttpsUtil, InfoAndExtractsReadTheirBlocks)
{
    Text text = generate();
    ASSERT_TRUE(text);
    const std::string pem = text.get();

    EXPECT_EQ(str(Text(https_extract_key(text.get()))), key_block(pem));
    EXPECT_EQ(str(Text(https_extract_cert(text.get()))), cert_block(pem));

    const std::string info = str(Text(https_certificate_info(text.get())));
    EXPECT_NE(info.find("Subject: CN=agent.example, OU=Host Agent, O=Tarvex"), std::string::npos)
        << info;
    EXPECT_NE(info.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos);
    EXPECT_NE(info.find("Public-Key: (2048 bit)"), std::string::npos);

    for (const char* bad : {static_cast<const char*>(nullptr), "", "not a PEM text"}) {
        EXPECT_FALSE(Text(https_extract_key(bad)));
        EXPECT_FALSE(Text(https_extract_cert(bad)));
        EXPECT_FALSE(Text(https_certificate_info(bad)));
    }
}

// The request carries the given subject and the text's own key, and is
// signed with that key and SHA-256.
TEST(HttpsUtil, SigningRequestForTheKey)
{
    Text text = generate();
    ASSERT_TRUE(text);
    Cert cert = parse_cert(text.get());
    ASSERT_TRUE(cert);

    const struct {
        const char *cn, *ou, *o;
        const char* subject;
    } cases[] = {
        {"agent.example", nullptr, nullptr, "/CN=agent.example"},
        {"agent.example", "Host Agent", "Tarvex", "/CN=agent.example/OU=Host Agent/O=Tarvex"},
    };
    for (const auto& c : cases) {
        Text csr(https_produce_csr(text.get(), c.cn, c.ou, c.o));
        ASSERT_TRUE(csr) << c.subject;
        EXPECT_EQ(std::string(csr.get()).rfind("-----BEGIN CERTIFICATE REQUEST-----", 0), 0u);
        Req req = parse_req(csr.get());
        ASSERT_TRUE(req);
        EXPECT_EQ(name_text(OSSL(X509_REQ_get_subject_name)(req.get())), c.subject);
        EXPECT_EQ(OSSL(X509_REQ_get_signature_nid)(req.get()), NID_sha256WithRSAEncryption);
        EVP_PKEY* key = OSSL(X509_REQ_get0_pubkey)(req.get());
        EXPECT_EQ(OSSL(X509_REQ_verify)(req.get(), key), 1);
        EXPECT_EQ(OSSL(EVP_PKEY_eq)(key, OSSL(X509_get0_pubkey)(cert.get())), 1);
    }

    // A request that cannot be made is no request at all, not an empty text
    // that a download would serve as if it were one.
    EXPECT_FALSE(Text(https_produce_csr(ed25519_key, "agent.example", nullptr, nullptr)));
    EXPECT_FALSE(Text(https_produce_csr("not a PEM text", "agent.example", nullptr, nullptr)));
    EXPECT_FALSE(Text(https_produce_csr(nullptr, "agent.example", nullptr, nullptr)));
}
