// Shared between the parts of the HTTP server (listeners and workers,
// request sequence, responses, handler table); not part of the library's
// interface.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "base/hash.h"
#include "http/httpd.h"

struct array_s;
struct ssl_st;
typedef struct zworkq_s zworkq_s;
typedef struct zthread_mutex_s zthread_mutex_s;
typedef struct zthread_s zthread_s;

inline constexpr const char* kHttpdTraceModule = "httpd";

struct httpd_s {
    struct array_s* hd_listeners = nullptr;  // httpd_listener_t*, closed by the destructor
    struct hash_s* hd_handlers = nullptr;    // httpd_handler records
    std::shared_mutex hd_handlers_lock;      // lookups share it, changes take it alone
    zworkq_s* hd_workq = nullptr;
    zthread_s* hd_thread = nullptr;
    std::atomic<int> hd_stop{0};
    zthread_mutex_s* hd_lock = nullptr;  // listener array and starvation flag
    int hd_starvation = 0;
    std::atomic<unsigned> hd_timeout{HTTPD_RECEIVE_TIMEOUT_MS};
    // Connections being served, so the listener thread can end those whose
    // request head is overdue; guarded by hd_lock.
    std::vector<struct httpd_connection*> hd_active;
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

// One accepted connection, from the listener thread to the worker that
// serves it.
struct httpd_connection {
    int hc_socket = -1;
    struct sockaddr_storage hc_peer {};
    socklen_t hc_peer_length = 0;
    struct sockaddr_storage hc_local {};
    struct ssl_st* hc_tls = nullptr;
    httpd_t* hc_server = nullptr;
    zthread_mutex_s* hc_mutex = nullptr;  // guards hc_record and hc_stopped
    http_socket_t* hc_record = nullptr;   // published while a worker serves it
    int hc_stopped = 0;                   // the server is going away
    // When the request head being read must be complete (steady-clock
    // milliseconds; 0 while no head is being read).  The receive time-out
    // bounds each wait, this bounds a peer that trickles bytes.
    std::atomic<int64_t> hc_head_deadline{0};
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

// Response pieces (httpd_response.cpp).
// "Date" text of now: "%a, %d %b %Y %H:%M:%S GMT".
void httpd_format_date(char* buffer, size_t size);
// Sends the response (headers unless sent, then the body); clears
// keep-alive on a failed write.
void httpd_send_response(httpd_request_t* request);
