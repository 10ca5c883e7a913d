// Shared between the parts of the HTTP server (listeners and workers,
// request sequence, responses, handler table); not part of the library's
// interface.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <list>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "base/hash.h"
#include "http/http.h"
#include "http/httpd.h"

struct array_s;
struct ssl_st;
typedef struct zworkq_s zworkq_s;
typedef struct zthread_mutex_s zthread_mutex_s;
typedef struct zthread_s zthread_s;

inline constexpr const char* kHttpdTraceModule = "httpd";

struct httpd_connection;

// Where a connection is: waiting in the poller, queued for a worker, being
// served, or closed by the poller during its current pass.
enum class httpd_conn_state { idle, queued, busy, closed };

struct httpd_s {
    struct array_s* hd_listeners = nullptr;  // httpd_listener_t*, closed by the destructor
    struct hash_s* hd_handlers = nullptr;    // httpd_handler records
    std::shared_mutex hd_handlers_lock;      // lookups share it, changes take it alone
    zworkq_s* hd_workq = nullptr;
    zthread_s* hd_thread = nullptr;  // the poller
    int hd_epoll = -1;               // listeners and idle connections
    std::atomic<int> hd_stop{0};
    // Guards the listener array, the connection list and every connection's
    // state; a connection changes hands (poller, queue, worker) under it.
    zthread_mutex_s* hd_lock = nullptr;
    std::atomic<unsigned> hd_timeout{HTTPD_RECEIVE_TIMEOUT_MS};
    std::list<httpd_connection*> hd_connections;  // every open connection
    std::atomic<size_t> hd_max_connections{0};
    // The poller's own: listeners paused until then (steady-clock ms, 0 = not
    // paused), and when the last pause ended (so a burst is logged once).
    int64_t hd_paused_until = 0;
    int64_t hd_pause_ended = 0;
};

// A registered handler; hh_key ("<method> <path>") must stay the first field:
// the hash table reads an item's key through it.
struct httpd_handler {
    char* hh_key;
    hash_link_t hh_link;
    int hh_method;
    char* hh_path;
    httpd_handler_fn hh_function;
    void* hh_context;
    int hh_flags;
};

// One accepted connection.  Between requests it waits in the poller (its
// socket armed once in the epoll set); when readable it is queued, and one
// worker serves one request on it, then hands it back.
struct httpd_connection {
    int hc_socket = -1;
    struct sockaddr_storage hc_local {};
    struct ssl_st* hc_tls = nullptr;
    httpd_t* hc_server = nullptr;
    http_socket_t hc_record{};  // kept from request to request; no buffer while idle
    // When the request head being read, or the idle wait, runs out
    // (steady-clock ms; 0 = no limit).  Read by the poller at any time.
    std::atomic<int64_t> hc_head_deadline{0};
    // Under the server lock.
    httpd_conn_state hc_state = httpd_conn_state::idle;
    int64_t hc_idle_since = 0;
    std::list<httpd_connection*>::iterator hc_where;
    // The worker's, handed over with the connection.
    unsigned hc_handled = 0;
    bool hc_handshaken = false;    // TLS handshake done
    bool hc_head_started = false;  // bytes of the next request head arrived
    bool hc_want_write = false;    // the handshake waits to write, not to read
};

// A message that a flood would repeat: logged at the first event of a
// burst, then not until the events stop for a while.
class httpd_burst_log {
public:
    // True when this event starts a new burst.
    bool starts_burst(int64_t now);

private:
    std::atomic<int64_t> last_{0};
};

// What one served request tells the worker.
struct httpd_outcome {
    bool served = false;     // a request line was read
    bool keepalive = false;  // the connection may carry another request
    bool linger = false;     // input may be left unread: drain before closing
};

// The handler found for a request, copied out of the table.
struct httpd_match {
    httpd_handler_fn function = nullptr;
    void* context = nullptr;
    int flags = 0;
};

AC_PRINTF(2, 3) void httpd_trace(int level, const char* format, ...);

// Handler table (httpd_handlers.cpp).
struct hash_s* httpd_handlers_new(void);
// Finds the handler for (method, path) with the remapping rules, setting
// SCRIPT_NAME and PATH_INFO in vars.  False when none serves the path.
bool httpd_lookup_handler(httpd_t* server, int method, std::string_view path, stab_t* vars,
                          httpd_match* match);

// What a connection keeps from one request to the next, so that a request
// on a kept-alive connection does not build its tables and buffers anew:
// the line buffers and the three tables, emptied after each request.
struct httpd_request_storage {
    char* lines = nullptr;  // request line, then header lines: HTTP_LINE_MAX each
    stab_t* headers = nullptr;
    stab_t* response_headers = nullptr;
    stab_t* vars = nullptr;

    httpd_request_storage() = default;
    httpd_request_storage(const httpd_request_storage&) = delete;
    httpd_request_storage& operator=(const httpd_request_storage&) = delete;
    ~httpd_request_storage();
    // False after logging when memory ran out.
    bool ensure_lines();
    char* request_line() { return lines; }
    char* header_line() { return lines + HTTP_LINE_MAX; }
};

// One request on a connection (httpd_request.cpp).
httpd_outcome httpd_serve_request(httpd_t* server, http_socket_t* connection,
                                  httpd_connection* accepted, const char* scheme,
                                  httpd_request_storage* storage);
// Steady-clock milliseconds.
int64_t httpd_now_ms(void);

// The poller (httpd_poller.cpp): its thread, listener registration, and
// freeing what is left when the server goes.
int httpd_poller_main(void* server);
bool httpd_poller_watch_listener(httpd_t* server, int fd);
void httpd_poller_close_all(httpd_t* server);
// A connection leaves the list and is closed and freed; the caller holds no
// lock and the connection is no longer armed.
void httpd_connection_free(httpd_connection* connection);
void httpd_connection_unlink_and_free(httpd_connection* connection);

// The worker's turn on a ready connection (httpd_worker.cpp): a work-queue
// engine.  Also the abort routine used when the server is deleted.
void httpd_connection_turn(void* item);
void httpd_connection_abort(void* item);

// Scoped lock on a runtime mutex.
class httpd_locked {
public:
    explicit httpd_locked(zthread_mutex_s* mutex);
    ~httpd_locked();
    httpd_locked(const httpd_locked&) = delete;
    httpd_locked& operator=(const httpd_locked&) = delete;

private:
    zthread_mutex_s* mutex_;
};

// Numeric text and port of a socket address ("?" and 0 for other families).
struct httpd_address_text {
    char name[INET6_ADDRSTRLEN + 1] = "?";
    unsigned port = 0;
};
httpd_address_text httpd_describe(const sockaddr_storage& address);

// Response pieces (httpd_response.cpp).
// "Date" text of now: "%a, %d %b %Y %H:%M:%S GMT".
void httpd_format_date(char* buffer, size_t size);
// Sends the response (headers unless sent, then the body); clears
// keep-alive on a failed write.
void httpd_send_response(httpd_request_t* request);
