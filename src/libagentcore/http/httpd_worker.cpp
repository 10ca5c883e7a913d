// A worker's turn on a connection the poller found ready: the TLS handshake
// a step further, the bytes that arrived, and when a request head is
// complete, one request served.  The connection then goes back to the
// poller (kept alive), back to the queue (another request already
// buffered), or is closed.
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "http/http.h"
#include "http/http_private.h"
#include "http/httpd_private.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"
#include "runtime/zworkq.h"

namespace {

// How long a closing connection keeps reading (and dropping) what the peer
// still sends after an error answer, so that unread input does not turn
// the close into a reset that destroys the answer before the peer reads it.
constexpr int kLingerDrainMs = 1000;

enum class Next { wait, again, close };

// The tables and line buffers of a request belong to the worker thread, not
// to the connection: an idle connection holds none of them.
thread_local httpd_request_storage t_storage;

const char* plural(unsigned count)
{
    return count == 1 ? "" : "s";
}

// Reads and drops what the peer still sends, until it closes or the time is
// up, so the answer already sent is not destroyed by a reset.
void drain_input(http_socket_t* record)
{
    int left = kLingerDrainMs;
    char sink[4096];
    while (left > 0 && !record->hs_eof && !http_socket_stopped(record)) {
        const int slice = std::min(left, HTTP_WAIT_SLICE_MS);
        const int ready = http_socket_wait(record, HTTP_WAIT_READ, slice);
        left -= slice;
        if (ready < 0) return;
        if (ready == 0) continue;
        const ssize_t n = recv(record->hs_socket, sink, sizeof sink, 0);
        if (n == 0) return;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
    }
}

// Input the server has not read: closing on it would reset the connection
// and could destroy the answer before the peer reads it.
bool input_left(const http_socket_t* record)
{
    int pending = 0;
    return http_socket_buffered(record) > 0 ||
           (ioctl(record->hs_socket, FIONREAD, &pending) == 0 && pending > 0);
}

void close_connection(httpd_connection* connection, bool linger)
{
    http_socket_t* record = &connection->hc_record;
    // A refusal that left the body unread (a 401 before a large upload)
    // drains it like an error answer does.
    linger = linger || (connection->hc_handled > 0 && input_left(record));
    const unsigned handled = connection->hc_handled;
    httpd_trace(32, "Closing connection (handled %u request%s)\n", handled, plural(handled));
    if (connection->hc_handshaken || !connection->hc_tls) {
        const int rc = http_socket_shutdown(record);
        if (rc != 0 && rc != ENOTCONN)
            msgs_log(TVX_LOG_WARNING, "Socket shutdown failed (errno=%d)\n", rc);
        else if (rc == 0 && linger)
            drain_input(record);
    }
    httpd_connection_unlink_and_free(connection);
}

// One step of the handshake: wait (for the socket), close, or go on.
Next handshake_step(httpd_connection* connection)
{
    http_socket_t* record = &connection->hc_record;
    int tls_error = 0;
    const int rc = http_socket_tls_accept_step(record, &tls_error);
    if (rc == 0) {
        connection->hc_want_write = tls_error == SSL_ERROR_WANT_WRITE;
        return Next::wait;
    }
    connection->hc_want_write = false;
    if (rc < 0) {
        const httpd_address_text local = httpd_describe(connection->hc_local);
        msgs_log(TVX_LOG_ERR, "Failed: SSL_accept() local addr=%s, peer addr=%s, rc=%d err=%d\n",
                 local.name, record->hs_peer.ha_name, rc, tls_error);
        return Next::close;
    }
    connection->hc_handshaken = true;
    httpd_trace(48, "SSL Cipher: %s\n", SSL_get_cipher_name(connection->hc_tls));
    return Next::again;
}

bool head_buffered(const http_socket_t* record)
{
    return http_head_ready(record->hs_rbuf + record->hs_rbuf_start,
                           record->hs_rbuf_end - record->hs_rbuf_start) == 1;
}

// The request head starts now (its first bytes came): it is due within the
// receive time-out from here.
void start_head(httpd_connection* connection)
{
    if (connection->hc_head_started) return;
    connection->hc_head_started = true;
    const unsigned timeout = connection->hc_record.hs_timeout;
    connection->hc_head_deadline.store(timeout ? httpd_now_ms() + timeout : 0);
}

// After an answer on a kept-alive connection: what comes next.
Next after_answer(httpd_connection* connection)
{
    http_socket_t* record = &connection->hc_record;
    connection->hc_head_started = false;
    const unsigned timeout = record->hs_timeout;
    connection->hc_head_deadline.store(timeout ? httpd_now_ms() + timeout : 0);
    if (http_socket_buffered(record) > 0) {
        // A pipelined request: its head is due from now.
        start_head(connection);
        return head_buffered(record) ? Next::again : Next::wait;
    }
    if (http_socket_tls_pending(record)) return Next::again;
    http_socket_release_buffer(record);
    return Next::wait;
}

Next serve(httpd_connection* connection, bool* linger)
{
    http_socket_t* record = &connection->hc_record;
    if (connection->hc_tls && !connection->hc_handshaken) {
        const Next next = handshake_step(connection);
        if (next != Next::again) return next;
    }
    const int pulled = http_socket_pull(record);
    if (pulled == -2) return Next::close;
    const size_t buffered = http_socket_buffered(record);
    if (buffered == 0) return pulled == 0 ? Next::close : Next::wait;
    start_head(connection);
    // Until the head is complete the connection waits in the poller; only a
    // head larger than the buffer is read on by the worker, bounded by the
    // same deadline.
    if (!head_buffered(record) && pulled != 0 && buffered < record->hs_rbuf_size)
        return Next::wait;
    const char* scheme = connection->hc_tls ? "https" : "http";
    const httpd_outcome outcome =
        httpd_serve_request(connection->hc_server, record, connection, scheme, &t_storage);
    if (!outcome.served) return Next::close;
    ++connection->hc_handled;
    *linger = outcome.linger;
    httpd_trace(64, "HTTP keepalive=%s (handled %u request%s)\n",
                outcome.keepalive ? "true" : "false", connection->hc_handled,
                plural(connection->hc_handled));
    if (!outcome.keepalive || http_socket_stopped(record)) return Next::close;
    return after_answer(connection);
}

// Whether the worker serves the connection's next request itself instead of
// handing it back: while nothing else waits for a worker, a pipelined
// request already buffered, or a kept-alive client that sends its next
// request within a moment of the answer, saves the round trip through the
// poller and the queue.  Never longer than that moment.
bool stay(httpd_t* server, httpd_connection* connection, Next next)
{
    constexpr int kNextRequestWaitMs = 1;
    http_socket_t* record = &connection->hc_record;
    if (next == Next::close || http_socket_stopped(record) || server->hd_stop.load()) return false;
    if (zworkq_length(server->hd_workq) != 0) return false;
    if (next == Next::again) return true;
    return connection->hc_handled > 0 && !connection->hc_head_started &&
           http_socket_buffered(record) == 0 &&
           http_socket_wait(record, HTTP_WAIT_READ, kNextRequestWaitMs) > 0;
}

// Back to the poller, armed once for the next readiness; under the lock, so
// the poller never sees it idle before it is armed.
bool hand_back(httpd_t* server, httpd_connection* connection)
{
    httpd_locked lock(server->hd_lock);
    if (server->hd_stop.load()) return false;
    connection->hc_state = httpd_conn_state::idle;
    connection->hc_idle_since = httpd_now_ms();
    epoll_event event{};
    event.events = (connection->hc_want_write ? EPOLLOUT : EPOLLIN) | EPOLLONESHOT;
    event.data.ptr = connection;
    if (epoll_ctl(server->hd_epoll, EPOLL_CTL_MOD, connection->hc_socket, &event) == 0) return true;
    msgs_log(TVX_LOG_ERR, "Failed to watch a connection (errno=%d)\n", errno);
    connection->hc_state = httpd_conn_state::busy;
    return false;
}

bool requeue(httpd_t* server, httpd_connection* connection)
{
    {
        httpd_locked lock(server->hd_lock);
        if (server->hd_stop.load()) return false;
        connection->hc_state = httpd_conn_state::queued;
    }
    if (zworkq_add(server->hd_workq, connection) == 0) return true;
    httpd_locked lock(server->hd_lock);
    connection->hc_state = httpd_conn_state::busy;
    return false;
}

}  // namespace

void httpd_connection_turn(void* item)
{
    auto* connection = static_cast<httpd_connection*>(item);
    httpd_t* server = connection->hc_server;
    {
        httpd_locked lock(server->hd_lock);
        connection->hc_state = httpd_conn_state::busy;
        if (server->hd_stop.load()) http_socket_set_stop(&connection->hc_record, 1);
    }
    if (connection->hc_handled == 0 && !connection->hc_head_started)
        httpd_trace(32, "Connection from %s:%u\n", connection->hc_record.hs_peer.ha_name,
                    static_cast<unsigned>(connection->hc_record.hs_peer.ha_port));
    bool linger = false;
    Next next;
    do {
        next = serve(connection, &linger);
    } while (stay(server, connection, next));
    if (next == Next::wait && hand_back(server, connection)) return;
    if (next == Next::again && requeue(server, connection)) return;
    close_connection(connection, next == Next::close && linger);
}

void httpd_connection_abort(void* item)
{
    http_socket_set_stop(&static_cast<httpd_connection*>(item)->hc_record, 1);
}
