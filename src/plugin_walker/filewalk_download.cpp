// GET "/filewalk/results?<ID>": the archive of a completed walk.  Only the
// query's ID selects a file; nothing else of the request reaches the file
// system.
#include <inttypes.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>

#include "base/pool.h"
#include "base/stab.h"
#include "filewalk_dir.h"
#include "http/http.h"
#include "http/httpd.h"
#include "plugin_walker.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"

namespace {

// Archives are copied in pieces of this size.
constexpr size_t kPiece = 4096;

struct TextDeleter {
    void operator()(char* text) const { pool_default_free(text); }
};
using Text = std::unique_ptr<char, TextDeleter>;

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

// Whether the request carries credentials of a caller who may get results.
bool authorized(httpd_request_t* request, plugin_walker_s* state)
{
    // Only HTTP authentication is accepted; a request without an Authorization header, or with a
    // header that yields no password, is refused.
    const char* header = stab_get_def(request->rq_headers, "Authorization", nullptr);
    char* password = nullptr;
    const Text user(header ? http_auth_to_username_password(header, &password) : nullptr);
    if (!user || !password || !state->agent) return false;
    const char* host = request->rq_peer ? request->rq_peer->ha_name : "";
    const Text full_name(
        plugin_walker_services.check_login(state->agent, user.get(), password, host));
    return full_name && plugin_walker_services.check_capability(
                            state->agent, "/api/filewalk-get-results", full_name.get()) == 0;
}

// Copies the archive to the socket; a copy that stops early ends the
// connection, whose stream would otherwise go on with the next reply in
// the middle of the archive's announced length.
void send_file(httpd_request_t* request, FILE* file, uint64_t announced)
{
    char buffer[kPiece];
    uint64_t total = 0;
    for (;;) {
        const size_t got = std::fread(buffer, 1, sizeof buffer, file);
        total += got;
        if (got > 0) {
            const int sent = http_socket_send(request->rq_connection, buffer, int(got));
            // A short send leaves the client partway through the announced body, so the connection
            // is closed rather than reused.
            if (sent < int(got)) {
                msgs_log(TVX_LOG_ERR, "Error writing %u bytes to socket (rc=%d)\n", unsigned(got),
                         sent);
                request->rq_keepalive = 0;
                return;
            }
        }
        if (got < sizeof buffer) {
            if (std::ferror(file)) {
                msgs_log(TVX_LOG_ERR, "Error reading filewalk results file (errno=%d)\n", errno);
                request->rq_keepalive = 0;
            }
            // A file that was shorter or longer than its fstat size would break the announced
            // Content-Length, so the connection is closed as well.
            if (total != announced) request->rq_keepalive = 0;
            return;
        }
    }
}

}  // namespace

namespace {

void serve_results(httpd_request_t* request, void* context)
{
    auto* state = static_cast<plugin_walker_s*>(context);
    if (!authorized(request, state)) {
        stab_add(request->rq_response_headers, "WWW-Authenticate",
                 "Basic realm=\"Filewalk Results\"");
        httpd_error(request, 401, "Unauthorized");
        return;
    }
    // A request without a query is treated as an empty one, which parses as an invalid ID.
    const char* query = request->rq_query ? request->rq_query : "";
    const uint64_t id = filewalk_parse_id(query);
    if (id == 0) {
        msgs_log(TVX_LOG_DEBUG, "Invalid filewalk ID: %s\n", query);
        httpd_error(request, 404, "Not Found");
        return;
    }
    const int status = filewalk_mgr_status(state->manager, id, nullptr);
    // An ID the manager does not know gets 410 Gone; a running walk gets 404, as its archive does
    // not exist yet.
    if (status == FILEWALK_UNKNOWN) {
        httpd_error(request, 410, "Gone");
        return;
    }
    if (status == FILEWALK_RUNNING) {
        httpd_error(request, 404, "Not Found");
        return;
    }
    const std::string path =
        filewalk_dir_path(filewalk_mgr_path(state->manager), id) + "/results.zip";
    // The "e" mode flag opens the file close-on-exec; the size comes from the open file, so the
    // length announced is that of the file being sent.
    const std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "rbe"));
    struct stat st {};
    if (!file || ::fstat(::fileno(file.get()), &st) != 0) {
        msgs_log(TVX_LOG_ERR, "Failed to open file: %s\n", path.c_str());
        httpd_error(request, 500, "Internal Server Error");
        return;
    }
    char length[24];
    std::snprintf(length, sizeof length, "%" PRIu64, uint64_t(st.st_size));
    stab_add(request->rq_response_headers, "Content-Length", length);
    stab_add(request->rq_response_headers, "Content-Type", "application/zip");
    // The body is cleared so only the headers are flushed here; send_file then streams the archive
    // itself.
    request->rq_response_body = nullptr;
    request->rq_response_body_length = 0;
    httpd_flush_response_headers(request);
    send_file(request, file.get(), uint64_t(st.st_size));
}

}  // namespace

void filewalk_results_handler(httpd_request_t* request, void* context)
{
    try {
        serve_results(request, context);
    } catch (const std::bad_alloc&) {
        msgs_log_no_memory("filewalk results");
        // Once headers are out no error reply can be sent, so the connection is closed instead.
        if (request->rq_headers_sent)
            request->rq_keepalive = 0;
        else
            httpd_error(request, 500, "Internal Server Error");
    }
}
