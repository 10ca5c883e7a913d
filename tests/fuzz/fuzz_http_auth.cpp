// Fuzzes Basic credential decoding: the password, when there is one, must
// lie inside the block that holds the user name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/pool.h"
#include "http/http.h"
#include "runtime/syslog.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char dir[] = "/tmp/fuzz_http_auth.XXXXXX";
    if (mkdtemp(dir)) syslog_force_directory(dir);
    syslog_echo_to_console(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string value(reinterpret_cast<const char*>(data), size);
    char* password = nullptr;
    char* user = http_auth_to_username_password(value.c_str(), &password);
    if (!user) {
        if (password) std::abort();
        return 0;
    }
    if (password != user + std::strlen(user) + 1) std::abort();
    // The password must be terminated within the block (ASan checks the read).
    volatile size_t length = std::strlen(password);
    (void)length;
    pool_default_free(user);
    return 0;
}
