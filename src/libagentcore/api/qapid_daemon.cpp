// The API daemon: serves an API server on one method and path of its own
// HTTP server, behind HTTP Basic credentials and an authentication callback.
//
// The daemon reads request bodies itself (HTTPD_HANDLER_OWN_BODY) so that
// the body reaches the trace log only through the API server, with every
// secret input masked; the HTTP server would trace it in the clear.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/qapid.h"
#include "base/pool.h"
#include "base/stab.h"
#include "base/stab_impl.h"
#include "http/http.h"
#include "http/httpd.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"

// State handed to handle_request as its context on every request: the API server to run, the realm
// for the Basic challenge and the optional callback that admits or refuses credentials. The
// server, realm and callback can be changed after creation, and the handler reads them again on
// each request.
struct qapid_s {
    httpd_t* qd_httpd;         // created and owned by the daemon
    qapi_server_t* qd_server;  // not owned
    char* qd_realm;            // owned, or null
    // When null, any request with well-formed Basic credentials is admitted, and the user name
    // from the header goes to the API server.
    qapid_auth_fn qd_auth;
    void* qd_auth_context;
};

namespace {

// Names used on every request, hashed once.
const stab_detail::Key kContentLength("Content-Length");
const stab_detail::Key kAuthorization("Authorization");
const stab_detail::Key kContentType("Content-Type");

// Given to httpd_new when the daemon makes its HTTP server.
constexpr unsigned kParallelism = 2;

// Frees a block of the null pool when the scope ends.
struct Owned {
    char* p = nullptr;
    Owned() = default;
    explicit Owned(char* block) : p(block) {}
    ~Owned() { pool_free(nullptr, p); }
    // Copying is deleted so that a block is freed by only one Owned.
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
};

// Keep-alive is turned off before the error answer because the body may be partly or wholly
// unread. Its bytes would otherwise be read as the next request on the connection.
void fail(httpd_request_t* rq, int status, const char* text)
{
    rq->rq_keepalive = 0;
    httpd_error(rq, status, text);
}

// The body by its Content-Length, or by chunks; null after answering the
// request with an error status.
char* read_body(httpd_request_t* rq)
{
    if (rq->rq_method != HTTP_METHOD_POST) {
        // Only a POST carries a document; any other method runs an empty one.
        char* empty = PSTRDUP(nullptr, "");
        // A copy that cannot be made is answered here with 500, so the null return keeps the
        // function's contract.
        if (!empty) {
            tvx_log_no_memory("request body");
            fail(rq, 500, "Internal Server Error");
        }
        return empty;
    }
    // For a chunked body, pieces are appended into one growing block until httpd_read_chunk yields
    // no piece. The block is kept NUL-terminated after every piece.
    if (httpd_in_chunking(rq)) {
        char* body = nullptr;
        size_t length = 0;
        for (;;) {
            char* piece = nullptr;
            size_t size = 0;
            // A failed read frees what was gathered and answers 500.
            if (!httpd_read_chunk(rq, &piece, &size)) {
                pool_free(nullptr, body);
                fail(rq, 500, "Internal Server Error");
                return nullptr;
            }
            if (!piece) break;
            // Each piece's size goes to httpd_reserve_body before the piece is kept. When that
            // call refuses, null is returned without an answer from this function.
            if (!httpd_reserve_body(rq, size)) {
                pool_default_free(piece);
                pool_free(nullptr, body);
                return nullptr;
            }
            // The limit applies to the running total, not to each piece. With pieces of 6 and 5
            // bytes and a limit of 10, the second piece makes 11 and the request gets 413.
            if (length + size > HTTPD_MAX_BODY) {
                pool_default_free(piece);
                pool_free(nullptr, body);
                msgs_log(TVX_LOG_WARNING, "Request entity too large %lu\n",
                         static_cast<unsigned long>(length + size));
                fail(rq, 413, "Request Entity Too Large");
                return nullptr;
            }
            // One extra byte holds the terminator. For length 6 and size 5, the block grows to 12
            // bytes.
            auto* grown = static_cast<char*>(PREALLOC(nullptr, body, length + size + 1));
            if (!grown) {
                pool_default_free(piece);
                pool_free(nullptr, body);
                tvx_log_no_memory("request body");
                fail(rq, 500, "Internal Server Error");
                return nullptr;
            }
            body = grown;
            std::memcpy(body + length, piece, size);
            length += size;
            body[length] = '\0';
            pool_default_free(piece);
        }
        // If the first read already ends the chunks, body stays null and the request is treated
        // like one with no length.
        if (!body) {
            msgs_log(TVX_LOG_ERR, "No request entity length\n");
            fail(rq, 411, "Length Required");
        }
        return body;
    }

    // Without chunking, the length comes only from Content-Length, and an absent header reads as
    // the empty default.
    const char* text = stab_detail::get(rq->rq_headers, kContentLength, "");
    while (text && (*text == ' ' || *text == '\t')) ++text;
    unsigned long long length = 0;
    // Text is parsed only if it starts with a digit after spaces and tabs. So "-5", "abc" or an
    // empty value leave length 0 and get 411, while " 1024" gives 1024.
    if (text && *text >= '0' && *text <= '9') {
        errno = 0;
        length = std::strtoull(text, nullptr, 10);
        // An overflowing value is pushed just past the limit so that it is answered with 413
        // rather than 411.
        if (errno == ERANGE) length = HTTPD_MAX_BODY + 1ULL;
    }
    if (length == 0) {
        msgs_log(TVX_LOG_ERR, "No request entity length\n");
        fail(rq, 411, "Length Required");
        return nullptr;
    }
    if (length > HTTPD_MAX_BODY) {
        msgs_log(TVX_LOG_WARNING, "Request entity too large %llu\n", length);
        fail(rq, 413, "Request Entity Too Large");
        return nullptr;
    }
    // As in the chunked case, a refusal from httpd_reserve_body returns null with no answer sent
    // here.
    if (!httpd_reserve_body(rq, length)) return nullptr;
    auto* body = static_cast<char*>(PALLOC(nullptr, length + 1));
    if (!body) {
        tvx_log_no_memory("request body");
        fail(rq, 500, "Internal Server Error");
        return nullptr;
    }
    // The connection must deliver exactly length bytes. A short read frees the block, logs the
    // peer's name (or "?"), and answers 500.
    if (!http_socket_read_exact(rq->rq_connection, body, length)) {
        msgs_log(TVX_LOG_WARNING, "Request body incomplete: %llu bytes expected from %s\n", length,
                 rq->rq_peer && rq->rq_peer->ha_name ? rq->rq_peer->ha_name : "?");
        pool_free(nullptr, body);
        fail(rq, 500, "Internal Server Error");
        return nullptr;
    }
    // The extra allocated byte terminates the text for qapi_execute_traced.
    body[length] = '\0';
    return body;
}

// Answers 401 with a Basic challenge naming the daemon's realm, or an empty realm when none is
// set. The sizeof term counts the 14 characters of Basic realm="" plus the NUL, so for realm
// "agent" the block is 20 bytes and sprintf writes 19 characters and the terminator. If the block
// or the header cannot be made, the answer is 500 with no challenge.
void unauthorized(httpd_request_t* rq, const qapid_t* daemon)
{
    const char* realm = daemon->qd_realm ? daemon->qd_realm : "";
    Owned header(
        static_cast<char*>(PALLOC(nullptr, std::strlen(realm) + sizeof "Basic realm=\"\"")));
    if (!header.p) {
        tvx_log_no_memory("auth_realm");
        httpd_error(rq, 500, "Internal Server Error");
        return;
    }
    std::sprintf(header.p, "Basic realm=\"%s\"", realm);
    if (stab_add(rq->rq_response_headers, "WWW-Authenticate", header.p) != 0) {
        tvx_log_no_memory("WWW-Authenticate");
        httpd_error(rq, 500, "Internal Server Error");
        return;
    }
    httpd_error(rq, 401, "Unauthorized");
}

// A refusal leaves the body unread: the connection cannot carry another
// request, so it ends after the answer.
void refuse(httpd_request_t* rq, const qapid_t* daemon)
{
    unauthorized(rq, daemon);
    rq->rq_keepalive = 0;
}

// Handles each request on the registered method and path. It checks the Basic credentials, lets
// the callback admit or rename the user, reads the body, runs it through qapi_execute_traced, and
// hands the XML reply to the HTTP server.
void handle_request(httpd_request_t* rq, void* context)
{
    auto* daemon = static_cast<qapid_t*>(context);
    // Credentials come before the body: nobody may make the agent receive
    // and hold a body of tens of megabytes without being a known caller.
    char* password = nullptr;
    // The parsed user name is a block this function owns, and the same call sets password. A
    // missing or malformed Authorization header yields null and a 401.
    Owned user(http_auth_to_username_password(stab_detail::get(rq->rq_headers, kAuthorization, ""),
                                              &password));
    if (!user.p) {
        refuse(rq, daemon);
        return;
    }
    const char* user_name = user.p;
    Owned replacement;
    if (daemon->qd_auth) {
        // The last field, qc_new_user, starts null; the callback may set it to a replacement user
        // name.
        qapid_credentials_t credentials = {user.p, password, &rq->rq_local, rq->rq_peer, nullptr};
        const int admitted = daemon->qd_auth(&credentials, daemon->qd_auth_context, nullptr);
        // The replacement is taken into Owned before the verdict is checked, so it is freed on
        // refusal as well as on success.
        replacement.p = credentials.qc_new_user;
        if (!admitted) {
            refuse(rq, daemon);
            return;
        }
        // When a replacement is set, it is the user the API server sees instead of the name from
        // the header.
        if (replacement.p) user_name = replacement.p;
    }
    Owned body(read_body(rq));
    // read_body has already answered the request whenever it returns null.
    if (!body.p) return;

    // REMOTE_ADDR holds the peer's address text; read it at the source.
    const char* remote = rq->rq_peer && rq->rq_peer->ha_name ? rq->rq_peer->ha_name
                                                             : stab_get(rq->rq_vars, "REMOTE_ADDR");
    char* reply = qapi_execute_traced(daemon->qd_server, user_name, body.p, remote ? remote : "");
    if (!reply) {
        httpd_error(rq, 500, "Internal Server Error");
        return;
    }
    // If the header cannot be set, the reply is freed here because the request does not own it
    // yet.
    if (stab_detail::put(rq->rq_response_headers, kContentType, "text/xml") != 0) {
        pool_free(nullptr, reply);
        tvx_log_no_memory("Content-Type");
        httpd_error(rq, 500, "Internal Server Error");
        return;
    }
    httpd_set_status(rq, 200, "OK");
    // Setting rq_body_owned hands the reply to the HTTP server, so it is not freed here; its
    // length is counted up to the NUL.
    rq->rq_response_body = reply;
    rq->rq_response_body_length = std::strlen(reply);
    rq->rq_body_owned = 1;
}

}  // namespace

// PZALLOC zeroes the daemon, so qd_realm and qd_httpd start null. The realm is copied before the
// HTTP server is made, so a failed copy only needs the daemon freed. A failure to make or register
// the server goes through qapid_delete instead.
AC_API qapid_t* qapid_new(qapi_server_t* server, int method, const char* path, const char* realm,
                          qapid_auth_fn auth, void* auth_context)
{
    AC_ASSERT(server != nullptr);
    AC_ASSERT(path != nullptr);
    auto* daemon = static_cast<qapid_t*>(PZALLOC(nullptr, sizeof(qapid_t)));
    if (!daemon) {
        tvx_log_no_memory("qapid");
        return nullptr;
    }
    daemon->qd_server = server;
    daemon->qd_auth = auth;
    daemon->qd_auth_context = auth_context;
    // realm is non-null here, so a null return can only mean the copy failed.
    if (realm && !qapid_set_auth_realm(daemon, realm)) {
        pool_free(nullptr, daemon);
        return nullptr;
    }
    daemon->qd_httpd = httpd_new(kParallelism);
    if (!daemon->qd_httpd ||
        !httpd_register_handler_flags(daemon->qd_httpd, method, path, HTTPD_HANDLER_OWN_BODY,
                                      handle_request, daemon)) {
        qapid_delete(daemon);
        return nullptr;
    }
    return daemon;
}

AC_API void qapid_delete(qapid_t* daemon)
{
    if (!daemon) return;
    // The HTTP server is deleted before the daemon is freed, since its handler receives the daemon
    // as context. The API server given to qapid_new is not owned and is left alone.
    httpd_delete(daemon->qd_httpd);
    pool_free(nullptr, daemon->qd_realm);
    pool_free(nullptr, daemon);
}

AC_API httpd_t* qapid_get_httpd(qapid_t* daemon)
{
    AC_ASSERT(daemon != nullptr);
    return daemon->qd_httpd;
}

AC_API void qapid_set_server(qapid_t* daemon, qapi_server_t* server)
{
    AC_ASSERT(daemon != nullptr);
    AC_ASSERT(server != nullptr);
    // Later requests use the new server, because the handler reads qd_server on each request.
    daemon->qd_server = server;
}

// Copies the new realm before freeing the old one, so on failure the old realm stays. A null realm
// clears it and also returns null, the same value a failed copy returns.
AC_API const char* qapid_set_auth_realm(qapid_t* daemon, const char* realm)
{
    AC_ASSERT(daemon != nullptr);
    char* copy = nullptr;
    if (realm) {
        copy = PSTRDUP(nullptr, realm);
        if (!copy) {
            tvx_log_no_memory("auth_realm");
            return nullptr;
        }
    }
    pool_free(nullptr, daemon->qd_realm);
    daemon->qd_realm = copy;
    return copy;
}

AC_API void qapid_set_auth_func(qapid_t* daemon, qapid_auth_fn auth, void* auth_context)
{
    AC_ASSERT(daemon != nullptr);
    // A null callback removes the check, so any request with well-formed Basic credentials is then
    // admitted.
    daemon->qd_auth = auth;
    daemon->qd_auth_context = auth_context;
}
