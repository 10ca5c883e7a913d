// The HTTP server object: its listening sockets, its poller thread
// (httpd_poller.cpp) and the work queue whose workers serve one request at a
// time (httpd_worker.cpp).
#include "http/httpd.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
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
#include "platform/fdlimit.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"
#include "runtime/tracelog.h"
#include "runtime/zthread.h"
#include "runtime/zworkq.h"

namespace {

// Frees the resolver list on every return from the functions that declare one.
struct AddrInfo {
    addrinfo* list = nullptr;
    ~AddrInfo()
    {
        if (list) freeaddrinfo(list);
    }
};

// With AI_PASSIVE and a null address the resolver gives wildcard addresses; AF_UNSPEC lets it list
// both IPv4 and IPv6 entries.
bool resolve(const char* address, unsigned port, AddrInfo* result)
{
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // 16 bytes hold the decimal text of any 32-bit unsigned port plus its NUL.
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
    // SSL_CTX_free accepts null, so plain listeners with no context need no test.
    SSL_CTX_free(listener->hl_ctx);
    pool_free(nullptr, listener);
}

// A bound, listening socket for one resolved address, or -1.
int open_listening_socket(const addrinfo* ai)
{
    // The socket is non-blocking so accepting from the poller never waits, and close-on-exec keeps
    // it out of child processes.
    const int fd =
        socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
        msgs_log(TVX_LOG_ERR, "Unable to create socket (errno=%d)\n", errno);
        return -1;
    }
    const int on = 1;
    // SO_REUSEADDR lets the port be bound again while earlier connections on it are still closing.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
        msgs_log(TVX_LOG_ERR, "Failed to set SO_REUSEADDR for socket (errno=%d)\n", errno);
        close(fd);
        return -1;
    }
    // Each family gets its own socket, as the resolver lists both wildcards.
    if (ai->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_storage address{};
    // The copy is clamped to the storage size; it only feeds the log text.
    std::memcpy(&address, ai->ai_addr, std::min<size_t>(ai->ai_addrlen, sizeof address));
    const httpd_address_text text = httpd_describe(address);
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) < 0) {
        msgs_log(TVX_LOG_DEBUG, "Unable to bind to [%s]:%u (errno=%d)\n", text.name, text.port,
                 errno);
        close(fd);
        return -1;
    }
    msgs_log(TVX_LOG_DEBUG, "Bound to [%s]:%u\n", text.name, text.port);
    // SOMAXCONN asks for the system's largest backlog of pending connections.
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
    // An idle kept-alive session gives its record buffers back.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    return ctx;
}

// A null certificate gives a plain listener with no TLS context; on any failure the socket and
// context opened here are closed, and on success the listener owns both.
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

// Called from each failure point of httpd_new as well as from httpd_delete, so it runs on a server
// built only in part.
void destroy_server(httpd_t* server)
{
    array_delete(server->hd_listeners);
    hash_delete(server->hd_handlers);
    if (server->hd_lock) zthread_mutex_delete(server->hd_lock);
    if (server->hd_epoll >= 0) close(server->hd_epoll);
    // The explicit destructor call pairs with the placement new in httpd_new, before the zeroed
    // pool block is given back.
    server->~httpd_s();
    pool_free(nullptr, server);
}

}  // namespace

// Families other than IPv4 and IPv6 leave the text as default-constructed.
httpd_address_text httpd_describe(const sockaddr_storage& address)
{
    httpd_address_text text;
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

// Holds the mutex for the lifetime of the object, so the lock is released on every return from the
// enclosing scope.
httpd_locked::httpd_locked(zthread_mutex_s* mutex) : mutex_(mutex)
{
    zthread_mutex_lock(mutex_);
}

httpd_locked::~httpd_locked()
{
    zthread_mutex_unlock(mutex_);
}

bool httpd_burst_log::starts_burst(int64_t now)
{
    // A burst ends after five quiet seconds.
    constexpr int64_t kQuietMs = 5000;
    // exchange records now and reads the previous time in one step, so two threads cannot both
    // miss a burst start; calls at 1000, 3000 and 9000 ms give true, false, true.
    const int64_t last = last_.exchange(now);
    return last == 0 || now - last > kQuietMs;
}

int64_t httpd_now_ms(void)
{
    using namespace std::chrono;
    // The monotonic clock is unaffected by changes to wall-clock time.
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
    // The zeroed block gets a constructed server, so the atomic and other members start from their
    // constructors.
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
    server->hd_epoll = epoll_create1(EPOLL_CLOEXEC);
    if (server->hd_epoll < 0) {
        msgs_log(TVX_LOG_ERR, "Failed to create the connection poller (errno=%d)\n", errno);
        destroy_server(server);
        return nullptr;
    }
    // The default connection cap comes from the process's file-descriptor limit.
    server->hd_max_connections.store(fdlimit_connection_cap());
    // Workers take connections that are ready; nothing is left to a done
    // routine, as every connection stays in the server's list until freed.
    server->hd_workq =
        zworkq_new(max_parallelism, HTTPD_WORKER_IDLE_MS, httpd_connection_turn, nullptr);
    // A failed work queue is not logged here.
    if (!server->hd_workq) {
        destroy_server(server);
        return nullptr;
    }
    // The poller thread starts last, once every member it uses exists; the work queue is deleted
    // here because destroy_server does not delete it.
    if (!(server->hd_thread = zthread_create(httpd_poller_main, server))) {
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
    // Order matters: the stop flag and join end the poller first, so no new connection is queued
    // while the queue is torn down and the remaining connections are closed.
    server->hd_stop.store(1);
    zthread_join(server->hd_thread, nullptr);
    // Workers still serving see the stop within a wait slice and close
    // their connections; those waiting in the poller or the queue go here.
    zworkq_delete_fast(server->hd_workq, httpd_connection_abort);
    httpd_poller_close_all(server);
    destroy_server(server);
    // Always 0, also for a null server.
    return 0;
}

void httpd_set_parallelism(httpd_t* server, unsigned count)
{
    AC_ASSERT(server != nullptr);
    zworkq_set_max_parallelism(server->hd_workq, count);
}

void httpd_set_max_connections(httpd_t* server, unsigned count)
{
    AC_ASSERT(server != nullptr);
    // Zero restores the cap derived from the file-descriptor limit.
    server->hd_max_connections.store(count > 0 ? count : fdlimit_connection_cap());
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
    // TLS is set up only when a certificate is given.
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
    // Sockets are resolved, bound and collected before taking the lock, so hd_lock is not held
    // during that work.
    std::vector<httpd_listener_t*> opened;
    // Each resolved address gets its own listener; one that fails is skipped and the rest are
    // still tried.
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
    // The lock is held until the function returns.
    httpd_locked lock(server->hd_lock);
    for (httpd_listener_t* listener : opened) {
        const int status = array_append(server->hd_listeners, listener);
        // A listener appended but not watched by the poller is taken out of the array and
        // destroyed.
        if (status == 0 && !httpd_poller_watch_listener(server, listener->hl_socket)) {
            array_remove(server->hd_listeners, listener);
            listener_destroy(listener);
        } else if (status != 0) {
            msgs_log(TVX_LOG_ERR, "Failed to add listener to array (status %d)\n", status);
            listener_destroy(listener);
        } else {
            ++added;
        }
    }
    // 1 when at least one listener was added.
    return added > 0 ? 1 : 0;
}

int httpd_remove_listener(httpd_t* server, const char* address, unsigned port)
{
    AC_ASSERT(server != nullptr);
    AddrInfo resolved;
    if (!resolve(address, port, &resolved)) return 0;
    int removed = 0;
    httpd_locked lock(server->hd_lock);
    // Walking backwards keeps array_remove from shifting entries not yet visited.
    for (int i = array_size(server->hd_listeners) - 1; i >= 0; --i) {
        auto* listener = static_cast<httpd_listener_t*>(array_get(server->hd_listeners, i));
        for (const addrinfo* ai = resolved.list; ai; ai = ai->ai_next) {
            // Matches on the raw address bytes the resolver gives, port included.
            if (ai->ai_addrlen > sizeof listener->hl_addr ||
                std::memcmp(&listener->hl_addr, ai->ai_addr, ai->ai_addrlen) != 0)
                continue;
            // The text is made before listener_destroy frees the listener.
            const httpd_address_text text = httpd_describe(listener->hl_addr);
            array_remove(server->hd_listeners, listener);
            listener_destroy(listener);
            msgs_log(TVX_LOG_DEBUG, "Deleted listener [%s]:%u\n", text.name, text.port);
            ++removed;
            // A removed listener needs no further addresses checked.
            break;
        }
    }
    return removed > 0 ? 1 : 0;
}

int httpd_listener_count(httpd_t* server)
{
    AC_ASSERT(server != nullptr);
    httpd_locked lock(server->hd_lock);
    return array_size(server->hd_listeners);
}

unsigned httpd_listener_port(httpd_t* server, int index)
{
    AC_ASSERT(server != nullptr);
    httpd_locked lock(server->hd_lock);
    // An index out of range gives port 0.
    if (index < 0 || index >= array_size(server->hd_listeners)) return 0;
    auto* listener = static_cast<httpd_listener_t*>(array_get(server->hd_listeners, index));
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    // The port is read back from the socket, so a listener added with port 0 reports the port the
    // system chose.
    if (getsockname(listener->hl_socket, reinterpret_cast<sockaddr*>(&bound), &length) < 0)
        return 0;
    return httpd_describe(bound).port;
}
