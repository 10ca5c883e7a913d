// Socket I/O of a connection record: sliced waits with the stop flag and
// the time-out, sends with the process-wide send slice, buffered receives,
// and the TLS handshake on the same non-blocking socket.
#include "http/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/pool.h"
#include "http/http_private.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"

namespace {

// One value for the whole process: once the system ran out of buffer space
// for a large send, later sends start from the smaller slice.
std::atomic<int> g_send_slice{HTTP_SEND_SLICE_INITIAL};

// Writing to a socket whose peer has gone raises SIGPIPE, which would end the
// process.  Plain sends pass MSG_NOSIGNAL; the TLS library writes through
// its own socket calls, so its calls run with SIGPIPE blocked in this thread
// and a SIGPIPE they raised is taken off the pending set before unblocking.
class SigpipeGuard {
public:
    SigpipeGuard()
    {
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        // sigismember returns 1 only for a member, so only a definite 1 counts as already pending;
        // 0 or -1 leave was_pending_ false.
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGPIPE);
        // The thread's previous mask goes into old_ for the destructor; if blocking fails,
        // blocked_ stays false and the destructor does nothing at all.
        blocked_ = pthread_sigmask(SIG_BLOCK, &block, &old_) == 0;
    }
    ~SigpipeGuard()
    {
        if (!blocked_) return;
        // Kept so that the errno left by the guarded TLS call survives the guard's own signal
        // calls, which may change it.
        const int saved = errno;
        // A SIGPIPE that was pending before the guard is left alone; only one raised while the
        // guard was in place is discarded.
        if (!was_pending_) {
            sigset_t pending;
            sigemptyset(&pending);
            sigpending(&pending);
            // Unblocking with SIGPIPE still pending would deliver it, and under the default action
            // that ends the process, so it is consumed first.
            if (sigismember(&pending, SIGPIPE) == 1) {
                sigset_t pipe_only;
                sigemptyset(&pipe_only);
                sigaddset(&pipe_only, SIGPIPE);
                const timespec zero{};
                // A zero time-out makes sigtimedwait take the pending SIGPIPE without blocking; it
                // is retried only when another signal interrupts it.
                while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
                }
            }
        }
        // Restored only after the pending SIGPIPE is gone, so unblocking cannot deliver it.
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
        errno = saved;
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t old_{};
    bool blocked_ = false;
    // True when SIGPIPE was pending before the guard blocked it.
    bool was_pending_ = false;
};

bool stop_requested(const http_socket_t* connection)
{
    // A relaxed load is enough: the flag is only polled once per slice, so a stop set by another
    // thread is seen at the next check.
    return __atomic_load_n(&connection->hs_stop, __ATOMIC_RELAXED) != 0;
}

// Time left for one blocking operation; the budget restarts with every
// operation, so only a peer that stays silent for the whole time-out fails.
struct WaitBudget {
    // A zero time-out means no limit: limited is false and remaining is never decremented.
    explicit WaitBudget(unsigned timeout) : limited(timeout != 0), remaining(timeout) {}
    bool limited;
    unsigned remaining;
};

// Waits for the socket in slices until it is ready.  1 ready; -1 on stop
// (errno ECANCELED), time-out (errno ETIMEDOUT) or a failed wait.  The
// time-out is checked before the readiness of the last slice: once the
// configured time is used up the operation fails even if data just came.
int wait_sliced(http_socket_t* connection, int flags, WaitBudget& budget)
{
    for (;;) {
        if (stop_requested(connection)) {
            errno = ECANCELED;
            return -1;
        }
        // Example: a 500 ms budget gives slices of 200, 200 and 100 ms; after the third, remaining
        // is 0 and ETIMEDOUT is returned even if that poll reported ready.
        unsigned slice = HTTP_WAIT_SLICE_MS;
        if (budget.limited) slice = std::min(slice, budget.remaining);
        const int ready = http_socket_wait(connection, flags, static_cast<int>(slice));
        // http_socket_wait already turned EINTR into 0, so only a real poll failure or POLLNVAL
        // ends the wait here.
        if (ready < 0) return -1;
        if (budget.limited) {
            // The whole slice is charged even when poll returned early, so the budget shrinks by
            // slice lengths, not by elapsed time.
            budget.remaining -= slice;
            if (budget.remaining == 0) {
                errno = ETIMEDOUT;
                return -1;
            }
        }
        // ready == 0 is a slice that ran out; the loop checks the stop flag again before the next
        // slice.
        if (ready > 0) return 1;
    }
}

// The TLS library asks to wait for one direction; -1 means "not a wait".
int tls_wait_flags(int tls_error)
{
    if (tls_error == SSL_ERROR_WANT_READ) return HTTP_WAIT_READ;
    if (tls_error == SSL_ERROR_WANT_WRITE) return HTTP_WAIT_WRITE;
    return -1;
}

int send_plain(http_socket_t* connection, const char* data, int length)
{
    // The budget restarts after each successful send, so the time-out bounds a stall with no
    // progress, not the whole transfer.
    WaitBudget budget(connection->hs_timeout);
    int sent = 0;
    while (sent < length) {
        const int slice = g_send_slice.load(std::memory_order_relaxed);
        // Example: length 1,000,000 with the initial slice 524288 sends at most 524288 first, then
        // at most the remaining 475712.
        const size_t chunk = static_cast<size_t>(std::min(length - sent, slice));
        const ssize_t rc = send(connection->hs_socket, data + sent, chunk, MSG_NOSIGNAL);
        if (rc > 0) {
            sent += static_cast<int>(rc);
            budget = WaitBudget(connection->hs_timeout);
            continue;
        }
        if (rc < 0 && errno == EINTR) continue;
        // ENOBUFS means the system had no buffer space for a chunk this large; the slice is halved
        // and the same bytes are retried with the smaller slice.
        if (rc < 0 && errno == ENOBUFS) {
            if (slice > HTTP_SEND_SLICE_MIN) {
                // Another thread may have halved it already; halve from what we used.
                int expected = slice;
                // Lowers the slice only if it still holds the value this thread used, so two
                // threads failing at 524288 lower it once to 262144, not twice to 131072.
                g_send_slice.compare_exchange_strong(expected, slice / 2,
                                                     std::memory_order_relaxed);
                continue;
            }
            // At or below HTTP_SEND_SLICE_MIN halving stops and the failure is returned.
            msgs_log(TVX_LOG_ERR, "send() failed due to insufficient buffer size. Error code:%d\n",
                     errno);
            return static_cast<int>(rc);
        }
        if (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (wait_sliced(connection, HTTP_WAIT_WRITE, budget) < 0) return -1;
            continue;
        }
        // rc 0 or any other error returns the send call's own result; the count of bytes already
        // sent is not reported.
        return static_cast<int>(rc);
    }
    // A complete send with nothing buffered sets hs_answered, so recv_raw waits for readability
    // before its first plain recv.
    connection->hs_answered = connection->hs_rbuf_start == connection->hs_rbuf_end ? 1 : 0;
    return length;
}

// SSL_write gets all remaining bytes at once; the process-wide send slice applies to plain sends
// only.
int send_tls(http_socket_t* connection, const char* data, int length)
{
    WaitBudget budget(connection->hs_timeout);
    int sent = 0;
    while (sent < length) {
        int rc;
        int tls_error;
        {
            SigpipeGuard guard;
            // Empties the thread's TLS error queue so that SSL_get_error describes this call only.
            ERR_clear_error();
            rc = SSL_write(connection->hs_tls, data + sent, length - sent);
            tls_error = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(connection->hs_tls, rc);
        }
        if (rc > 0) {
            sent += rc;
            budget = WaitBudget(connection->hs_timeout);
            continue;
        }
        const int flags = tls_wait_flags(tls_error);
        // Any TLS error other than want-read or want-write returns SSL_write's non-positive
        // result.
        if (flags < 0) return rc;
        // The wait direction comes from the TLS error, because SSL_write may need to read from the
        // socket before it can write.
        if (wait_sliced(connection, flags, budget) < 0) return -1;
    }
    return length;
}

// One receive from the socket (or the TLS session) into buffer, waiting as
// needed.  Same results as http_socket_recv.
int recv_raw(http_socket_t* connection, void* buffer, int size)
{
    // Not restarted inside the loop: any data received ends the call, so the budget covers one
    // whole receive.
    WaitBudget budget(connection->hs_timeout);
    for (;;) {
        int rc;
        int flags;
        if (connection->hs_mode == HTTP_MODE_TLS) {
            int tls_error;
            {
                SigpipeGuard guard;
                ERR_clear_error();
                rc = SSL_read(connection->hs_tls, buffer, size);
                tls_error = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(connection->hs_tls, rc);
            }
            if (rc > 0) return rc;
            // A TLS close notification becomes 0, so it is handled like a plain end of stream.
            if (tls_error == SSL_ERROR_ZERO_RETURN) rc = 0;
            flags = rc == 0 ? -1 : tls_wait_flags(tls_error);
        } else {
            // Set by send_plain: waiting for readability first saves a recv that would only return
            // EAGAIN; cleared so only the first receive after a send waits first.
            if (connection->hs_answered) {
                connection->hs_answered = 0;
                if (wait_sliced(connection, HTTP_WAIT_READ, budget) < 0) return -1;
            }
            rc =
                static_cast<int>(recv(connection->hs_socket, buffer, static_cast<size_t>(size), 0));
            if (rc > 0) return rc;
            if (rc < 0 && errno == EINTR) continue;
            // rc 0 (peer closed) or an error other than EAGAIN gives -1 flags and ends the receive
            // below.
            flags = rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? HTTP_WAIT_READ : -1;
        }
        if (flags < 0) {
            // End of stream and hard errors both set hs_eof, so later sends fail at once and
            // receives with nothing buffered return 0.
            connection->hs_eof = 1;
            return rc;
        }
        // A stop or time-out returns -1 without setting hs_eof.
        if (wait_sliced(connection, flags, budget) < 0) return -1;
    }
}

bool ensure_receive_buffer(http_socket_t* connection)
{
    // Allocated on first use; an existing buffer keeps its unread bytes because the indices are
    // reset only after a new allocation.
    if (connection->hs_rbuf) return true;
    connection->hs_rbuf = static_cast<unsigned char*>(PALLOC(nullptr, HTTP_RECV_BUFFER_SIZE));
    if (!connection->hs_rbuf) {
        msgs_log_no_memory("http receive buffer");
        return false;
    }
    connection->hs_rbuf_size = HTTP_RECV_BUFFER_SIZE;
    connection->hs_rbuf_start = connection->hs_rbuf_end = 0;
    return true;
}

size_t take_buffered(http_socket_t* connection, void* buffer, size_t size)
{
    // Example: 10 bytes buffered and size 4 copies 4 bytes and advances hs_rbuf_start by 4,
    // leaving 6 for the next read.
    const size_t n = std::min(size, connection->hs_rbuf_end - connection->hs_rbuf_start);
    std::memcpy(buffer, connection->hs_rbuf + connection->hs_rbuf_start, n);
    connection->hs_rbuf_start += n;
    return n;
}

using HandshakeStep = int (*)(SSL*);

// Runs step until it returns 1 or a non-wait error; the budget is never restarted, so one time-out
// bounds the whole handshake.
int tls_handshake(http_socket_t* connection, HandshakeStep step, int* tls_error)
{
    AC_ASSERT(connection != nullptr);
    AC_ASSERT(connection->hs_tls != nullptr);
    WaitBudget budget(connection->hs_timeout);
    int error = SSL_ERROR_NONE;
    int rc;
    for (;;) {
        {
            SigpipeGuard guard;
            ERR_clear_error();
            rc = step(connection->hs_tls);
            error = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(connection->hs_tls, rc);
        }
        if (rc == 1) break;
        const int flags = tls_wait_flags(error);
        if (flags < 0) break;
        if (wait_sliced(connection, flags, budget) < 0) {
            // On stop or time-out rc becomes -1 while error keeps the last want-read or want-write
            // code, with errno ECANCELED or ETIMEDOUT from wait_sliced.
            rc = -1;
            break;
        }
    }
    // tls_error is optional here, unlike in http_socket_tls_accept_step.
    if (tls_error) *tls_error = error;
    return rc;
}

}  // namespace

// ---- Connection records ----------------------------------------------------

int http_socket_init(http_socket_t* connection, int socket, struct ssl_st* tls)
{
    AC_ASSERT(connection != nullptr);
    *connection = http_socket_t{};
    // The record starts value-initialised: no buffer, no peer name, no stop flag and a zero
    // time-out; a buffer from an earlier use is not freed here.
    connection->hs_mode = tls ? HTTP_MODE_TLS : HTTP_MODE_PLAIN;
    connection->hs_socket = socket;
    connection->hs_tls = tls;
    return 1;
}

void http_socket_cleanup(http_socket_t* connection)
{
    if (!connection) return;
    // Pointers are nulled and indices zeroed so the record can be initialised again; mode, socket,
    // session and flags are left as they are.
    pool_free(nullptr, connection->hs_rbuf);
    connection->hs_rbuf = nullptr;
    connection->hs_rbuf_size = connection->hs_rbuf_start = connection->hs_rbuf_end = 0;
    pool_free(nullptr, connection->hs_peer.ha_name);
    connection->hs_peer.ha_name = nullptr;
}

http_socket_t* http_socket_new(int socket, struct ssl_st* tls)
{
    auto* connection = static_cast<http_socket_t*>(PALLOC(nullptr, sizeof(http_socket_t)));
    if (!connection) {
        msgs_log_no_memory("http_socket");
        return nullptr;
    }
    // http_socket_init overwrites every field, so the fresh allocation needs no clearing of its
    // own.
    http_socket_init(connection, socket, tls);
    return connection;
}

void http_socket_delete(http_socket_t* connection)
{
    if (!connection) return;
    http_socket_cleanup(connection);
    pool_free(nullptr, connection);
}

int http_socket_set_peer(http_socket_t* connection, const struct sockaddr* address,
                         socklen_t length)
{
    AC_ASSERT(connection != nullptr);
    AC_ASSERT(address != nullptr);
    char text[INET6_ADDRSTRLEN];
    int port;
    // The length check makes sure the bytes read are as large as the family's address type; other
    // families or shorter lengths return 0 and leave the peer unchanged.
    if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        port = ntohs(v4->sin_port);
        if (!http_ntop(AF_INET, &v4->sin_addr, text, sizeof text)) return 0;
    } else if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        port = ntohs(v6->sin6_port);
        if (!http_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text)) return 0;
    } else {
        return 0;
    }
    // The text is copied before the old peer is touched, so an allocation failure keeps the
    // previous peer intact.
    char* name = PSTRDUP(nullptr, text);
    if (!name) {
        msgs_log_no_memory("hs_peer.ha_name");
        return 0;
    }
    http_addr_t& peer = connection->hs_peer;
    pool_free(nullptr, peer.ha_name);
    std::memset(&peer.ha_addr, 0, sizeof peer.ha_addr);
    // At most sizeof(sockaddr_storage) bytes are copied; the memset leaves any tail beyond length
    // zeroed.
    std::memcpy(&peer.ha_addr, address, std::min<size_t>(length, sizeof peer.ha_addr));
    peer.ha_port = port;
    peer.ha_name = name;
    return 1;
}

void http_socket_set_timeout(http_socket_t* connection, unsigned milliseconds)
{
    AC_ASSERT(connection != nullptr);
    connection->hs_timeout = milliseconds;
}

void http_socket_set_stop(http_socket_t* connection, int stop)
{
    AC_ASSERT(connection != nullptr);
    // Any non-zero stop is stored as 1.
    __atomic_store_n(&connection->hs_stop, stop ? 1 : 0, __ATOMIC_RELAXED);
}

int http_socket_stopped(const http_socket_t* connection)
{
    AC_ASSERT(connection != nullptr);
    return stop_requested(connection) ? 1 : 0;
}

size_t http_socket_buffered(const http_socket_t* connection)
{
    AC_ASSERT(connection != nullptr);
    // Relies on hs_rbuf_start <= hs_rbuf_end, which every update here keeps.
    return connection->hs_rbuf_end - connection->hs_rbuf_start;
}

int http_socket_make_nonblocking(int socket)
{
    const int flags = fcntl(socket, F_GETFL);
    // The existing status flags are kept; the errno of whichever fcntl failed is returned.
    if (flags < 0 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
    return 0;
}

int http_send_slice(void)
{
    return g_send_slice.load(std::memory_order_relaxed);
}

// ---- Socket I/O ------------------------------------------------------------

int http_socket_wait(http_socket_t* connection, int flags, int milliseconds)
{
    AC_ASSERT(connection != nullptr);
    AC_ASSERT(0 != (flags & HTTP_WAIT_MASK));
    // poll rather than select: a descriptor number above FD_SETSIZE must not
    // write past the descriptor set.
    pollfd entry{};
    entry.fd = connection->hs_socket;
    if (flags & HTTP_WAIT_READ) entry.events |= POLLIN;
    if (flags & HTTP_WAIT_WRITE) entry.events |= POLLOUT;
    if (flags & HTTP_WAIT_EXCEPT) entry.events |= POLLPRI;
    // Callers pass one wait slice; a negative value would make poll wait without limit.
    const int rc = poll(&entry, 1, milliseconds);
    if (rc < 0) {
        // A signal only shortens the slice; the callers wait again.
        if (errno == EINTR) return 0;
        msgs_log(TVX_LOG_ERR, "Error in select() %d\n", errno);
        return rc;
    }
    // POLLNVAL means the descriptor is not open; turning it into EBADF stops the sliced waits from
    // looping on an invalid descriptor.
    if (rc > 0 && (entry.revents & POLLNVAL)) {
        errno = EBADF;
        msgs_log(TVX_LOG_ERR, "Error in select() %d\n", errno);
        return -1;
    }
    return rc;
}

int http_socket_send(http_socket_t* connection, const void* data, int length)
{
    if (!connection || connection->hs_eof) return -1;
    // A zero length sends nothing and returns 0; a negative length returns -1.
    if (length <= 0) return length < 0 ? -1 : 0;
    const char* bytes = static_cast<const char*>(data);
    return connection->hs_mode == HTTP_MODE_TLS ? send_tls(connection, bytes, length)
                                                : send_plain(connection, bytes, length);
}

int http_socket_recv(http_socket_t* connection, void* buffer, int size)
{
    if (!connection || size <= 0) return -1;
    // Buffered bytes come first and without touching the socket, so a read can return fewer bytes
    // than asked even when more are on the way.
    if (http_socket_buffered(connection) > 0)
        return static_cast<int>(take_buffered(connection, buffer, static_cast<size_t>(size)));
    // Checked after the buffer, so bytes received before the end of stream are still delivered.
    if (connection->hs_eof) return 0;
    // Large reads go straight to the caller; small ones fill the buffer so
    // that the bytes after them stay for the next read.
    if (static_cast<size_t>(size) >= HTTP_RECV_BUFFER_SIZE || !ensure_receive_buffer(connection))
        return recv_raw(connection, buffer, size);
    // Example: size 100 with a 16384-byte buffer does one receive of up to 16384; if 1000 bytes
    // arrive, 100 are returned and 900 stay buffered.
    const int rc =
        recv_raw(connection, connection->hs_rbuf, static_cast<int>(connection->hs_rbuf_size));
    if (rc <= 0) return rc;
    connection->hs_rbuf_start = 0;
    connection->hs_rbuf_end = static_cast<size_t>(rc);
    return static_cast<int>(take_buffered(connection, buffer, static_cast<size_t>(size)));
}

int http_socket_read_exact(http_socket_t* connection, void* buffer, size_t length)
{
    auto* bytes = static_cast<unsigned char*>(buffer);
    size_t done = 0;
    while (done < length) {
        // Each call is capped at 1 << 30 bytes so the int size passed to http_socket_recv cannot
        // overflow.
        const size_t want = std::min<size_t>(length - done, 1u << 30);
        const int rc = http_socket_recv(connection, bytes + done, static_cast<int>(want));
        // Bytes already copied stay in the buffer; the caller only learns that not all arrived.
        if (rc <= 0) return 0;
        done += static_cast<size_t>(rc);
    }
    return 1;
}

int http_socket_tls_accept(http_socket_t* connection, int* tls_error)
{
    return tls_handshake(connection, SSL_accept, tls_error);
}

int http_socket_tls_connect(http_socket_t* connection, int* tls_error)
{
    return tls_handshake(connection, SSL_connect, tls_error);
}

int http_socket_shutdown(http_socket_t* connection)
{
    AC_ASSERT(connection != nullptr);
    if (connection->hs_eof) return 0;
    if (connection->hs_mode == HTTP_MODE_TLS && connection->hs_tls) {
        SigpipeGuard guard;
        ERR_clear_error();
        // SSL_shutdown's result is ignored: one close notification is sent without waiting for the
        // peer's.
        SSL_shutdown(connection->hs_tls);
    }
    // SHUT_WR only ends sending; the socket stays readable and open for its owner to close.
    if (shutdown(connection->hs_socket, SHUT_WR) < 0) return errno;
    return 0;
}

// ---- Buffered reads for the message layer ----------------------------------

// Used by http_util.cpp: makes sure at least one byte is buffered.  1 when
// there is, else the receive result (0 end of stream, -1 failure).
int http_socket_fill(http_socket_t* connection)
{
    // Only one receive is done, and only when nothing is buffered, so the buffer always refills
    // from offset 0.
    if (http_socket_buffered(connection) > 0) return 1;
    if (connection->hs_eof) return 0;
    if (!ensure_receive_buffer(connection)) return -1;
    const int rc =
        recv_raw(connection, connection->hs_rbuf, static_cast<int>(connection->hs_rbuf_size));
    if (rc <= 0) return rc;
    connection->hs_rbuf_start = 0;
    connection->hs_rbuf_end = static_cast<size_t>(rc);
    return 1;
}

// ---- Readiness-driven reads for the HTTP server -----------------------------

int http_socket_pull(http_socket_t* connection)
{
    // One non-waiting read for a server that polls readiness itself: returns the byte count, 0 at
    // end of stream, -1 when nothing can be read now or the buffer is full, -2 on failure.
    if (connection->hs_eof) return 0;
    if (!ensure_receive_buffer(connection)) return -2;
    // What is left of the buffered bytes moves to the front, so the new ones
    // follow it.
    const size_t held = connection->hs_rbuf_end - connection->hs_rbuf_start;
    if (held > 0 && connection->hs_rbuf_start > 0)
        std::memmove(connection->hs_rbuf, connection->hs_rbuf + connection->hs_rbuf_start, held);
    connection->hs_rbuf_start = 0;
    connection->hs_rbuf_end = held;
    // Cleared because this path never waits before reading.
    connection->hs_answered = 0;
    const size_t room = connection->hs_rbuf_size - held;
    // A buffer full of unread bytes returns -1, the same as nothing available; bytes must be
    // consumed before more can come.
    if (room == 0) return -1;
    unsigned char* into = connection->hs_rbuf + held;
    int rc;
    for (;;) {
        if (connection->hs_mode == HTTP_MODE_TLS) {
            int tls_error;
            {
                SigpipeGuard guard;
                ERR_clear_error();
                rc = SSL_read(connection->hs_tls, into, static_cast<int>(room));
                tls_error = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(connection->hs_tls, rc);
            }
            if (rc > 0) break;
            // The TLS session needs the socket to become readable or writable first; hs_eof is not
            // set, so the read can be tried again later.
            if (tls_error == SSL_ERROR_WANT_READ || tls_error == SSL_ERROR_WANT_WRITE) return -1;
            connection->hs_eof = 1;
            // A close notification returns 0; any other TLS error returns -2, and both end the
            // stream.
            return tls_error == SSL_ERROR_ZERO_RETURN ? 0 : -2;
        }
        rc = static_cast<int>(recv(connection->hs_socket, into, room, 0));
        if (rc > 0) break;
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return -1;
        connection->hs_eof = 1;
        return rc == 0 ? 0 : -2;
    }
    connection->hs_rbuf_end += static_cast<size_t>(rc);
    return rc;
}

void http_socket_release_buffer(http_socket_t* connection)
{
    // Kept while unread bytes remain, such as a pipelined request, so releasing never loses
    // received data.
    if (!connection->hs_rbuf || http_socket_buffered(connection) > 0) return;
    pool_free(nullptr, connection->hs_rbuf);
    connection->hs_rbuf = nullptr;
    connection->hs_rbuf_size = connection->hs_rbuf_start = connection->hs_rbuf_end = 0;
}

// One non-waiting SSL_accept: 1 when done, 0 when *tls_error names the direction to wait for, -1
// on failure; *tls_error is always written, so it must not be null.
int http_socket_tls_accept_step(http_socket_t* connection, int* tls_error)
{
    int rc;
    int error;
    {
        SigpipeGuard guard;
        ERR_clear_error();
        rc = SSL_accept(connection->hs_tls);
        error = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(connection->hs_tls, rc);
    }
    *tls_error = error;
    if (rc == 1) return 1;
    return tls_wait_flags(error) < 0 ? -1 : 0;
}

int http_socket_tls_pending(const http_socket_t* connection)
{
    // The TLS session may hold decrypted bytes that poll on the socket does not report, so a
    // readiness-driven server checks this before it waits.
    return connection->hs_mode == HTTP_MODE_TLS && connection->hs_tls &&
           SSL_has_pending(connection->hs_tls);
}
