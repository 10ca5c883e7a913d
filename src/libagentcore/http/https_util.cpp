// HTTPS certificates: key generation, self-signed certificates, signing
// requests and the PEM text the agent keeps them in.
//
// OpenSSL 3 refuses 1024-bit RSA keys and MD5 signatures at its default
// security level, so keys are RSA 2048 and everything is signed with SHA-256.
// Keys, requests and certificates live only inside one call; only PEM text
// leaves this file.
#include "http/https_util.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/pool.h"
#include "http/ssl_util.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"

namespace {

constexpr int rsa_key_bits = 2048;
constexpr int serial_bits = 128;
constexpr long validity_before_seconds = 31536000L;  // 365 days before creation
constexpr long validity_after_seconds = 315360000L;  // 3650 days after creation

// ---------------------------------------------------------------------------
// Ownership of OpenSSL objects.

template <auto Free>
struct OsslFree {
    template <typename T>
    void operator()(T* object) const
    {
        Free(object);
    }
};

using Bio = std::unique_ptr<BIO, OsslFree<BIO_free_all>>;
using Pkey = std::unique_ptr<EVP_PKEY, OsslFree<EVP_PKEY_free>>;
using Req = std::unique_ptr<X509_REQ, OsslFree<X509_REQ_free>>;
using Cert = std::unique_ptr<X509, OsslFree<X509_free>>;
using Bignum = std::unique_ptr<BIGNUM, OsslFree<BN_free>>;
using SslCtx = std::unique_ptr<SSL_CTX, OsslFree<SSL_CTX_free>>;

// OpenSSL keeps a per-thread error queue that later TLS calls on the same
// thread consult (SSL_get_error); a stale entry left behind here would make
// an unrelated connection look failed.  Each operation starts and ends with
// an empty queue.
class ErrorQueueScope {
public:
    ErrorQueueScope() { ERR_clear_error(); }
    ~ErrorQueueScope() { ERR_clear_error(); }
    ErrorQueueScope(const ErrorQueueScope&) = delete;
    ErrorQueueScope& operator=(const ErrorQueueScope&) = delete;
};

// The reason text of the latest error of this operation: OpenSSL 3's
// decoders record every format they tried and failed ("unsupported") before
// the entry that names what was wrong with the text.
const char* openssl_reason()
{
    const unsigned long code = ERR_peek_last_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    ERR_clear_error();
    return reason != nullptr ? reason : "unknown error";
}

// ---------------------------------------------------------------------------
// Strings handed to callers come from the default pool.

AC_PRINTF(1, 0) char* pool_vformat(const char* format, va_list args)
{
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) return nullptr;
    auto* text = static_cast<char*>(pool_alloc(pool_default(), length + 1, AC_HERE));
    if (text == nullptr) {
        msgs_log_no_memory("https error text");
        return nullptr;
    }
    std::vsnprintf(text, length + 1, format, args);
    return text;
}

AC_PRINTF(1, 2) char* pool_format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    char* text = pool_vformat(format, args);
    va_end(args);
    return text;
}

// The whole content of a memory stream as a new string.
char* bio_to_string(BIO* bio)
{
    const size_t pending = BIO_ctrl_pending(bio);
    auto* text = static_cast<char*>(pool_alloc(pool_default(), pending + 1, AC_HERE));
    if (text == nullptr) {
        msgs_log_no_memory("PEM buffer");
        return nullptr;
    }
    size_t done = 0;
    while (done < pending) {
        const int chunk = BIO_read(bio, text + done, static_cast<int>(pending - done));
        if (chunk <= 0) break;
        done += static_cast<size_t>(chunk);
    }
    text[done] = '\0';
    return text;
}

Bio new_memory_bio()
{
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio) msgs_log_no_memory("BIO");
    return bio;
}

// ---------------------------------------------------------------------------
// Reading a key-and-certificate text.

// What went wrong while reading, as the text shown to the administrator;
// empty when nothing did.
class ReadError {
public:
    explicit operator bool() const { return text_[0] != '\0'; }
    const char* text() const { return text_; }
    AC_PRINTF(2, 3) void set(const char* format, ...)
    {
        va_list args;
        va_start(args, format);
        std::vsnprintf(text_, sizeof text_, format, args);
        va_end(args);
    }

private:
    char text_[512] = "";
};

// The agent's key is stored unencrypted and read unattended: an encrypted
// key fails at once instead of OpenSSL asking for its passphrase on the
// terminal (or blocking a worker thread waiting for one).
int refuse_passphrase(char*, int, int, void*)
{
    return -1;
}

class PemReader {
public:
    explicit PemReader(const char* text)
    {
        const size_t length = std::strlen(text);
        bio_.reset(BIO_new(BIO_s_mem()));
        if (!bio_) {
            error_.set("Failed to create BIO");
        } else if (length > INT_MAX || BIO_write(bio_.get(), text, static_cast<int>(length)) !=
                                           static_cast<int>(length)) {
            error_.set("Failed to write to BIO");
        }
    }

    // The first private key block of the text.
    Pkey read_key()
    {
        if (error_) return nullptr;
        Pkey key(PEM_read_bio_PrivateKey(bio_.get(), nullptr, refuse_passphrase, nullptr));
        if (!key) error_.set("Error reading private key: %s", openssl_reason());
        return key;
    }

    // The first certificate block after whatever was read before.
    Cert read_cert()
    {
        if (error_) return nullptr;
        Cert cert(PEM_read_bio_X509(bio_.get(), nullptr, refuse_passphrase, nullptr));
        if (!cert) error_.set("Error reading certificate: %s", openssl_reason());
        return cert;
    }

    const ReadError& error() const { return error_; }

private:
    Bio bio_;
    ReadError error_;
};

// ---------------------------------------------------------------------------
// Checking a key and certificate pair.

bool install_pair(SSL_CTX* ctx, EVP_PKEY* key, X509* cert, ReadError& error)
{
    if (SSL_CTX_use_certificate(ctx, cert) != 1) {
        error.set("Error using certificate: %s", openssl_reason());
        return false;
    }
    if (SSL_CTX_use_PrivateKey(ctx, key) != 1) {
        error.set("Error using private key: %s", openssl_reason());
        return false;
    }
    return true;
}

// Reads and cross-checks the pair.  Without a context of the caller's, a
// scratch server context still checks it: a certificate that the TLS layer
// refuses (a key too small or a digest too weak for the security level)
// must not be accepted only to leave the HTTPS listeners dead later.
bool check_pair(const char* text, SSL_CTX* ctx, ReadError& error)
{
    if (text == nullptr || *text == '\0') {
        error.set("No certificate");
        return false;
    }
    if (ssl_util_init() == 0) {
        error.set("Failed to initialize ssl_util");
        return false;
    }
    PemReader reader(text);
    Pkey key = reader.read_key();
    Cert cert = reader.read_cert();
    if (reader.error()) {
        error = reader.error();
        return false;
    }
    if (X509_check_private_key(cert.get(), key.get()) != 1) {
        error.set("Error checking private key and certificate: %s", openssl_reason());
        return false;
    }
    if (ctx != nullptr) return install_pair(ctx, key.get(), cert.get(), error);
    SslCtx scratch(SSL_CTX_new(TLS_server_method()));
    if (!scratch) {
        error.set("Error using certificate: %s", openssl_reason());
        return false;
    }
    return install_pair(scratch.get(), key.get(), cert.get(), error);
}

// ---------------------------------------------------------------------------
// Making keys, requests and certificates.

Pkey generate_key()
{
    Pkey key(EVP_RSA_gen(rsa_key_bits));
    if (!key) msgs_log(TVX_LOG_ERR, "Failed to generate RSA key: %s\n", openssl_reason());
    return key;
}

// Adds CN, OU and O, in this order, each only when given.
bool add_subject(X509_NAME* name, const char* common_name, const char* org_unit,
                 const char* organisation)
{
    const struct {
        const char* field;
        const char* value;
    } entries[] = {{"CN", common_name}, {"OU", org_unit}, {"O", organisation}};
    for (const auto& entry : entries) {
        if (entry.value == nullptr) continue;
        const auto* bytes = reinterpret_cast<const unsigned char*>(entry.value);
        if (X509_NAME_add_entry_by_txt(name, entry.field, MBSTRING_ASC, bytes, -1, -1, 0) != 1) {
            msgs_log(TVX_LOG_ERR, "Failed to add %s \"%s\" to the subject: %s\n", entry.field,
                     entry.value, openssl_reason());
            return false;
        }
    }
    return true;
}

Req make_request(EVP_PKEY* key, const char* common_name, const char* org_unit,
                 const char* organisation)
{
    Req req(X509_REQ_new());
    if (!req) {
        msgs_log_no_memory("X509_REQ csr");
        return nullptr;
    }
    if (X509_REQ_set_pubkey(req.get(), key) != 1) {
        msgs_log(TVX_LOG_ERR, "Failed to set the request's key: %s\n", openssl_reason());
        return nullptr;
    }
    if (!add_subject(X509_REQ_get_subject_name(req.get()), common_name, org_unit, organisation))
        return nullptr;
    if (X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0) {
        msgs_log(TVX_LOG_ERR, "Failed to sign certificate request: %s\n", openssl_reason());
        return nullptr;
    }
    return req;
}

bool set_random_serial(X509* cert)
{
    Bignum serial(BN_new());
    if (!serial) {
        msgs_log_no_memory("big number");
        return false;
    }
    if (BN_rand(serial.get(), serial_bits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
        BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) == nullptr) {
        msgs_log(TVX_LOG_ERR, "Failed to make a serial number: %s\n", openssl_reason());
        return false;
    }
    return true;
}

bool set_validity(X509* cert)
{
    if (X509_gmtime_adj(X509_getm_notBefore(cert), -validity_before_seconds) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(cert), validity_after_seconds) == nullptr) {
        msgs_log(TVX_LOG_ERR, "Failed to set the certificate's validity: %s\n", openssl_reason());
        return false;
    }
    return true;
}

// A version 3 certificate for the request's key and subject, issued by that
// same subject and signed with the same key.
Cert make_self_signed(X509_REQ* req, EVP_PKEY* key)
{
    Cert cert(X509_new());
    if (!cert) {
        msgs_log_no_memory("X509 certificate");
        return nullptr;
    }
    X509_NAME* subject = X509_REQ_get_subject_name(req);
    if (X509_set_version(cert.get(), 2) != 1 || !set_random_serial(cert.get()) ||
        !set_validity(cert.get()))
        return nullptr;
    if (X509_set_pubkey(cert.get(), X509_REQ_get0_pubkey(req)) != 1 ||
        X509_set_subject_name(cert.get(), subject) != 1 ||
        X509_set_issuer_name(cert.get(), subject) != 1) {
        msgs_log(TVX_LOG_ERR, "Failed to fill in the certificate: %s\n", openssl_reason());
        return nullptr;
    }
    if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) {
        msgs_log(TVX_LOG_ERR, "Failed to sign certificate: %s\n", openssl_reason());
        return nullptr;
    }
    return cert;
}

// ---------------------------------------------------------------------------
// Writing PEM text: key, request and certificate, each only when given.

char* write_pem(EVP_PKEY* key, X509_REQ* req, X509* cert)
{
    Bio bio = new_memory_bio();
    if (!bio) return nullptr;
    const bool written =
        (key == nullptr ||
         PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1) &&
        (req == nullptr || PEM_write_bio_X509_REQ(bio.get(), req) == 1) &&
        (cert == nullptr || PEM_write_bio_X509(bio.get(), cert) == 1);
    if (!written) {
        msgs_log(TVX_LOG_ERR, "Failed to write PEM text: %s\n", openssl_reason());
        return nullptr;
    }
    return bio_to_string(bio.get());
}

bool init_or_log()
{
    if (ssl_util_init() != 0) return true;
    msgs_log(TVX_LOG_ERR, "Failed to initialize ssl_util\n");
    return false;
}

// Reads only the key or only the certificate, logging what went wrong.
Pkey read_key_logged(const char* text)
{
    if (text == nullptr) {
        msgs_log(TVX_LOG_ERR, "No certificate\n");
        return nullptr;
    }
    PemReader reader(text);
    Pkey key = reader.read_key();
    if (!key) msgs_log(TVX_LOG_ERR, "%s\n", reader.error().text());
    return key;
}

Cert read_cert_logged(const char* text)
{
    if (text == nullptr) {
        msgs_log(TVX_LOG_ERR, "No certificate\n");
        return nullptr;
    }
    PemReader reader(text);
    Cert cert = reader.read_cert();
    if (!cert) msgs_log(TVX_LOG_ERR, "%s\n", reader.error().text());
    return cert;
}

}  // namespace

// ---------------------------------------------------------------------------
// The library's interface.

char* https_self_signed_certificate(const char* common_name, const char* org_unit,
                                    const char* organisation)
{
    if (!init_or_log()) return nullptr;
    ErrorQueueScope errors;
    Pkey key = generate_key();
    if (!key) return nullptr;
    Req req = make_request(key.get(), common_name, org_unit, organisation);
    if (!req) return nullptr;
    Cert cert = make_self_signed(req.get(), key.get());
    if (!cert) return nullptr;
    return write_pem(key.get(), nullptr, cert.get());
}

int https_validate_certificate(const char* key_and_cert, char** error)
{
    if (error != nullptr) *error = nullptr;
    ErrorQueueScope errors;
    ReadError failure;
    if (check_pair(key_and_cert, nullptr, failure)) return 1;
    if (error != nullptr) *error = pool_format("%s", failure.text());
    return 0;
}

int https_setup_certificate(const char* key_and_cert, struct ssl_ctx_st* ctx)
{
    AC_ASSERT(ctx != nullptr);
    ErrorQueueScope errors;
    ReadError failure;
    if (check_pair(key_and_cert, ctx, failure)) return 1;
    msgs_log(TVX_LOG_ERR, "%s\n", failure.text());
    return 0;
}

char* https_certificate_info(const char* key_and_cert)
{
    if (!init_or_log()) return nullptr;
    ErrorQueueScope errors;
    Cert cert = read_cert_logged(key_and_cert);
    if (!cert) return nullptr;
    Bio bio = new_memory_bio();
    if (!bio) return nullptr;
    if (X509_print(bio.get(), cert.get()) != 1) {
        msgs_log(TVX_LOG_ERR, "Failed to describe the certificate: %s\n", openssl_reason());
        return nullptr;
    }
    return bio_to_string(bio.get());
}

char* https_extract_key(const char* key_and_cert)
{
    if (!init_or_log()) return nullptr;
    ErrorQueueScope errors;
    Pkey key = read_key_logged(key_and_cert);
    return key ? write_pem(key.get(), nullptr, nullptr) : nullptr;
}

char* https_extract_cert(const char* key_and_cert)
{
    if (!init_or_log()) return nullptr;
    ErrorQueueScope errors;
    Cert cert = read_cert_logged(key_and_cert);
    return cert ? write_pem(nullptr, nullptr, cert.get()) : nullptr;
}

char* https_produce_csr(const char* key_and_cert, const char* common_name, const char* org_unit,
                        const char* organisation)
{
    if (!init_or_log()) return nullptr;
    ErrorQueueScope errors;
    Pkey key = read_key_logged(key_and_cert);
    if (!key) return nullptr;
    Req req = make_request(key.get(), common_name, org_unit, organisation);
    return req ? write_pem(nullptr, req.get(), nullptr) : nullptr;
}
