// The frames shared by the settings and certificate pages: the form page
// (status message, fields, the link to the secure page) and the submit
// (same-origin check, administrator check, the body read here so that no
// secret it holds is ever traced, the apply under state_lock, the answer).
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "auth.h"
#include "base/array.h"
#include "base/pool.h"
#include "base/stab.h"
#include "base/str.h"
#include "gui_private.h"
#include "http/http.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"

namespace {

// Deleters that let unique_ptr free stab tables and message arrays on every return.
struct TableDelete {
    void operator()(stab_t* table) const { stab_delete(table); }
};
using Table = std::unique_ptr<stab_t, TableDelete>;

struct ArrayDelete {
    void operator()(array_t* array) const { array_delete(array); }
};
using Messages = std::unique_ptr<array_t, ArrayDelete>;

// An untracked heap block freed at the end of the scope.
struct Block {
    // Filled after construction, by assignment or by PREALLOC growth; copying is deleted so p is
    // freed once.
    char* p = nullptr;
    Block() = default;
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    ~Block() { pool_default_free(p); }
};

// A request header, or null when absent.
const char* header(httpd_request_t* request, const char* name)
{
    return stab_get_def(request->rq_headers, name, nullptr);
}

const char* peer_name(httpd_request_t* request)
{
    // Names the peer for logs, with "?" when the request has no peer or the peer has no name.
    return request->rq_peer && request->rq_peer->ha_name ? request->rq_peer->ha_name : "?";
}

uint16_t listener_port(agent_t* agent, bool https)
{
    // Read under state_lock, the lock gui_submit holds while applying a form.
    AgentStateLock lock(agent);
    return https ? agent->https_port : agent->http_port;
}

// ---- The form page ------------------------------------------------------------------

void append_secure_link(httpd_request_t* request, agent_t* agent, const GuiForm& form,
                        html_buffer_t* page, bool advanced)
{
    // With advanced set, the link carries advanced=1; if that table cannot be made, the link is
    // left out.
    Table query(advanced ? stab_new("advanced", "1", nullptr) : nullptr);
    if (advanced && !query) return;
    Block url;
    // The target keeps the request's Host header but uses the HTTPS listener's port.
    url.p = agent_build_url("https", header(request, "Host"), listener_port(agent, true),
                            form.path, query.get());
    if (!url.p) return;
    html_appendf(page,
                 "<A CLASS=\"fc1\" HREF=\"%s\">Go to secure page <IMG SRC=\"/media/lock.png\" "
                 "BORDER=\"0\"></A>\n",
                 gui_escape_attribute(url.p).c_str());
}

// ---- The submit's body ----------------------------------------------------------------

void refuse(httpd_request_t* request, int status, const char* text)
{
    // The body, or the rest of it, is still on the connection.
    request->rq_keepalive = 0;
    // Keep-alive is turned off so that unread body bytes are not read as the next request.
    httpd_error(request, status, text);
}

void too_large(httpd_request_t* request, unsigned long long length)
{
    msgs_log(TVX_LOG_WARNING, "Request entity too large %llu\n", length);
    refuse(request, 413, "Request Entity Too Large");
}

// A client that waits for the interim answer before sending its body.
void answer_expect_continue(httpd_request_t* request)
{
    const char* expect = header(request, "Expect");
    // Only an HTTP/1.1 request whose Expect is 100-continue, in any case, gets the interim answer,
    // and its closing empty line is printed only when the acknowledgement succeeded.
    if (!expect || strcasecmp(expect, "100-continue") != 0) return;
    if (request->rq_version != HTTP_VERSION_1_1) return;
    if (httpd_acknowledge_expect_continue(request))
        http_print_line(request->rq_connection, 16, "%s", "");
}

bool read_chunked_body(httpd_request_t* request, Block& body)
{
    size_t length = 0;
    for (;;) {
        Block piece;
        size_t size = 0;
        // A failed read is a bad request; a null piece marks the end, so an empty chunked body
        // leaves body.p null.
        if (!httpd_read_chunk(request, &piece.p, &size)) {
            refuse(request, 400, "Bad Request");
            return false;
        }
        if (!piece.p) break;
        // The limit is checked on the running total before growing. Example: pieces of 10 and 20
        // bytes grow the block to 11 and then 31 bytes, with the terminator at offset 30.
        if (length + size > GUI_MAX_SUBMIT_BODY) {
            too_large(request, length + size);
            return false;
        }
        auto* grown = static_cast<char*>(PREALLOC(nullptr, body.p, length + size + 1));
        if (!grown) {
            gui_no_memory(request, "request body");
            request->rq_keepalive = 0;
            return false;
        }
        body.p = grown;
        std::memcpy(body.p + length, piece.p, size);
        length += size;
        body.p[length] = '\0';
    }
    return true;
}

// The Content-Length, or 0 when there is none; false when it is no number.
bool content_length(httpd_request_t* request, unsigned long long* length)
{
    const char* text = header(request, "Content-Length");
    *length = 0;
    if (!text) return true;
    while (*text == ' ' || *text == '\t') ++text;
    // A sign, a letter or nothing after the blanks is rejected here, since strtoull would accept a
    // minus sign.
    if (*text < '0' || *text > '9') return false;
    char* end = nullptr;
    errno = 0;
    *length = std::strtoull(text, &end, 10);
    // An overflowing number becomes the largest value, so the size limit refuses it. Example: " 12
    // " gives 12 and true, while "12x" gives false.
    if (errno == ERANGE) *length = ~0ULL;
    while (*end == ' ' || *end == '\t') ++end;
    return *end == '\0';
}

// The submit's body, at most GUI_MAX_SUBMIT_BODY bytes (null when there is
// none); false after answering the request.
bool read_submit_body(httpd_request_t* request, Block& body)
{
    // Answered first, so that a waiting client sends its body at all.
    answer_expect_continue(request);
    // Chunked transfer takes precedence over any Content-Length.
    if (httpd_in_chunking(request)) return read_chunked_body(request, body);
    unsigned long long length = 0;
    if (!content_length(request, &length)) {
        refuse(request, 400, "Bad Request");
        return false;
    }
    if (length > GUI_MAX_SUBMIT_BODY) {
        too_large(request, length);
        return false;
    }
    // No Content-Length and a zero length both leave body.p null, which gui_submit decodes as an
    // empty form.
    if (length == 0) return true;
    // One extra byte for the terminator, so the body can be decoded as a C string.
    body.p = static_cast<char*>(PALLOC(nullptr, length + 1));
    if (!body.p) {
        gui_no_memory(request, "request body");
        request->rq_keepalive = 0;
        return false;
    }
    // A short body leaves the connection out of step, so the request ends through refuse.
    if (!http_socket_read_exact(request->rq_connection, body.p, length)) {
        msgs_log(TVX_LOG_WARNING, "Request body incomplete: %llu bytes expected from %s\n", length,
                 peer_name(request));
        refuse(request, 400, "Bad Request");
        return false;
    }
    body.p[length] = '\0';
    return true;
}

// ---- The submit's checks and answer ---------------------------------------------------

bool admitted(httpd_request_t* request, agent_t* agent)
{
    // The checks run in order: cluster-address guard, same origin from Origin or Referer, then
    // administrator credentials; none of these refusals has read the body yet.
    if (agent_cluster_address_guard(agent, request)) {
        request->rq_keepalive = 0;
        return false;
    }
    const char* origin = header(request, "Origin");
    const char* referer = header(request, "Referer");
    if (!gui_same_origin(request->rq_scheme, header(request, "Host"), origin, referer)) {
        // Logs Origin when present, otherwise Referer.
        msgs_log(TVX_LOG_WARNING, "Refused a cross-site submit from %s (%s %s)\n",
                 peer_name(request), origin ? "Origin" : "Referer", origin ? origin : referer);
        refuse(request, 403, "Forbidden");
        return false;
    }
    if (!agent_authorization_is_admin(header(request, "Authorization"))) {
        // The challenge makes a browser ask for Basic credentials for the Admin Options realm.
        if (stab_add(request->rq_response_headers, "WWW-Authenticate",
                     "Basic realm=\"Admin Options\"") != 0) {
            gui_no_memory(request, "WWW-Authenticate");
            request->rq_keepalive = 0;
            return false;
        }
        refuse(request, 401, "Unauthorized");
        return false;
    }
    return true;
}

// Every message logged and joined as "%s%s\n" with the break.
bool message_text(array_t* messages, const char* line_break, Block& text)
{
    size_t size = 0;
    for (int i = 0; i < array_size(messages); ++i) {
        const char* message = static_cast<const char*>(array_get(messages, i));
        msgs_log(TVX_LOG_INFO, "%s\n", message);
        // Example with the break <BR>: messages A and B give "A<BR>" newline "B<BR>" newline; with
        // no messages, text.p stays null.
        if (!str_append(&text.p, &size, "%s%s\n", message, line_break)) return false;
    }
    return true;
}

void answer_directly(httpd_request_t* request, gui_apply_result result, Block& text)
{
    static constexpr struct {
        int code;
        const char* text;
    } kStatus[] = {{200, "OK"}, {400, "Bad Request"}, {500, "Internal Server Error"}};
    // result indexes kStatus directly, so it must be 0, 1 or 2.
    httpd_set_status(request, kStatus[result].code, kStatus[result].text);
    if (stab_add(request->rq_response_headers, "Content-Type", "text/plain") != 0) {
        gui_no_memory(request, "response headers");
        return;
    }
    // Without messages, the answer has a status and a type but no body.
    if (!text.p) return;
    // Ownership of the text passes to the request; clearing text.p keeps Block from freeing it.
    request->rq_response_body = text.p;
    request->rq_response_body_length = std::strlen(text.p);
    request->rq_body_owned = 1;
    text.p = nullptr;
}

void answer_with_redirect(httpd_request_t* request, agent_t* agent, gui_apply_result result,
                          bool advanced, const char* text, const char* form_path)
{
    // The query carries the joined message, the numeric status and the advanced flag back to the
    // form page, which reads them from its query string.
    Table query(stab_new(nullptr));
    if (!query || (text && stab_add(query.get(), "message", text) != 0) ||
        stab_addu(query.get(), "status", static_cast<unsigned>(result)) != 0 ||
        (advanced && stab_add(query.get(), "advanced", "1") != 0)) {
        gui_no_memory(request, "params stab");
        return;
    }
    // Any scheme other than http, in any case, is taken as HTTPS, and that listener's port is
    // used.
    const bool https = strcasecmp(request->rq_scheme, "http") != 0;
    Block url;
    url.p = agent_build_url(request->rq_scheme, header(request, "Host"),
                            listener_port(agent, https), form_path, query.get());
    if (!url.p) {
        gui_no_memory(request, "redirect URI");
        return;
    }
    gui_redirect(request, url.p);
}

}  // namespace

void gui_form_page(httpd_request_t* request, agent_t* agent, const GuiForm& form)
{
    if (agent_cluster_address_guard(agent, request)) return;
    Table params(stab_new(nullptr));
    // A missing query is decoded as empty; a decode failure is answered as out of memory.
    if (!params || stab_decode(params.get(), request->rq_query ? request->rq_query : "") != 0) {
        gui_no_memory(request, "params stab");
        return;
    }
    const bool advanced = stab_getb_def(params.get(), "advanced", 0) != 0;
    const char* message = stab_get_def(params.get(), "message", "");
    // The message and status arrive from the submit's redirect; a missing status is 0.
    const unsigned status = stab_getu_def(params.get(), "status", 0);

    HtmlBuffer page = gui_new_buffer();
    if (!page) {
        httpd_error(request, 500, "Internal Server Error");
        return;
    }
    html_begin_page(page.get(), form.title, 500);
    html_append_subtitle(page.get(), form.subtitle);
    // The message comes from the query string, so it is escaped before it is shown.
    html_append_status_message(page.get(), status != 0, gui_escape_message(message).c_str());
    html_append_spacer(page.get());
    html_begin_form(page.get(), form.submit_path, "POST");
    if (advanced) html_append_hidden(page.get(), "advanced", "1");
    // The form's fill adds its fields; if it fails, the whole page is replaced with 500.
    if (!form.fill(agent, page.get(), advanced)) {
        httpd_error(request, 500, "Internal Server Error");
        return;
    }
    html_append_submit_button(page.get(), "Update");
    html_end_form(page.get());
    // Only plain-HTTP pages offer the link to the secure page.
    if (strcasecmp(request->rq_scheme, "http") == 0)
        append_secure_link(request, agent, form, page.get(), advanced);
    html_end_page(page.get());
    gui_answer(request, page.get(), GUI_HTML_NO_CACHE);
}

void gui_submit(httpd_request_t* request, agent_t* agent, gui_apply_fn apply,
                const char* form_path)
{
    // The body is read only after the request is admitted, so nothing from an unauthorized submit
    // is decoded.
    if (!admitted(request, agent)) return;
    Block body;
    if (!read_submit_body(request, body)) return;
    Table fields(stab_new(nullptr));
    if (!fields || stab_decode(fields.get(), body.p ? body.p : "") != 0) {
        gui_no_memory(request, "params stab");
        return;
    }
    const bool advanced = stab_getb_def(fields.get(), "advanced", 0) != 0;
    const bool noredirect = stab_getb_def(fields.get(), "noredirect", 0) != 0;
    // The two control fields are removed so apply sees only the form's own fields.
    stab_remove(fields.get(), "advanced");
    stab_remove(fields.get(), "noredirect");

    Messages messages(array_new(pool_default_free));
    if (!messages) {
        gui_no_memory(request, "messages array");
        return;
    }
    // apply runs under state_lock; the messages are logged and joined after the lock is released.
    gui_apply_result result;
    {
        AgentStateLock lock(agent);
        result = apply(agent, fields.get(), messages.get());
    }
    Block text;
    // A direct answer is plain text without breaks; a redirect carries the messages with HTML
    // breaks.
    if (!message_text(messages.get(), noredirect ? "" : "<BR>", text)) {
        gui_no_memory(request, "messages array");
        return;
    }
    if (noredirect)
        answer_directly(request, result, text);
    else
        answer_with_redirect(request, agent, result, advanced, text.p, form_path);
}
