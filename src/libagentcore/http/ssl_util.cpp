// One-time set-up of the TLS library.  OpenSSL 3 protects its own state
// between threads, so no locking callbacks are needed any more; what is left
// is initialising the library with its error strings and making sure its
// random generator is seeded before the first key is made.
#include "http/ssl_util.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <mutex>

#include "runtime/msgs.h"
#if __has_include("random.h")
#include "base/random.h"
#define HAVE_PROCESS_RANDOM 1
#endif
#include "runtime/syslog.h"

namespace {

// Rounds of seed material from the process random source before giving up.
// OpenSSL seeds itself from the kernel, so the first round normally finds it
// ready; the bound keeps a broken generator from hanging every caller.
constexpr int max_seed_rounds = 64;
constexpr size_t seed_round_bytes = 256;

// Small, public files that differ between hosts; mixed in as extra input
// (never as the only source), skipped when absent.
constexpr std::array seed_files = {"/etc/hosts", "/etc/group", "/etc/resolv.conf"};

const char* reason_of_first_error()
{
    const char* reason = ERR_reason_error_string(ERR_get_error());
    return reason != nullptr ? reason : "unknown error";
}

void seed_time_and_pid()
{
    const auto now = static_cast<uint32_t>(std::time(nullptr));
    const auto pid = static_cast<uint32_t>(getpid());
    RAND_seed(&now, sizeof now);
    RAND_seed(&pid, sizeof pid);
}

void seed_files_if_present()
{
    for (const char* path : seed_files) {
        if (access(path, R_OK) == 0) RAND_load_file(path, -1);
    }
}

bool seed_until_ready()
{
    std::array<unsigned char, seed_round_bytes> block{};
    for (int round = 0; round < max_seed_rounds; ++round) {
        if (RAND_status() == 1) return true;
#ifdef HAVE_PROCESS_RANDOM
        tarvex_rand_bytes(block.data(), block.size());
        RAND_seed(block.data(), static_cast<int>(block.size()));
#else
        (void)block;
#endif
    }
    return RAND_status() == 1;
}

int run_setup()
{
    const uint64_t options = OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS;
    if (OPENSSL_init_ssl(options, nullptr) != 1) {
        msgs_log(TVX_LOG_ERR, "Failed to initialize the TLS library: %s\n",
                 reason_of_first_error());
        ERR_clear_error();
        return 0;
    }
    seed_time_and_pid();
    seed_files_if_present();
    const bool seeded = seed_until_ready();
    ERR_clear_error();
    if (!seeded) {
        msgs_log(TVX_LOG_ERR, "The TLS random generator could not be seeded\n");
        return 0;
    }
    return 1;
}

}  // namespace

int ssl_util_init(void)
{
    static std::once_flag once;
    static int result = 0;
    std::call_once(once, [] { result = run_setup(); });
    return result;
}
