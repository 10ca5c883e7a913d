// The poller thread of the HTTP server: accepts connections, watches every
// connection that waits for a request (an epoll set, each connection armed
// once), queues those that become readable for a worker, and closes those
// whose deadline passed.  It holds no receive buffer and no thread per
// connection, so idle connections are cheap.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <vector>

#include "base/array.h"
#include "base/pool.h"
#include "http/http.h"
#include "http/httpd_private.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"
#include "runtime/zthread.h"
#include "runtime/zworkq.h"

namespace {

// Listeners are told apart from connections in the epoll data by this bit;
// connection records are user-space pointers, which never have it.
constexpr uint64_t kListenerTag = uint64_t{1} << 63;
constexpr int kEventsPerWait = 256;
// Connections accepted from one listener in one pass, so a flood on one
// port does not starve the rest of the loop.
constexpr int kAcceptsPerPass = 64;
// How long accepting pauses when no descriptor or connection slot is free.
constexpr int64_t kPauseMs = 100;
// Deadlines are checked this often.
constexpr int64_t kSweepMs = 50;

httpd_burst_log g_pause_log;

bool arm(httpd_t* server, httpd_connection* connection, int op)
{
    epoll_event event{};
    event.events = (connection->hc_want_write ? EPOLLOUT : EPOLLIN) | EPOLLONESHOT;
    event.data.ptr = connection;
    return epoll_ctl(server->hd_epoll, op, connection->hc_socket, &event) == 0;
}

void set_listeners(httpd_t* server, uint32_t events)
{
    const int count = array_size(server->hd_listeners);
    for (int i = 0; i < count; ++i) {
        auto* listener = static_cast<httpd_listener_t*>(array_get(server->hd_listeners, i));
        epoll_event event{};
        event.events = events;
        event.data.u64 = kListenerTag | static_cast<uint32_t>(listener->hl_socket);
        epoll_ctl(server->hd_epoll, EPOLL_CTL_MOD, listener->hl_socket, &event);
    }
}

// Stops accepting for a moment: at the cap with nobody to close, or out of
// descriptors (accept would fail at once again and the loop would spin).
// Called with the server lock held.
void pause_accepting(httpd_t* server, const char* why)
{
    const int64_t now = httpd_now_ms();
    if (g_pause_log.starts_burst(now))
        msgs_log(TVX_LOG_WARNING, "Not accepting connections for now: %s (%zu open)\n", why,
                 server->hd_connections.size());
    server->hd_paused_until = now + kPauseMs;
    set_listeners(server, 0);
}

void resume_accepting(httpd_t* server)
{
    httpd_locked lock(server->hd_lock);
    server->hd_paused_until = 0;
    set_listeners(server, EPOLLIN);
}

// Takes an idle connection out of the epoll set and the list, for the
// poller to free after its pass.  Called with the server lock held.
void retire(httpd_t* server, httpd_connection* connection, std::vector<httpd_connection*>& dead)
{
    epoll_ctl(server->hd_epoll, EPOLL_CTL_DEL, connection->hc_socket, nullptr);
    server->hd_connections.erase(connection->hc_where);
    connection->hc_state = httpd_conn_state::closed;
    try {
        dead.push_back(connection);
    } catch (const std::bad_alloc&) {
        httpd_connection_free(connection);
    }
}

// Makes room at the cap: the kept-alive connection idle the longest goes
// first, then a connection that never sent anything.  With the server lock.
bool close_oldest_idle(httpd_t* server, std::vector<httpd_connection*>& dead)
{
    httpd_connection* oldest = nullptr;
    for (httpd_connection* c : server->hd_connections) {
        if (c->hc_state != httpd_conn_state::idle || c->hc_head_started) continue;
        const bool better = !oldest || (c->hc_handled > 0 && oldest->hc_handled == 0) ||
                            ((c->hc_handled > 0) == (oldest->hc_handled > 0) &&
                             c->hc_idle_since < oldest->hc_idle_since);
        if (better) oldest = c;
    }
    if (!oldest) return false;
    httpd_trace(32, "Closing the connection from %s idle the longest: at the cap of %zu\n",
                oldest->hc_record.hs_peer.ha_name, server->hd_max_connections.load());
    retire(server, oldest, dead);
    return true;
}

void prepare_socket(int fd)
{
    // Responses go out in several writes (status line, headers, body, chunks);
    // waiting for the peer's delayed acknowledgement between them would add
    // tens of milliseconds to every request.
    // No SO_LINGER: a lingering close would hold the worker (or the poller)
    // until the peer acknowledged the end of the stream, tens of
    // milliseconds with a delayed acknowledgement.  The answer is delivered
    // all the same, and the drain before an early close keeps unread input
    // from resetting it.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// The record of a just-accepted socket, or null (the socket is closed).
httpd_connection* make_connection(httpd_listener_t* listener, int fd, const sockaddr_storage& peer,
                                  socklen_t peer_length)
{
    void* block = PZALLOC(nullptr, sizeof(httpd_connection));
    if (!block) {
        msgs_log_no_memory("httpd_connection");
        close(fd);
        return nullptr;
    }
    auto* connection = new (block) httpd_connection();
    connection->hc_server = listener->hl_server;
    connection->hc_socket = fd;
    if (listener->hl_tls) {
        connection->hc_tls = SSL_new(listener->hl_ctx);
        if (!connection->hc_tls || SSL_set_fd(connection->hc_tls, fd) != 1) {
            msgs_log(TVX_LOG_ERR, "Failed: SSL_new()\n");
            httpd_connection_free(connection);
            return nullptr;
        }
    }
    http_socket_init(&connection->hc_record, fd, connection->hc_tls);
    if (!http_socket_set_peer(&connection->hc_record, reinterpret_cast<const sockaddr*>(&peer),
                              peer_length)) {
        msgs_log_no_memory("hs_peer.ha_name at httpd.c");
        httpd_connection_free(connection);
        return nullptr;
    }
    socklen_t length = sizeof connection->hc_local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&connection->hc_local), &length) < 0) {
        msgs_log(TVX_LOG_ERR, "Failed: getsockname(): %d\n", errno);
        connection->hc_local = listener->hl_addr;
    }
    prepare_socket(fd);
    return connection;
}

// Puts a new connection into the list and the epoll set.  With the lock.
bool adopt(httpd_t* server, httpd_connection* connection)
{
    const unsigned timeout = server->hd_timeout.load();
    http_socket_set_timeout(&connection->hc_record, timeout);
    const int64_t now = httpd_now_ms();
    connection->hc_idle_since = now;
    // The handshake and the first request head are due within the time-out.
    connection->hc_head_deadline.store(timeout ? now + timeout : 0);
    try {
        server->hd_connections.push_front(connection);
    } catch (const std::bad_alloc&) {
        msgs_log_no_memory("httpd_connection");
        return false;
    }
    connection->hc_where = server->hd_connections.begin();
    if (!arm(server, connection, EPOLL_CTL_ADD)) {
        msgs_log(TVX_LOG_ERR, "Failed to watch a connection (errno=%d)\n", errno);
        server->hd_connections.erase(connection->hc_where);
        return false;
    }
    return true;
}

// Whether a connection waits in the listener's backlog: room is made at the
// cap only for one that is really there.
bool connection_pending(int listener)
{
    pollfd p{listener, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

bool out_of_descriptors(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Accepts what is pending on the listener with that socket, if it is still
// open.
void accept_pending(httpd_t* server, int fd, std::vector<httpd_connection*>& dead)
{
    httpd_locked lock(server->hd_lock);
    httpd_listener_t* listener = nullptr;
    const int count = array_size(server->hd_listeners);
    for (int i = 0; i < count && !listener; ++i) {
        auto* candidate = static_cast<httpd_listener_t*>(array_get(server->hd_listeners, i));
        if (candidate->hl_socket == fd) listener = candidate;
    }
    if (!listener || server->hd_paused_until != 0) return;
    for (int n = 0; n < kAcceptsPerPass; ++n) {
        if (server->hd_connections.size() >= server->hd_max_connections.load()) {
            if (!connection_pending(fd)) return;
            if (!close_oldest_idle(server, dead)) {
                pause_accepting(server, "every connection slot is busy");
                return;
            }
        }
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int socket = accept4(fd, reinterpret_cast<sockaddr*>(&peer), &length,
                                   SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (socket < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (out_of_descriptors(errno)) pause_accepting(server, "out of descriptors");
            // EAGAIN: nothing more; another pass may find the peer gone
            // already, which is not worth a message either.
            else if (errno != EAGAIN && errno != EWOULDBLOCK)
                msgs_log(TVX_LOG_ERR, "httpd_make_connection: Failed in accept\n");
            return;
        }
        httpd_connection* connection = make_connection(listener, socket, peer, length);
        if (!connection) continue;
        if (!adopt(server, connection)) {
            httpd_connection_free(connection);
            continue;
        }
        const httpd_address_text local = httpd_describe(listener->hl_addr);
        httpd_trace(32, "Socket connection at %s:%u (%s)\n", local.name, local.port,
                    listener->hl_tls ? "SSL" : "plain");
    }
}

// A watched connection became readable (or writable, for a handshake): a
// worker takes it.
void dispatch(httpd_t* server, httpd_connection* connection, std::vector<httpd_connection*>& dead)
{
    {
        httpd_locked lock(server->hd_lock);
        if (connection->hc_state != httpd_conn_state::idle) return;
        connection->hc_state = httpd_conn_state::queued;
    }
    if (zworkq_add(server->hd_workq, connection) == 0) return;
    httpd_locked lock(server->hd_lock);
    retire(server, connection, dead);
}

void log_expired(const httpd_connection* connection)
{
    const http_socket_t& record = connection->hc_record;
    if (connection->hc_tls && !connection->hc_handshaken) {
        // A client that connects and never finishes the handshake is closed
        // like any other silent client.
        msgs_log(TVX_LOG_WARNING, "TLS handshake with %s timed out after %u ms\n",
                 record.hs_peer.ha_name, record.hs_timeout);
    } else if (connection->hc_head_started) {
        msgs_log(TVX_LOG_WARNING, "Request head from %s:%u not complete within %u ms; closing\n",
                 record.hs_peer.ha_name, unsigned(record.hs_peer.ha_port), record.hs_timeout);
    } else {
        httpd_trace(32, "Closing connection from %s idle for %u ms\n", record.hs_peer.ha_name,
                    record.hs_timeout);
    }
}

// Closes the waiting connections past their deadline, and stops the waits
// of a worker whose request head is overdue (a head larger than the receive
// buffer is read by the worker itself).
void sweep(httpd_t* server, std::vector<httpd_connection*>& dead)
{
    const int64_t now = httpd_now_ms();
    httpd_locked lock(server->hd_lock);
    for (auto it = server->hd_connections.begin(); it != server->hd_connections.end();) {
        httpd_connection* connection = *it++;
        const int64_t deadline = connection->hc_head_deadline.load();
        if (deadline == 0 || now < deadline) continue;
        if (connection->hc_state == httpd_conn_state::idle) {
            log_expired(connection);
            retire(server, connection, dead);
        } else if (connection->hc_state == httpd_conn_state::busy &&
                   !http_socket_stopped(&connection->hc_record)) {
            const http_socket_t& record = connection->hc_record;
            msgs_log(TVX_LOG_WARNING,
                     "Request head from %s:%u not complete within %u ms; closing\n",
                     record.hs_peer.ha_name, unsigned(record.hs_peer.ha_port), record.hs_timeout);
            http_socket_set_stop(&connection->hc_record, 1);
        }
    }
}

}  // namespace

void httpd_connection_free(httpd_connection* connection)
{
    http_socket_cleanup(&connection->hc_record);
    if (connection->hc_tls) SSL_free(connection->hc_tls);
    if (connection->hc_socket >= 0) close(connection->hc_socket);
    connection->~httpd_connection();
    pool_free(nullptr, connection);
}

void httpd_connection_unlink_and_free(httpd_connection* connection)
{
    httpd_t* server = connection->hc_server;
    {
        httpd_locked lock(server->hd_lock);
        epoll_ctl(server->hd_epoll, EPOLL_CTL_DEL, connection->hc_socket, nullptr);
        server->hd_connections.erase(connection->hc_where);
        connection->hc_state = httpd_conn_state::closed;
    }
    httpd_connection_free(connection);
}

bool httpd_poller_watch_listener(httpd_t* server, int fd)
{
    epoll_event event{};
    event.events = server->hd_paused_until ? 0u : uint32_t{EPOLLIN};
    event.data.u64 = kListenerTag | static_cast<uint32_t>(fd);
    if (epoll_ctl(server->hd_epoll, EPOLL_CTL_ADD, fd, &event) == 0) return true;
    msgs_log(TVX_LOG_ERR, "Failed to watch a listening socket (errno=%d)\n", errno);
    return false;
}

int httpd_poller_main(void* arg)
{
    auto* server = static_cast<httpd_t*>(arg);
    std::vector<epoll_event> events(kEventsPerWait);
    std::vector<httpd_connection*> dead;
    int64_t next_sweep = 0;
    while (!server->hd_stop.load()) {
        const int count = epoll_wait(server->hd_epoll, events.data(), kEventsPerWait,
                                     static_cast<int>(std::min<int64_t>(HTTPD_POLL_MS, kSweepMs)));
        if (count < 0 && errno != EINTR)
            msgs_log(TVX_LOG_DEBUG, "Error in select() (errno=%d)\n", errno);
        for (int i = 0; i < count; ++i) {
            const uint64_t data = events[i].data.u64;
            if (data & kListenerTag)
                accept_pending(server, static_cast<int>(data & 0xffffffffu), dead);
            else
                dispatch(server, static_cast<httpd_connection*>(events[i].data.ptr), dead);
        }
        const int64_t now = httpd_now_ms();
        if (now >= next_sweep) {
            sweep(server, dead);
            next_sweep = now + kSweepMs;
        }
        if (server->hd_paused_until != 0 && now >= server->hd_paused_until) resume_accepting(server);
        // Freed only now: a later event of the same pass may name them.
        for (httpd_connection* connection : dead) httpd_connection_free(connection);
        dead.clear();
    }
    return 0;
}

void httpd_poller_close_all(httpd_t* server)
{
    std::list<httpd_connection*> left;
    {
        httpd_locked lock(server->hd_lock);
        left.swap(server->hd_connections);
    }
    for (httpd_connection* connection : left) httpd_connection_free(connection);
}
