/*
 * Implements QlsvcConnection over a non-blocking Unix stream socket. open connects and sends the
 * interface line, and call sends one method line; both go through exchange, which sends a line and
 * reads until the reply's empty line. Each step has a deadline from the time-out test point, and
 * poll waits against it, so a silent service gives ETIMEDOUT instead of a hang. Any transport or
 * decoding failure closes the socket, so later calls return the ENOTCONN code. A failure code from
 * the service keeps the socket open but empties the records. open must succeed before call can do
 * anything.
 */
#include "qlsvc_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/pool.h"
#include "runtime/testpoint.h"

namespace fabric {

namespace {

using Clock = std::chrono::steady_clock;

int exchange_timeout_ms()
{
    // kQlsvcTimeoutMs, unless the "qlsvc"/"timeout-ms" test point gives another value.
    return testpoint_hitn(kQlsvcTimeoutMs, "qlsvc", "timeout-ms", AC_HERE);
}

int remaining_ms(Clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Clamped to 0 once the deadline has passed, so poll returns at once instead of treating a
    // negative time-out as waiting forever.
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for the descriptor; 0, or the errno of the failure (ETIMEDOUT).
int wait_for(int fd, short events, Clock::time_point deadline)
{
    // EINTR restarts poll with only the time still left, so signals do not stretch the deadline.
    // An error or hang-up event also counts as ready, and the next socket call reports it.
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, remaining_ms(deadline));
        if (n > 0) return 0;
        if (n == 0) return ETIMEDOUT;
        if (errno != EINTR) return errno;
    }
}

// Connects to dir/name; a path too long for sun_path is reached through a
// descriptor of its directory.  0 or an errno.
int connect_socket(int fd, const std::string& directory, Clock::time_point deadline)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = directory + "/" + kQlsvcSocketName;
    UniqueFd dir;
    // If the path and its NUL do not fit in sun_path, it is rebuilt as /proc/self/fd/<dir>/name,
    // which the kernel resolves through the open directory descriptor. dir stays open until the
    // function returns, which covers the connect.
    if (path.size() >= sizeof address.sun_path) {
        dir.reset(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() < 0) return errno;
        path = "/proc/self/fd/" + std::to_string(dir.get()) + "/" + kQlsvcSocketName;
        if (path.size() >= sizeof address.sun_path) return ENAMETOOLONG;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return 0;
    // On a non-blocking socket, connect may report EINPROGRESS or EAGAIN. The real result then
    // comes from SO_ERROR once the socket is writable.
    if (errno != EINPROGRESS && errno != EAGAIN) return errno;
    if (const int error = wait_for(fd, POLLOUT, deadline)) return error;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
}

int send_all(int fd, const std::string& text, Clock::time_point deadline)
{
    size_t sent = 0;
    while (sent < text.size()) {
        // MSG_NOSIGNAL makes a closed peer return EPIPE instead of raising SIGPIPE. A send of zero
        // bytes falls through to wait for writability.
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errno;
        if (const int error = wait_for(fd, POLLOUT, deadline)) return error;
    }
    return 0;
}

// Reads one whole reply; 0 or an errno (EPROTO: too long, or bytes beyond it).
int receive_reply(int fd, std::string* received, Clock::time_point deadline)
{
    char buffer[16384];
    for (;;) {
        // Completeness is checked before each read, so bytes past the empty line from the same
        // read give EPROTO. The size check lets the buffer exceed kQlsvcReplyLimit by at most one
        // read.
        if (auto end = qlsvc_reply_end(*received)) return *end == received->size() ? 0 : EPROTO;
        if (received->size() > kQlsvcReplyLimit) return EPROTO;
        if (const int error = wait_for(fd, POLLIN, deadline)) return error;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // A close before the empty line counts as a reset, even if part of a reply arrived.
        if (n == 0) return ECONNRESET;  // closed before the reply ended
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n < 0) return errno;
        received->append(buffer, static_cast<size_t>(n));
    }
}

std::string encode_line(stab_t* table)
{
    // A failed encode sends only a newline, which is an empty request line.
    char* text = stab_encode(table);
    std::string line = text ? text : "";
    pool_default_free(text);
    return line + "\n";
}

}  // namespace

uint32_t QlsvcConnection::open(const std::string& directory, const char* interface,
                               unsigned version)
{
    // This deadline covers the connect only; exchange starts its own for the interface line.
    const auto deadline = Clock::now() + std::chrono::milliseconds(exchange_timeout_ms());
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd_.get() < 0) return qlsvc_from_errno(errno);
    if (const int error = connect_socket(fd_.get(), directory, deadline)) {
        fd_.reset();
        return qlsvc_from_errno(error);
    }
    StabPtr request(stab_new2(STAB_CASE_SENSITIVE, "interface", interface, nullptr));
    // Version 0 sends no version key at all.
    if (!request || (version != 0 && stab_addu(request.get(), "version", version) != 0))
        return qlsvc_from_errno(ENOMEM);
    QlsvcReply reply;
    const uint32_t code = exchange(encode_line(request.get()), &reply);
    // A failed interface line means the object does not exist, so the connection is dropped and
    // every call then returns ENOTCONN's code.
    if (qlsvc_failed(code)) fd_.reset();
    return code;
}

uint32_t QlsvcConnection::call(stab_t* request, QlsvcReply* reply)
{
    if (fd_.get() < 0) return qlsvc_from_errno(ENOTCONN);
    return exchange(encode_line(request), reply);
}

uint32_t QlsvcConnection::exchange(const std::string& line, QlsvcReply* reply)
{
    // Example: the reply "0\nname=a\n\n" gives code 0 and one record. A reply that is still
    // incomplete at the deadline gives 0x80070000 | ETIMEDOUT.
    const auto deadline = Clock::now() + std::chrono::milliseconds(exchange_timeout_ms());
    std::string received;
    int error = send_all(fd_.get(), line, deadline);
    if (error == 0) error = receive_reply(fd_.get(), &received, deadline);
    if (error == 0 && !qlsvc_decode_reply(received, reply)) error = EPROTO;
    if (error != 0) {
        fd_.reset();  // the stream is out of step: no later call may use it
        reply->records.clear();
        return qlsvc_from_errno(error);
    }
    if (qlsvc_failed(reply->code)) reply->records.clear();
    return reply->code;
}

}  // namespace fabric
