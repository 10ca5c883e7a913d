// HTTPS certificates: the agent keeps its private key and certificate as one
// PEM text, the unencrypted key block first and the certificate block after
// it.  These functions make such a text (new RSA key, self-signed
// certificate), check it, install it into a TLS context, describe it, split
// it, and derive a certificate signing request from its key.
//
// Every returned string is allocated from the default pool; the caller frees
// it with pool_default_free.  Failures are logged unless an error text is
// handed back instead (validation).
#pragma once

#include "agentcore.h"

// The TLS context type of the TLS library (SSL_CTX), declared here so that
// callers need not include the library's headers.
struct ssl_ctx_st;

// A new key-and-certificate text: RSA 2048-bit key, X.509 v3 certificate
// signed with SHA-256 by its own key, valid from a year ago for eleven
// years, subject = issuer = CN, OU, O (each only when given).  Null on failure.
AC_API char* https_self_signed_certificate(const char* common_name, const char* org_unit,
                                           const char* organisation);

// 1 when the text holds a key and, after it, a certificate that belong
// together and that a TLS server context accepts; otherwise 0 with a new
// error text in *error (when error is not null) saying why.
AC_API int https_validate_certificate(const char* key_and_cert, char** error);

// Validates the text and installs its certificate and key into ctx.
// 1 on success; 0 with the reason logged.
AC_API int https_setup_certificate(const char* key_and_cert, struct ssl_ctx_st* ctx);

// The certificate of the text as readable text, or null.
AC_API char* https_certificate_info(const char* key_and_cert);

// The PEM block of the text's private key alone, or null.
AC_API char* https_extract_key(const char* key_and_cert);

// The PEM block of the text's certificate alone, or null.
AC_API char* https_extract_cert(const char* key_and_cert);

// A PEM certificate signing request for the text's key with the subject
// CN, OU, O (each only when given), signed with that key and SHA-256.
// Null when the text holds no key or the request cannot be made.
AC_API char* https_produce_csr(const char* key_and_cert, const char* common_name,
                               const char* org_unit, const char* organisation);
