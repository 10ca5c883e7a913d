// The "/upgrade" handler: the checks in order (administrator, option,
// headers, digest), storing the package, and handing the command to the
// launch thread.  The body is read only after the caller has been found to
// be an administrator; a refusal before that leaves it unread and ends the
// connection.
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "auth.h"
#include "base/digest.h"
#include "base/pool.h"
#include "base/stab.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"
#include "runtime/zthread.h"
#include "upgrade.h"

namespace {

// Answers with a canned page without having read the body: the connection
// cannot carry another request.
void refuse_unread(httpd_request_t* request, int status, const char* text)
{
    // Clearing keep-alive closes the connection after the answer, because the unread body would
    // otherwise be taken as the start of the next request.
    request->rq_keepalive = 0;
    httpd_error(request, status, text);
}

bool remote_upgrade_enabled(agent_t* agent)
{
    AgentStateLock guard(agent);
    return agent->remote_upgrade_enabled != 0;
}

// The body's length from Content-Length; 0 when absent, unreadable or
// chunked (a package's length is known before it is sent).
unsigned long long declared_length(httpd_request_t* request)
{
    const char* coding = stab_get_def(request->rq_headers, "Transfer-Encoding", nullptr);
    // Any non-empty Transfer-Encoding gives 0, so a chunked upload is refused with 411 instead of
    // being read with an unknown length.
    if (coding && *coding) return 0;
    const char* text = stab_get_def(request->rq_headers, "Content-Length", nullptr);
    if (!text) return 0;
    while (*text == ' ' || *text == '\t') ++text;
    // Requiring a digit first rejects a sign, which strtoull would accept. For example, "-5" would
    // wrap to a value near the maximum.
    if (!std::isdigit(static_cast<unsigned char>(*text))) return 0;
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    while (*end == ' ' || *end == '\t') ++end;
    // Trailing blanks are allowed, but any other trailing character or an out-of-range value makes
    // the result 0. For example, "12 " gives 12 and "12x" gives 0.
    if (errno == ERANGE || *end) return 0;
    return value;
}

// Reads the body into a new block (pool_default_free).  0, or the status
// answered.
int read_package(httpd_request_t* request, char** body, size_t* length)
{
    *body = nullptr;
    const unsigned long long declared = declared_length(request);
    // A declared 0 cannot be told apart from a missing or unreadable header, so an empty package
    // is refused with 411 as well.
    if (declared == 0) {
        msgs_log(TVX_LOG_ERR, "No request entity length\n");
        refuse_unread(request, 411, "Length Required");
        return 411;
    }
    if (declared > HTTPD_MAX_BODY) {
        msgs_log(TVX_LOG_WARNING, "Request entity too large %llu\n", declared);
        refuse_unread(request, 413, "Request Entity Too Large");
        return 413;
    }
    // Before a 100 Continue: a refused client need not send the package.
    if (!httpd_reserve_body(request, declared)) return 503;
    const char* expect = stab_get_def(request->rq_headers, "Expect", nullptr);
    // The interim answer with an empty header set is written only when the client asked for it.
    // Without Expect, the body is already on its way.
    if (expect && strcasecmp(expect, "100-continue") == 0) {
        stab_t* none = stab_new(nullptr);
        if (!none || !httpd_acknowledge_expect_continue(request) ||
            !http_write_header(request->rq_connection, none)) {
            stab_delete(none);
            refuse_unread(request, 500, "Internal Server Error");
            return 500;
        }
        stab_delete(none);
    }
    *length = static_cast<size_t>(declared);
    *body = static_cast<char*>(PALLOC(nullptr, *length + 1));
    if (!*body) {
        msgs_log_no_memory("request body");
        refuse_unread(request, 500, "Internal Server Error");
        return 500;
    }
    // The whole declared length must arrive. A short read frees the block and resets *body, so no
    // partial package reaches the digest check.
    if (!http_socket_read_exact(request->rq_connection, *body, *length)) {
        msgs_log(TVX_LOG_WARNING, "Request body incomplete: %zu bytes expected from %s\n", *length,
                 request->rq_peer && request->rq_peer->ha_name ? request->rq_peer->ha_name : "?");
        pool_free(nullptr, *body);
        *body = nullptr;
        refuse_unread(request, 500, "Internal Server Error");
        return 500;
    }
    (*body)[*length] = '\0';
    return 0;
}

// The body's MD5 in upper-case hexadecimal into hex (33 bytes).
bool body_digest(const char* body, size_t length, char hex[2 * DIGEST_MD5_LENGTH + 1])
{
    const digest_piece_t piece{body, length};
    unsigned char digest[DIGEST_MD5_LENGTH];
    if (!digest_md5(&piece, 1, digest)) return false;
    // Each byte becomes two upper-case digits. The size 3 leaves room for snprintf's NUL, and the
    // last call leaves it at hex[32].
    for (size_t i = 0; i < DIGEST_MD5_LENGTH; ++i) std::snprintf(hex + 2 * i, 3, "%02X", digest[i]);
    return true;
}

// The launch record, or null with the no-memory message logged.
upgrade_spec_t* make_spec(httpd_request_t* request, const char* filename)
{
    auto* spec = static_cast<upgrade_spec_t*>(PZALLOC(nullptr, sizeof(upgrade_spec_t)));
    if (!spec) {
        msgs_log_no_memory("upgrade_spec_s");
        return nullptr;
    }
    const char* command = stab_get_def(request->rq_headers, "X-Kiln-Command", nullptr);
    // With X-Kiln-Command, the given line is run as a shell command and us_package is never set.
    // Without it, the stored file is run directly and the default line is kept for the log.
    if (command) {
        spec->us_command_line = PSTRDUP(nullptr, command);
    } else {
        spec->us_command_line = upgrade_default_command(filename);
        spec->us_package = PSTRDUP(nullptr, filename);
    }
    if (!spec->us_command_line || (!command && !spec->us_package)) {
        msgs_log_no_memory("command_line");
        upgrade_spec_free(spec);
        return nullptr;
    }
    const char* authorization = stab_get_def(request->rq_headers, "Authorization", nullptr);
    // A missing Authorization is stored as an empty string, so the record always holds an
    // allocated value for the thread to wipe and free.
    spec->us_authorization = PSTRDUP(nullptr, authorization ? authorization : "");
    if (!spec->us_authorization) {
        msgs_log_no_memory("authstr");
        upgrade_spec_free(spec);
        return nullptr;
    }
    return spec;
}

bool start_launch_thread(upgrade_spec_t* spec)
{
    zthread_s* thread = zthread_create(upgrade_thread, spec);
    if (!thread) {
        msgs_log(TVX_LOG_ERR, "Failed to create upgrade thread\n");
        upgrade_spec_free(spec);
        return false;
    }
    // After detaching, the thread owns the spec and frees it. If creation fails, the spec is freed
    // just above instead.
    zthread_detach(thread);
    return true;
}

// Steps 4 to 8, once the body is read.
void accept_package(httpd_request_t* request, const char* filename, const char* given_md5,
                    const char* body, size_t length)
{
    char computed[2 * DIGEST_MD5_LENGTH + 1];
    if (!body_digest(body, length, computed)) {
        httpd_error(request, 500, "Internal Server Error");
        return;
    }
    // The comparison ignores case, so a lower-case X-Kiln-MD5 matches the upper-case digest. A
    // mismatch answers 412 before anything touches the disk.
    if (strcasecmp(computed, given_md5) != 0) {
        msgs_log(TVX_LOG_WARNING, "MD5 checksum doesn't match: %s %s\n", computed, given_md5);
        httpd_error(request, 412, "Precondition Failed");
        return;
    }
    const int stored = upgrade_store_package(filename, body, length);
    // 409 means a different file already holds this name. Any other nonzero result is answered as
    // 500.
    if (stored == 409) {
        httpd_error(request, 409, "Conflict");
        return;
    }
    if (stored != 0) {
        httpd_error(request, 500, "Internal Server Error");
        return;
    }
    upgrade_spec_t* spec = make_spec(request, filename);
    if (!spec || !start_launch_thread(spec)) {
        httpd_error(request, 500, "Internal Server Error");
        return;
    }
    // 202 only says the command was handed to the thread. Whether the logon and launch succeed
    // appears only in that thread's log messages.
    httpd_set_status(request, 202, "Accepted");
}

}  // namespace

char* upgrade_default_command(const char* path)
{
    // What an installer package is run with: a quiet install with a
    // reduced interface.
    const size_t size = std::strlen(path) + 16;
    auto* command = static_cast<char*>(PALLOC(nullptr, size));
    // The extra 16 bytes cover the two quotes, the space, /v"/qr" and the NUL, which take 11. For
    // "a.exe", 21 bytes hold the 15-character line.
    if (command) std::snprintf(command, size, "\"%s\" /v\"/qr\"", path);
    return command;
}

void upgrade_handler(httpd_request_t* request, void* context)
{
    auto* agent = static_cast<agent_t*>(context);
    // Administrator rights are checked first, so a caller without them learns nothing about the
    // option or the headers, and the body is never read.
    if (!agent_authorization_is_admin(
            stab_get_def(request->rq_headers, "Authorization", nullptr))) {
        stab_add(request->rq_response_headers, "WWW-Authenticate",
                 "Basic realm=\"" UPGRADE_REALM "\"");
        refuse_unread(request, 401, "Unauthorized");
        return;
    }
    if (!remote_upgrade_enabled(agent)) {
        msgs_log(TVX_LOG_DEBUG, "Upgrade request prevented by option\n");
        refuse_unread(request, 403, "Forbidden");
        return;
    }
    const char* filename = stab_get_def(request->rq_headers, "X-Kiln-Filename", nullptr);
    const char* md5 = stab_get(request->rq_headers, "X-Kiln-MD5");
    // Empty values count as missing. Both headers are needed before reading, since the name
    // decides where the package is stored and the digest is checked against the body.
    if (!filename || !*filename || !md5 || !*md5) {
        msgs_log(TVX_LOG_DEBUG, "Upgrade request missing header elements\n");
        refuse_unread(request, 400, "Bad Request");
        return;
    }
    char* body = nullptr;
    size_t length = 0;
    // On failure the answer has been handled and no block is left to free.
    if (read_package(request, &body, &length) != 0) return;
    accept_package(request, filename, md5, body, length);
    // The block is freed whatever accept_package answered, because the stored file and the spec
    // keep no pointer into it.
    pool_free(nullptr, body);
}

bool upgrade_register(httpd_t* server, agent_t* agent)
{
    if (!server || !httpd_register_handler_flags(server, HTTP_METHOD_POST, UPGRADE_PATH,
                                                 HTTPD_HANDLER_OWN_BODY, upgrade_handler, agent)) {
        msgs_log(TVX_LOG_ERR, "Failed to register the upgrade handler\n");
        return false;
    }
    return true;
}
