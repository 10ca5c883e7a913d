// Opening client connections: the URL split, name resolution, connecting
// each resolved address in turn (from a reserved local port when asked),
// the TLS handshake, and closing.
#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "base/pool.h"
#include "http/http.h"
#include "http/http_client.h"
#include "http/http_client_private.h"
#include "http/ssl_util.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"
#include "runtime/testpoint.h"

namespace {

// Reserved local ports are tried from the top of the reserved range down
// to where the traditional remote-shell range ends.
constexpr int kReservedHigh = 1023;
constexpr int kReservedLow = 512;

using Clock = std::chrono::steady_clock;

// Lets the address list be freed by the unique_ptr on every return of http_client_open.
struct AddrInfoDeleter {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// stop is a plain int that another thread may set. The builtin atomic load reads it without a data
// race; null means no stop source.
bool stopped(const int* stop)
{
    return stop && __atomic_load_n(stop, __ATOMIC_RELAXED) != 0;
}

// Owns a descriptor until release(). Every early return of connect_one therefore closes the
// socket, and only a connected one leaves the function.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Waits for the connect in progress on fd, in slices that watch stop,
// until the deadline (none when timeout is 0).  0 or a negative errno.
int wait_connected(int fd, int timeout, const int* stop)
{
    // With a timeout of 0 the deadline is computed but never consulted, so the wait ends only on a
    // result, an error or a stop.
    const auto deadline = Clock::now() + std::chrono::seconds(timeout);
    for (;;) {
        if (stopped(stop)) return -ECANCELED;
        // Waiting in slices lets a stop set by another thread end the wait within one slice.
        int slice = HTTP_WAIT_SLICE_MS;
        if (timeout > 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            if (left <= 0) return -ETIMEDOUT;
            // When fewer milliseconds remain than a slice, poll waits only the time that is left,
            // so the deadline is not overshot.
            if (left < slice) slice = static_cast<int>(left);
        }
        pollfd entry{fd, POLLOUT, 0};
        const int rc = ::poll(&entry, 1, slice);
        if (rc < 0 && errno != EINTR) return -errno;
        // An interrupted poll and a slice that passed without readiness both loop back, so the
        // stop and the deadline are checked again.
        if (rc <= 0) continue;
        int error = 0;
        socklen_t length = sizeof error;
        // Readiness for writing means only that the connect has finished. SO_ERROR tells whether
        // it succeeded, and its value becomes the negative result.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) return -errno;
        return error ? -error : 0;
    }
}

// Binds fd to a free reserved IPv4 port.  0, -1 when none could be had
// (refused outright: not root), or a negative errno.
int bind_reserved(int fd)
{
    // Ports are tried from 1023 down to 512 inclusive, 512 ports in all. The first one that binds
    // is kept.
    for (int port = kReservedHigh; port >= kReservedLow; --port) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(static_cast<uint16_t>(port));
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) return 0;
        // A port in use moves on to the next one. A permission refusal would repeat for every
        // port, so it ends the search with -1.
        if (errno == EADDRINUSE) continue;
        if (errno == EACCES || errno == EPERM) return -1;
        return -errno;
    }
    // Reached only when all 512 ports are in use.
    return -1;
}

// One address: socket, optional reserved port, non-blocking connect.  The
// connected descriptor, or a negative result as http_client_open's.
int connect_one(const addrinfo* ai, int reserved, int timeout, const int* stop)
{
    // SOCK_CLOEXEC keeps the descriptor out of child processes started by exec.
    Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (fd.get() < 0) {
        const int error = errno;
        tvx_syslog(TVX_LOG_ERR, "shttpc_new_ipv6::Not able to create socket, Reason: %s(%d)",
                   std::strerror(error), error);
        return -error;
    }
    // The reserved port must be bound before connect, or the kernel picks an ephemeral port.
    if (reserved) {
        const int rc = bind_reserved(fd.get());
        if (rc != 0) return rc;
    }
    if (const int error = http_socket_make_nonblocking(fd.get())) return -error;
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) < 0) {
        // EPERM from connect is reported as -EACCES, so -1 keeps its one meaning: no reserved
        // port.
        if (errno != EINPROGRESS) return errno == EPERM ? -EACCES : -errno;
        // A connect in progress is the usual case on a non-blocking socket. An immediate success
        // skips the wait.
        const int rc = wait_connected(fd.get(), timeout, stop);
        if (rc == -EPERM) return -EACCES;
        if (rc < 0) return rc;
    }
    return fd.release();
}

SSL_CTX* client_context()
{
    static std::once_flag once;
    static SSL_CTX* context = nullptr;
    // The context is built at most once per process, even when several threads connect at the same
    // time.
    std::call_once(once, [] {
        // If setup fails the context stays null, and call_once does not run the lambda again.
        // Every later TLS open then fails with -EPROTO.
        if (!ssl_util_init()) {
            tvx_syslog(TVX_LOG_ERR, "SSL Initialization error");
            return;
        }
        const SSL_METHOD* method = TLS_client_method();
        if (!method) {
            tvx_syslog(TVX_LOG_ERR, "Not able to create SSL method");
            return;
        }
        context = SSL_CTX_new(method);
        if (!context) {
            tvx_syslog(TVX_LOG_ERR, "Not able to create SSL context");
            return;
        }
        // Agents and the management server use self-signed certificates
        // and there is nothing to pin: the session only keeps passive
        // listeners out.
        SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    });
    return context;
}

int start_tls(http_socket_t* connection, const char* host, unsigned port)
{
    SSL_CTX* context = client_context();
    if (!context) return -EPROTO;
    SSL* tls = SSL_new(context);
    // SSL_free accepts a null pointer, so one path cleans up both failures.
    if (!tls || SSL_set_fd(tls, connection->hs_socket) != 1) {
        SSL_free(tls);
        tvx_syslog(TVX_LOG_ERR, "Not able to create SSL context");
        return -ENOMEM;
    }
    // The session is stored before the handshake, so http_close frees it when the handshake fails.
    connection->hs_tls = tls;
    connection->hs_mode = HTTP_MODE_TLS;
    int tls_error = 0;
    if (http_socket_tls_connect(connection, &tls_error) == 1) return 0;
    // errno is saved before the OpenSSL error calls below, which may change it.
    const int saved = errno;
    unsigned long code = ERR_peek_last_error();
    char text[256] = "";
    if (code) ERR_error_string_n(code, text, sizeof text);
    // The thread's OpenSSL error queue is cleared, so a later TLS call on this thread does not
    // find this failure.
    ERR_clear_error();
    tvx_syslog(TVX_LOG_ERR, "SSL connect to %s:%hu failed: %s", host, static_cast<uint16_t>(port),
               text[0] ? text : std::strerror(saved));
    // A stop or a time-out during the handshake keeps its own code. Every other failure is
    // -EPROTO.
    if (saved == ECANCELED || saved == ETIMEDOUT) return -saved;
    return -EPROTO;
}

}  // namespace

bool http_client_split_url(const char* url, http_client_url_t* parts)
{
    if (!url) return false;
    std::string_view rest(url);
    auto starts = [&](std::string_view prefix) {
        return rest.size() >= prefix.size() &&
               strncasecmp(rest.data(), prefix.data(), prefix.size()) == 0;
    };
    if (starts("https://")) {
        parts->tls = true;
        parts->port = 443;
        rest.remove_prefix(8);
    } else if (starts("http://")) {
        parts->tls = false;
        parts->port = 80;
        rest.remove_prefix(7);
    } else {
        return false;
    }
    // The host must be in brackets, even when it is a name or an IPv4 address. Without a '[' the
    // URL is refused.
    const size_t bracket = rest.find('[');
    if (bracket == std::string_view::npos) return false;
    parts->credentials.clear();
    if (bracket > 0) {
        const std::string_view user_info = rest.substr(0, bracket);
        // Text before the bracket must end in '@' and contain ':'. "user@[h]" without a password
        // is refused.
        if (user_info.back() != '@' || user_info.find(':') == std::string_view::npos) return false;
        parts->credentials = std::string(user_info.substr(0, user_info.size() - 1));
    }
    rest.remove_prefix(bracket + 1);
    const size_t close = rest.find(']');
    // Empty brackets, or a missing ']', are refused.
    if (close == std::string_view::npos || close == 0) return false;
    parts->host = std::string(rest.substr(0, close));
    rest.remove_prefix(close + 1);
    if (!rest.empty() && rest.front() == ':') {
        rest.remove_prefix(1);
        unsigned port = 0;
        size_t digits = 0;
        // At most six digits are read. A longer digit run leaves a digit where the '/' must be,
        // and the URL is refused.
        while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9' && digits < 6) {
            port = port * 10 + static_cast<unsigned>(rest[digits] - '0');
            ++digits;
        }
        // Port 0 and ports above 65535 are refused.
        if (digits == 0 || port == 0 || port > 65535) return false;
        parts->port = port;
        rest.remove_prefix(digits);
    }
    if (rest.empty() || rest.front() != '/') return false;
    parts->path = std::string(rest.substr(1));
    return true;
}

int http_client_open(const char* host, unsigned port, int tls, int reserved, int timeout,
                     const int* stop, http_socket_t** connection)
{
    // Port and timeout are checked here, so every opening form is validated in one place.
    if (!host || !connection || port == 0 || port > 65535 || timeout < 0) return -EINVAL;
    *connection = nullptr;
    testpoint_hitn(0, "http", "open", __FILE__, __LINE__);
    if (http_get_snoop() > 1) std::printf("  host: %s\n", host);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICSERV: the service is the port's decimal string, so no service-name lookup is made.
    hints.ai_flags = AI_NUMERICSERV;
    const std::string service = std::to_string(port);
    addrinfo* found = nullptr;
    const int gai = getaddrinfo(host, service.c_str(), &hints, &found);
    if (gai != 0) {
        tvx_syslog(TVX_LOG_ERR, "getaddrinfo failed for %s, error = %s\n", host, gai_strerror(gai));
        return -EHOSTUNREACH;
    }
    AddrInfoPtr list(found);
    int result = -EHOSTUNREACH;
    int fd = -1;
    for (const addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
        // A reserved port binds only IPv4, so other address families are skipped when one is asked
        // for.
        if (reserved && ai->ai_family != AF_INET) continue;
        if (stopped(stop)) return -ECANCELED;
        // Any other failure moves on to the next address, and only the last failure is kept as the
        // result.
        result = connect_one(ai, reserved, timeout, stop);
        if (result >= 0) {
            fd = result;
            break;
        }
        // Refused permission or a stop ends the search: no other address
        // changes either.
        if (result == -1 || result == -ECANCELED) return result;
    }
    // If no address was tried, result is still -EHOSTUNREACH. With a reserved port this means the
    // name had no IPv4 address, which is reported as -EAFNOSUPPORT.
    if (fd < 0) return result == -EHOSTUNREACH && reserved ? -EAFNOSUPPORT : result;
    http_socket_t* record = http_socket_new(fd, nullptr);
    // The descriptor is closed here because no record took ownership of it.
    if (!record) {
        ::close(fd);
        return -ENOMEM;
    }
    // The timeout is given in seconds and stored in milliseconds, so 5 becomes 5000; 0 stays 0.
    http_socket_set_timeout(record, static_cast<unsigned>(timeout) * 1000u);
    if (tls) {
        // The connect's stop source also ends a handshake in progress.
        if (stopped(stop)) http_socket_set_stop(record, 1);
        const int rc = start_tls(record, host, port);
        if (rc != 0) {
            // http_close also frees the TLS session that start_tls stored in the record.
            http_close(record);
            return rc;
        }
    }
    testpoint_hitn(0, "http", "finish-open", __FILE__, __LINE__);
    *connection = record;
    return 0;
}

int http_open_url_socket_reserved_ex_wt(const char* url, http_socket_t** connection,
                                        char** credentials, int reserved, int tls, int timeout)
{
    if (credentials) *credentials = nullptr;
    http_client_url_t parts;
    if (!http_client_split_url(url, &parts)) return -EINVAL;
    // TLS is used when either the caller asks for it or the URL's scheme is https. No stop source
    // is given on this path.
    const int rc = http_client_open(parts.host.c_str(), parts.port, tls || parts.tls, reserved,
                                    timeout, nullptr, connection);
    // Credentials are copied only when the caller asked for them and the URL carried some.
    // Otherwise *credentials stays null.
    if (rc != 0 || !credentials || parts.credentials.empty()) return rc;
    *credentials = PSTRDUP(nullptr, parts.credentials.c_str());
    // When the copy fails the connection is closed as well, so the caller never gets an open
    // connection without the credentials it asked for.
    if (!*credentials) {
        http_close(*connection);
        *connection = nullptr;
        return -ENOMEM;
    }
    return 0;
}

int http_open_url_socket_reserved_ex(const char* url, http_socket_t** connection,
                                     char** credentials, int reserved, int tls)
{
    return http_open_url_socket_reserved_ex_wt(url, connection, credentials, reserved, tls, 0);
}

int http_open_url_socket_reserved(const char* url, http_socket_t** connection, char** credentials,
                                  int reserved)
{
    return http_open_url_socket_reserved_ex_wt(url, connection, credentials, reserved, 0, 0);
}

int http_open_url_socket(const char* url, http_socket_t** connection, char** credentials)
{
    return http_open_url_socket_reserved_ex_wt(url, connection, credentials, 0, 0, 0);
}

int http_open_socket(const char* host, unsigned port, http_socket_t** connection)
{
    return http_client_open(host, port, 0, 0, 0, nullptr, connection);
}

int http_open_socket_ex(const char* host, unsigned port, http_socket_t** connection, int tls)
{
    return http_client_open(host, port, tls, 0, 0, nullptr, connection);
}

int http_open_socket_reserved(const char* host, unsigned port, http_socket_t** connection,
                              int reserved)
{
    return http_client_open(host, port, 0, reserved, 0, nullptr, connection);
}

int http_close(http_socket_t* connection)
{
    // Returns 1 even for a null connection, as for every other call.
    if (!connection) return 1;
    // The TLS session is freed before its socket is closed.
    if (connection->hs_tls) SSL_free(connection->hs_tls);
    if (connection->hs_socket >= 0) ::close(connection->hs_socket);
    http_socket_delete(connection);
    return 1;
}
