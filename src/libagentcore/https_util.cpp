// HTTPS certificates: key generation, self-signed certificates, signing
// requests and the PEM text the agent keeps them in.
#include "https_util.h"

#include "ssl_util.h"

char* https_self_signed_certificate(const char*, const char*, const char*)
{
    return nullptr;
}
int https_validate_certificate(const char*, char**)
{
    return 0;
}
int https_setup_certificate(const char*, struct ssl_ctx_st*)
{
    return 0;
}
char* https_certificate_info(const char*)
{
    return nullptr;
}
char* https_extract_key(const char*)
{
    return nullptr;
}
char* https_extract_cert(const char*)
{
    return nullptr;
}
char* https_produce_csr(const char*, const char*, const char*, const char*)
{
    return nullptr;
}
