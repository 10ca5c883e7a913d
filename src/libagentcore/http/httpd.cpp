// The HTTP server object: listening sockets, the listener thread that
// accepts connections, and the workers that serve them one connection at a
// time.
#include "http/httpd.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "base/array.h"
#include "base/hash.h"
#include "base/pool.h"
#include "http/http.h"
#include "http/httpd_private.h"
#include "http/https_util.h"
#include "http/ssl_util.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"
#include "runtime/tracelog.h"
#include "runtime/zthread.h"
#include "runtime/zworkq.h"

namespace {

// How long a closing connection keeps reading (and dropping) what the peer
// still sends after an error answer, so that unread input does not turn
// the close into a reset that destroys the answer before the peer reads it.
constexpr int kLingerDrainMs = 1000;

// ---- small helpers ----------------------------------------------------------

class Locked {
public:
    explicit Locked(zthread_mutex_s* mutex) : mutex_(mutex) { zthread_mutex_lock(mutex_); }
    ~Locked() { zthread_mutex_unlock(mutex_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    zthread_mutex_s* mutex_;
};

struct AddressText {
    char name[INET6_ADDRSTRLEN + 1] = "?";
    unsigned port = 0;
};

AddressText address_text(const sockaddr_storage& address)
{
    AddressText text;
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        http_ntop(AF_INET6, &v6.sin6_addr, text.name, sizeof text.name);
        text.port = ntohs(v6.sin6_port);
    } else if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        http_ntop(AF_INET, &v4.sin_addr, text.name, sizeof text.name);
        text.port = ntohs(v4.sin_port);
    }
    return text;
}

const char* plural(unsigned count)
{
    return count == 1 ? "" : "s";
}

struct AddrInfo {
    addrinfo* list = nullptr;
    ~AddrInfo()
    {
        if (list) freeaddrinfo(list);
    }
};

bool resolve(const char* address, unsigned port, AddrInfo* result)
{
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    char service[16];
    std::snprintf(service, sizeof service, "%u", port);
    if (getaddrinfo(address, service, &hints, &result->list) != 0) {
        msgs_log(TVX_LOG_ERR, "Failed in httpd_listener_new/getaddrinfo\n");
        return false;
    }
    return true;
}

// ---- listeners ----------------------------------------------------------------

void listener_destroy(void* item)
{
    auto* listener = static_cast<httpd_listener_t*>(item);
    if (listener->hl_socket >= 0) {
        // The listener thread may be polling the socket: shutting it down
        // stops it listening at once, not only when that poll returns.
        shutdown(listener->hl_socket, SHUT_RDWR);
        close(listener->hl_socket);
    }
    SSL_CTX_free(listener->hl_ctx);
    pool_free(nullptr, listener);
}

// A bound, listening socket for one resolved address, or -1.
int open_listening_socket(const addrinfo* ai)
{
    const int fd =
        socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
        msgs_log(TVX_LOG_ERR, "Unable to create socket (errno=%d)\n", errno);
        return -1;
    }
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
        msgs_log(TVX_LOG_ERR, "Failed to set SO_REUSEADDR for socket (errno=%d)\n", errno);
        close(fd);
        return -1;
    }
    // Each family gets its own socket, as the resolver lists both wildcards.
    if (ai->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_storage address{};
    std::memcpy(&address, ai->ai_addr, std::min<size_t>(ai->ai_addrlen, sizeof address));
    const AddressText text = address_text(address);
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) < 0) {
        msgs_log(TVX_LOG_DEBUG, "Unable to bind to [%s]:%u (errno=%d)\n", text.name, text.port,
                 errno);
        close(fd);
        return -1;
    }
    msgs_log(TVX_LOG_DEBUG, "Bound to [%s]:%u\n", text.name, text.port);
    if (listen(fd, SOMAXCONN) < 0) {
        msgs_log(TVX_LOG_ERR, "Failed to listen on [%s]:%u (errno=%d)\n", text.name, text.port,
                 errno);
        close(fd);
        return -1;
    }
    return fd;
}

SSL_CTX* tls_context(const SSL_METHOD* method, const char* certificate)
{
    SSL_CTX* ctx = SSL_CTX_new(method);
    if (!ctx || !https_setup_certificate(certificate, ctx)) {
        msgs_log(TVX_LOG_ERR, "Failed: SSL_CTX_new()/https_setup_certificate()\n");
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

httpd_listener_t* make_listener(httpd_t* server, const addrinfo* ai, const SSL_METHOD* method,
                                const char* certificate)
{
    const int fd = open_listening_socket(ai);
    if (fd < 0) return nullptr;
    SSL_CTX* ctx = nullptr;
    if (certificate && !(ctx = tls_context(method, certificate))) {
        close(fd);
        return nullptr;
    }
    auto* listener = static_cast<httpd_listener_t*>(PZALLOC(nullptr, sizeof(httpd_listener_t)));
    if (!listener) {
        msgs_log_no_memory("httpd_listener");
        close(fd);
        SSL_CTX_free(ctx);
        return nullptr;
    }
    listener->hl_socket = fd;
    std::memcpy(&listener->hl_addr, ai->ai_addr,
                std::min<size_t>(ai->ai_addrlen, sizeof listener->hl_addr));
    listener->hl_tls = certificate ? 1 : 0;
    listener->hl_server = server;
    listener->hl_ctx = ctx;
    return listener;
}

// ---- connections --------------------------------------------------------------

void connection_free(httpd_connection* connection)
{
    if (connection->hc_tls) SSL_free(connection->hc_tls);
    if (connection->hc_socket >= 0) close(connection->hc_socket);
    if (connection->hc_mutex) zthread_mutex_delete(connection->hc_mutex);
    connection->~httpd_connection();
    pool_free(nullptr, connection);
}

// Work-queue discard routine: the connection is done with (or never served).
void connection_done(void* item)
{
    connection_free(static_cast<httpd_connection*>(item));
}

// Work-queue abort routine, called while the server is deleted: every wait
// of the connection gives up within one slice.
void connection_abort(void* item)
{
    auto* connection = static_cast<httpd_connection*>(item);
    Locked lock(connection->hc_mutex);
    connection->hc_stopped = 1;
    if (connection->hc_record) http_socket_set_stop(connection->hc_record, 1);
}

// Makes the record reachable for deletion and for the head deadline (or
// withdraws it, with a null record).
void publish(httpd_connection* connection, http_socket_t* record)
{
    httpd_t* server = connection->hc_server;
    Locked server_lock(server->hd_lock);
    auto& active = server->hd_active;
    if (record) {
        try {
            active.push_back(connection);
        } catch (const std::bad_alloc&) {
            // Only the head deadline is lost for this connection.
        }
    } else {
        active.erase(std::remove(active.begin(), active.end(), connection), active.end());
    }
    Locked lock(connection->hc_mutex);
    connection->hc_record = record;
    if (record && connection->hc_stopped) http_socket_set_stop(record, 1);
}

// Ends the connections whose request head is overdue: a client that sends a
// byte now and then would otherwise keep its worker for ever.
void expire_overdue_heads(httpd_t* server)
{
    const int64_t now = httpd_now_ms();
    Locked lock(server->hd_lock);
    for (httpd_connection* connection : server->hd_active) {
        const int64_t deadline = connection->hc_head_deadline.load();
        http_socket_t* record = connection->hc_record;
        if (deadline == 0 || now < deadline || !record || http_socket_stopped(record)) continue;
        msgs_log(TVX_LOG_WARNING, "Request head from %s:%u not complete within %u ms; closing\n",
                 record->hs_peer.ha_name, unsigned(record->hs_peer.ha_port), record->hs_timeout);
        http_socket_set_stop(record, 1);
    }
}

// Called with the server lock held, for a listener still in the array.
httpd_connection* accept_connection(httpd_listener_t* listener)
{
    void* block = PZALLOC(nullptr, sizeof(httpd_connection));
    if (!block) {
        msgs_log_no_memory("httpd_connection");
        return nullptr;
    }
    auto* connection = new (block) httpd_connection();
    connection->hc_server = listener->hl_server;
    connection->hc_mutex = zthread_mutex_new();
    if (!connection->hc_mutex) {
        msgs_log(TVX_LOG_ERR, "Failed to create mutex\n");
        connection_free(connection);
        return nullptr;
    }
    socklen_t length = sizeof connection->hc_peer;
    connection->hc_socket =
        accept4(listener->hl_socket, reinterpret_cast<sockaddr*>(&connection->hc_peer), &length,
                SOCK_CLOEXEC);
    if (connection->hc_socket < 0) {
        // Another pass may find the peer gone already: not worth a message.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED)
            msgs_log(TVX_LOG_ERR, "httpd_make_connection: Failed in accept\n");
        connection_free(connection);
        return nullptr;
    }
    connection->hc_peer_length = length;
    if (listener->hl_tls && !(connection->hc_tls = SSL_new(listener->hl_ctx))) {
        msgs_log(TVX_LOG_ERR, "Failed: SSL_new()\n");
        connection_free(connection);
        return nullptr;
    }
    length = sizeof connection->hc_local;
    if (getsockname(connection->hc_socket, reinterpret_cast<sockaddr*>(&connection->hc_local),
                    &length) < 0) {
        msgs_log(TVX_LOG_ERR, "Failed: getsockname(): %d\n", errno);
        connection->hc_local = listener->hl_addr;
    }
    const AddressText local = address_text(listener->hl_addr);
    httpd_trace(32, "Socket connection at %s:%u (%s)\n", local.name, local.port,
                listener->hl_tls ? "SSL" : "plain");
    return connection;
}

// ---- workers --------------------------------------------------------------------

bool prepare_socket(int fd)
{
    const int rc = http_socket_make_nonblocking(fd);
    if (rc != 0) {
        msgs_log(TVX_LOG_ERR, "Failed to make socket non-blocking (errno=%d)\n", rc);
        return false;
    }
    // Responses go out in several writes (status line, headers, body, chunks);
    // waiting for the peer's delayed acknowledgement between them would add
    // tens of milliseconds to every request.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const linger lingering{1, 1};
    if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &lingering, sizeof lingering) < 0)
        msgs_log(TVX_LOG_WARNING, "Failed to enable SO_LINGER (errno=%d)\n", errno);
    return true;
}

bool tls_handshake(httpd_connection* connection, http_socket_t* record, const char* local)
{
    if (SSL_set_fd(connection->hc_tls, connection->hc_socket) != 1) {
        msgs_log(TVX_LOG_ERR, "Failed: SSL_set_fd()\n");
        return false;
    }
    int tls_error = 0;
    const int rc = http_socket_tls_accept(record, &tls_error);
    if (rc == 1) {
        httpd_trace(48, "SSL Cipher: %s\n", SSL_get_cipher_name(connection->hc_tls));
        return true;
    }
    const int error = errno;
    if (http_socket_stopped(record)) return false;
    if ((tls_error == SSL_ERROR_WANT_READ || tls_error == SSL_ERROR_WANT_WRITE) &&
        error == ETIMEDOUT) {
        // A client that connects and never finishes the handshake must not
        // keep a worker for longer than any other silent client.
        msgs_log(TVX_LOG_WARNING, "TLS handshake with %s timed out after %u ms\n",
                 record->hs_peer.ha_name, record->hs_timeout);
        return false;
    }
    msgs_log(TVX_LOG_ERR, "Failed: SSL_accept() local addr=%s, peer addr=%s, rc=%d err=%d\n", local,
             record->hs_peer.ha_name, rc, tls_error);
    return false;
}

// Serves requests until keep-alive ends.  Returns the count; *linger tells
// whether the last answer may have left input unread.
unsigned serve_requests(httpd_t* server, httpd_connection* connection, http_socket_t* record,
                        bool* linger)
{
    const char* scheme = connection->hc_tls ? "https" : "http";
    unsigned handled = 0;
    httpd_request_storage storage;
    for (;;) {
        const httpd_outcome outcome =
            httpd_serve_request(server, record, connection, scheme, &storage);
        if (!outcome.served) break;
        ++handled;
        *linger = outcome.linger;
        bool keepalive = outcome.keepalive;
        httpd_trace(64, "HTTP keepalive=%s (handled %u request%s)\n", keepalive ? "true" : "false",
                    handled, plural(handled));
        if (keepalive) {
            Locked lock(server->hd_lock);
            if (server->hd_starvation) {
                // A kept-alive connection gives its worker up to a waiting one.
                server->hd_starvation = 0;
                keepalive = false;
                httpd_trace(64, "Cancelling keepalive to avoid starvation.\n");
            }
        }
        if (!keepalive || http_socket_stopped(record)) break;
    }
    return handled;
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

void close_connection(httpd_connection* connection, http_socket_t* record, unsigned handled,
                      bool handshake_done, bool linger)
{
    httpd_trace(32, "Closing connection (handled %u request%s)\n", handled, plural(handled));
    if (handshake_done || !connection->hc_tls) {
        const int rc = http_socket_shutdown(record);
        if (rc != 0 && rc != ENOTCONN)
            msgs_log(TVX_LOG_WARNING, "Socket shutdown failed (errno=%d)\n", rc);
        else if (rc == 0 && linger)
            drain_input(record);
    }
    publish(connection, nullptr);
}

void serve_connection(void* item)
{
    auto* connection = static_cast<httpd_connection*>(item);
    httpd_t* server = connection->hc_server;
    http_socket_t record;
    http_socket_init(&record, connection->hc_socket, connection->hc_tls);
    const AddressText local = address_text(connection->hc_local);
    if (!http_socket_set_peer(&record, reinterpret_cast<const sockaddr*>(&connection->hc_peer),
                              connection->hc_peer_length)) {
        msgs_log_no_memory("hs_peer.ha_name at httpd.c");
        http_socket_cleanup(&record);
        return;
    }
    http_socket_set_timeout(&record, server->hd_timeout.load());
    httpd_trace(32, "Connection from %s:%u\n", record.hs_peer.ha_name,
                static_cast<unsigned>(record.hs_peer.ha_port));
    if (!prepare_socket(connection->hc_socket)) {
        http_socket_cleanup(&record);
        return;
    }
    publish(connection, &record);
    unsigned handled = 0;
    bool linger = false;
    const bool ready = !connection->hc_tls || tls_handshake(connection, &record, local.name);
    if (ready) handled = serve_requests(server, connection, &record, &linger);
    close_connection(connection, &record, handled, ready, linger);
    http_socket_cleanup(&record);
}

// ---- the listener thread ----------------------------------------------------------

bool no_free_worker(httpd_t* server)
{
    return zworkq_available(server->hd_workq) - static_cast<int>(zworkq_length(server->hd_workq)) <=
           0;
}

void wait_for_worker(httpd_t* server)
{
    {
        Locked lock(server->hd_lock);
        server->hd_starvation = 1;
    }
    while (!server->hd_stop.load() &&
           zworkq_wait_until_not_full(server->hd_workq, HTTPD_POLL_MS) != 0)
        expire_overdue_heads(server);
}

// Accepts on the listener if it is still open and queues the connection.
void accept_on(httpd_t* server, httpd_listener_t* listener)
{
    httpd_connection* connection = nullptr;
    {
        Locked lock(server->hd_lock);
        bool open = false;
        const int count = array_size(server->hd_listeners);
        for (int i = 0; i < count && !open; ++i)
            open = array_get(server->hd_listeners, i) == listener;
        if (open) connection = accept_connection(listener);
    }
    if (connection && zworkq_add(server->hd_workq, connection) != 0) connection_free(connection);
}

int listener_main(void* arg)
{
    auto* server = static_cast<httpd_t*>(arg);
    std::vector<pollfd> fds;
    std::vector<httpd_listener_t*> listeners;
    fds.reserve(HTTPD_MAX_POLLED_LISTENERS);
    listeners.reserve(HTTPD_MAX_POLLED_LISTENERS);
    while (!server->hd_stop.load()) {
        expire_overdue_heads(server);
        fds.clear();
        listeners.clear();
        {
            Locked lock(server->hd_lock);
            const int count =
                std::min(array_size(server->hd_listeners), HTTPD_MAX_POLLED_LISTENERS);
            for (int i = 0; i < count; ++i) {
                auto* listener = static_cast<httpd_listener_t*>(array_get(server->hd_listeners, i));
                fds.push_back(pollfd{listener->hl_socket, POLLIN, 0});
                listeners.push_back(listener);
            }
        }
        const int rc = poll(fds.empty() ? nullptr : fds.data(), fds.size(), HTTPD_POLL_MS);
        if (rc < 0 && errno != EINTR)
            msgs_log(TVX_LOG_DEBUG, "Error in select() (errno=%d)\n", errno);
        if (rc <= 0) continue;
        if (no_free_worker(server)) {
            wait_for_worker(server);
            continue;
        }
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) {
                accept_on(server, listeners[i]);
                break;
            }
        }
    }
    return 0;
}

void destroy_server(httpd_t* server)
{
    array_delete(server->hd_listeners);
    hash_delete(server->hd_handlers);
    if (server->hd_lock) zthread_mutex_delete(server->hd_lock);
    server->~httpd_s();
    pool_free(nullptr, server);
}

}  // namespace

int64_t httpd_now_ms(void)
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void httpd_trace(int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    tracelog_vprintf(kHttpdTraceModule, level, format, args);
    va_end(args);
}

// ---- Server ------------------------------------------------------------------------

httpd_t* httpd_new(unsigned max_parallelism)
{
    void* block = PZALLOC(nullptr, sizeof(httpd_s));
    if (!block) {
        msgs_log_no_memory("httpd");
        return nullptr;
    }
    auto* server = new (block) httpd_s();
    if (!(server->hd_lock = zthread_mutex_new())) {
        msgs_log(TVX_LOG_ERR, "Failed to create mutex\n");
        destroy_server(server);
        return nullptr;
    }
    if (!(server->hd_handlers = httpd_handlers_new())) {
        msgs_log_no_memory("handlers");
        destroy_server(server);
        return nullptr;
    }
    if (!(server->hd_listeners = array_new(listener_destroy))) {
        msgs_log_no_memory("listeners");
        destroy_server(server);
        return nullptr;
    }
    server->hd_workq =
        zworkq_new(max_parallelism, HTTPD_WORKER_IDLE_MS, serve_connection, connection_done);
    if (!server->hd_workq) {
        destroy_server(server);
        return nullptr;
    }
    if (!(server->hd_thread = zthread_create(listener_main, server))) {
        msgs_log(TVX_LOG_ERR, "Failed to create listener thread\n");
        zworkq_delete(server->hd_workq);
        destroy_server(server);
        return nullptr;
    }
    return server;
}

int httpd_delete(httpd_t* server)
{
    if (!server) return 0;
    server->hd_stop.store(1);
    zthread_join(server->hd_thread, nullptr);
    zworkq_delete_fast(server->hd_workq, connection_abort);
    destroy_server(server);
    return 0;
}

void httpd_set_parallelism(httpd_t* server, unsigned count)
{
    AC_ASSERT(server != nullptr);
    zworkq_set_max_parallelism(server->hd_workq, count);
}

void httpd_set_receive_timeout(httpd_t* server, unsigned milliseconds)
{
    AC_ASSERT(server != nullptr);
    server->hd_timeout.store(milliseconds);
}

// ---- Listeners -----------------------------------------------------------------------

int httpd_add_listener(httpd_t* server, const char* address, unsigned port, const char* certificate)
{
    AC_ASSERT(server != nullptr);
    const SSL_METHOD* method = nullptr;
    if (certificate) {
        if (!ssl_util_init()) {
            msgs_log(TVX_LOG_ERR, "Failed to initialize ssl_util\n");
            return 0;
        }
        if (!(method = TLS_server_method())) {
            msgs_log(TVX_LOG_ERR, "Failed: SSLv23_server_method()\n");
            return 0;
        }
    }
    AddrInfo resolved;
    if (!resolve(address, port, &resolved)) return 0;
    std::vector<httpd_listener_t*> opened;
    for (const addrinfo* ai = resolved.list; ai; ai = ai->ai_next) {
        if (httpd_listener_t* listener = make_listener(server, ai, method, certificate)) {
            try {
                opened.push_back(listener);
            } catch (const std::bad_alloc&) {
                listener_destroy(listener);
            }
        }
    }
    if (opened.empty()) {
        msgs_log(TVX_LOG_ERR, "Failed to bind on any of the available interfaces.\n");
        return 0;
    }
    int added = 0;
    Locked lock(server->hd_lock);
    for (httpd_listener_t* listener : opened) {
        const int status = array_append(server->hd_listeners, listener);
        if (status != 0) {
            msgs_log(TVX_LOG_ERR, "Failed to add listener to array (status %d)\n", status);
            listener_destroy(listener);
        } else {
            ++added;
        }
    }
    return added > 0 ? 1 : 0;
}

int httpd_remove_listener(httpd_t* server, const char* address, unsigned port)
{
    AC_ASSERT(server != nullptr);
    AddrInfo resolved;
    if (!resolve(address, port, &resolved)) return 0;
    int removed = 0;
    Locked lock(server->hd_lock);
    for (int i = array_size(server->hd_listeners) - 1; i >= 0; --i) {
        auto* listener = static_cast<httpd_listener_t*>(array_get(server->hd_listeners, i));
        for (const addrinfo* ai = resolved.list; ai; ai = ai->ai_next) {
            if (ai->ai_addrlen > sizeof listener->hl_addr ||
                std::memcmp(&listener->hl_addr, ai->ai_addr, ai->ai_addrlen) != 0)
                continue;
            const AddressText text = address_text(listener->hl_addr);
            array_remove(server->hd_listeners, listener);
            listener_destroy(listener);
            msgs_log(TVX_LOG_DEBUG, "Deleted listener [%s]:%u\n", text.name, text.port);
            ++removed;
            break;
        }
    }
    return removed > 0 ? 1 : 0;
}

int httpd_listener_count(httpd_t* server)
{
    AC_ASSERT(server != nullptr);
    Locked lock(server->hd_lock);
    return array_size(server->hd_listeners);
}

unsigned httpd_listener_port(httpd_t* server, int index)
{
    AC_ASSERT(server != nullptr);
    Locked lock(server->hd_lock);
    if (index < 0 || index >= array_size(server->hd_listeners)) return 0;
    auto* listener = static_cast<httpd_listener_t*>(array_get(server->hd_listeners, index));
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (getsockname(listener->hl_socket, reinterpret_cast<sockaddr*>(&bound), &length) < 0)
        return 0;
    return address_text(bound).port;
}
