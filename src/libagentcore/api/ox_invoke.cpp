// One API call of the client: the request document, the HTTP and HTTPS
// wire form, the reply parse on the connection, the status texts and
// taking the reply apart.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/ox_client.h"
#include "api/ox_client_private.h"
#include "api/qapid.h"
#include "base/stab.h"
#include "http/http_client.h"
#include "http/httpd.h"
#include "xml/api_util.h"

namespace {

struct ServerType {
    const char* url_template;
    const char* dtd;
};

// Compared by address in fill_url, so each path needs its own named constant. The host goes inside
// square brackets, as URL syntax requires for an IPv6 literal.
constexpr const char* kFilerUrl = "http://[%s]:%d/servlets/tarvex.servlets.admin.XMLrequest_filer";
constexpr const char* kAdminUrl = "http://[%s]:%d/servlets/tarvex.servlets.admin.XMLrequest";
constexpr const char* kAgentUrl = "http://[%s]:%d/apis/XMLrequest";

// Indexed by server type, so the entry order must follow the OX_SERVER_* values 0..4. The agent
// and plx types share one URL, and the filer and cluster types share another. For those pairs only
// the DTD tells the types apart.
constexpr ServerType kServerTypes[] = {
    {kFilerUrl, "file:/etc/tarvex_filer.dtd"},   {kAdminUrl, "file:/etc/tarvex.dtd"},
    {kAgentUrl, "file:/etc/tarvex_agent.dtd"},   {kAgentUrl, "file:/etc/tarvex_plx.dtd"},
    {kFilerUrl, "file:/etc/tarvex_cluster.dtd"},
};

struct StatusText {
    int status;
    const char* text;
};

// Searched linearly by ox_status_text. 500 is handled there before this table because its text
// depends on a timeout. The codes from 551 up are reported by this client's own wire code, not by
// HTTP. For example, invoke_http reports 553 when the request text could not be built.
constexpr StatusText kStatusTexts[] = {
    {204, "No content"},
    {301, "Moved permanently"},
    {400, "Bad request"},
    {401, "Authorization failed"},
    {402, "Payment required"},
    {403, "Forbidden"},
    {404, "URL not found"},
    {405, "Method not allowed"},
    {406, "Not acceptable"},
    {407, "Proxy authentication required"},
    {408, "Request timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length required"},
    {412, "Precondition failed"},
    {413, "Request entity too large"},
    {414, "Request-URI too long"},
    {415, "Unsupported media type"},
    {501, "Not implemented"},
    {502, "Bad Gateway"},
    {503, "Service unavailable"},
    {504, "Gateway timeout"},
    {505, "HTTP version not supported"},
    {551, "Call succeeded, but can't allocate debugging parsing bypass buffer"},
    {552, "Call succeeded, but can't allocate reply XML buffer"},
    {553, "Can't allocate request XML buffer"},
    {554, "Can't connect to host"},
    {555, "Can't connect using 'hostequiv' (no permission, must be root)"},
    {556, "Can't decode the embedded 'Content-length' value from the reply"},
    {557, "Can't decode the embedded status/outcome value from the reply"},
    {558, "Can't encode request"},
    {559, "Can't read reply header (line 1)"},
    {560, "Can't read reply header (line 2)"},
    {561, "Can't read reply header (line 3)"},
    {562, "Can't write request headers"},
    {563, "Can't write request payload"},
    {564, "Call succeeded, but reply was consumed by debugging code"},
    {565, "Server unexpectedly dropped the connection for this request"},
};

// Size of the stack buffer that copy_raw_reply reads through, so a larger reply is copied in
// several pieces.
constexpr size_t kDebugPiece = 32768;

// The template filled with the host and port (literal formats, so the
// compiler checks them).
std::string fill_url(int server_type, const char* host, int port)
{
    char url[1024];
    const char* kind = kServerTypes[server_type].url_template;
    if (kind == kAgentUrl)
        std::snprintf(url, sizeof url, "http://[%s]:%d/apis/XMLrequest", host, port);
    else if (kind == kAdminUrl)
        std::snprintf(url, sizeof url, "http://[%s]:%d/servlets/tarvex.servlets.admin.XMLrequest",
                      host, port);
    else
        std::snprintf(url, sizeof url,
                      "http://[%s]:%d/servlets/tarvex.servlets.admin.XMLrequest_filer", host, port);
    return url;
}

// The reply as read from the connection, copied to standard error while
// the XML debug switch is on, bounded by the server's body limit.
struct ReplyReader {
    http_socket_t* connection;
    // Bytes still allowed by Content-Length, lowered after each read. A 100-byte reply read as 60
    // and then 40 reaches 0, and the next call reports end of input.
    int64_t left;  // -1: to the end of the stream
    // Bytes read over all calls. It is checked against HTTPD_MAX_BODY even when left is -1.
    uint64_t total = 0;
    bool debug = false;
    bool timed_out = false;
    bool too_large = false;

    // Callback for ox_xml_parse_ex. It returns the bytes read, 0 for end of input, or -1 for an
    // error. The flags set on error let ox_parse_reply tell a timeout and an oversized reply apart
    // from a parse error.
    static long read(void* context, char* buffer, size_t size)
    {
        auto* r = static_cast<ReplyReader*>(context);
        size_t want = size;
        // Clamped to the remaining Content-Length. With left at 0, the read reports end of input
        // without touching the socket.
        if (r->left >= 0) want = static_cast<size_t>(std::min<int64_t>(r->left, size));
        if (want == 0) return 0;
        // The limit is checked before reading, so total may pass HTTPD_MAX_BODY by up to one
        // read's size before the next call refuses.
        if (r->total >= HTTPD_MAX_BODY) {
            r->too_large = true;
            return -1;
        }
        // Cleared so that an ETIMEDOUT seen below comes from this receive and not from an earlier
        // call.
        errno = 0;
        const int got = http_socket_recv(r->connection, buffer, static_cast<int>(want));
        if (got < 0) {
            r->timed_out = errno == ETIMEDOUT;
            return -1;
        }
        if (r->debug && got > 0) std::fwrite(buffer, 1, static_cast<size_t>(got), stderr);
        r->total += static_cast<uint64_t>(got);
        if (r->left >= 0) r->left -= got;
        return got;
    }
};

// The raw reply to standard output (and kept for debug style 1): the debug
// styles bypass the parse.
ox_elem* copy_raw_reply(ox_server_s* server, http_socket_t* connection, int64_t limit)
{
    std::fputs("\nOUTPUT:\n", stdout);
    server->reply_copy.clear();
    // Only debug style 1 keeps a copy for ox_server_get_reply_copy; other nonzero styles only
    // print. The copy from the previous call is dropped first.
    server->has_reply_copy = server->debug_style == 1;
    char piece[kDebugPiece];
    uint64_t total = 0;
    for (;;) {
        size_t want = sizeof piece;
        if (limit >= 0) want = static_cast<size_t>(std::min<int64_t>(limit, want));
        // The loop stops at the announced length, or at the body limit when the length is unknown
        // (-1), or below at end of stream or a receive error (got <= 0).
        if (want == 0 || total >= HTTPD_MAX_BODY) break;
        const int got = http_socket_recv(connection, piece, static_cast<int>(want));
        if (got <= 0) break;
        std::fwrite(piece, 1, static_cast<size_t>(got), stdout);
        if (server->has_reply_copy) server->reply_copy.append(piece, static_cast<size_t>(got));
        total += static_cast<uint64_t>(got);
        if (limit >= 0) limit -= got;
    }
    std::fflush(stdout);
    // The reply has been consumed without parsing, so the call reports failure even when the
    // server answered 200.
    return ox_failed("debugging bypassed xml parsing", API_ERR_REQUEST);
}

// The response's Content-Length: -1 when absent, -2 when not a decimal
// number.
int64_t content_length(stab_t* headers)
{
    // Headers may be null when none were read. An empty value gives -2, not 0.
    const char* text = headers ? stab_get_def(headers, "Content-Length", nullptr) : nullptr;
    if (!text) return -1;
    if (!*text) return -2;
    uint64_t value = 0;
    for (const char* p = text; *p; ++p) {
        // The bound keeps value * 10 + 9 within uint64, so a 25-digit value returns -2 instead of
        // wrapping. "12a" returns -2 at the letter.
        if (*p < '0' || *p > '9' || value > (UINT64_MAX - 9) / 10) return -2;
        value = value * 10 + static_cast<uint64_t>(*p - '0');
    }
    // A value above INT64_MAX cannot be returned as a positive int64, so it also counts as
    // malformed.
    return value > static_cast<uint64_t>(INT64_MAX) ? -2 : static_cast<int64_t>(value);
}

// Every problem with the reply's form gets API_ERR_REQUEST and this common prefix on its reason.
ox_elem* parse_error(const char* text)
{
    char reason[1024];
    std::snprintf(reason, sizeof reason, "Parsing error in results: %s", text);
    return ox_failed(reason, API_ERR_REQUEST);
}

void print_debug_request(const char* url, const std::string& text)
{
    // XMLDEBUG is read on every call, and an empty value counts as off. The XML library's debug
    // flag is set from it, and ox_parse_reply then uses that flag to echo the reply to standard
    // error.
    const char* flag = std::getenv("XMLDEBUG");
    const bool on = flag && *flag;
    if (on)
        std::fprintf(stderr, "OX_SERVER_INVOKE_ELEM:\nURL=::%s::\nXML=::%s::\n\n", url,
                     text.c_str());
    ox_xml_set_debug(on ? 1 : 0);
}

ox_elem* connect_failure(int rc)
{
    // http_client_open's -1 is reported as the hosts-equiv permission failure. Any other nonzero
    // code is negated into the error number; for example, -5 gives error number 5.
    if (rc == -1)
        return ox_failed("No permission to use 'hostsequiv' authentication, must be root.", 1);
    char reason[64];
    std::snprintf(reason, sizeof reason, "Can't connect to host (err=%d).", rc);
    return ox_failed(reason, -rc);
}

// The outcome of a request whose status (and for 200 headers) were read.
ox_elem* reply_results(ox_server_s* server, http_socket_t* connection, int status, stab_t* headers,
                       int read_error)
{
    // Shared by invoke_http and ox_read_reply. The latter passes a null server, so its transport
    // is named HTTP POST and it never takes the debug bypass.
    const char* transport = ox_transport_name(server ? server->transport : OX_TRANSPORT_HTTP);
    // -ENOMEM is a local allocation failure, not a server status, so it gets its own reason.
    if (status == -ENOMEM)
        return ox_failed("Unable to allocate memory during http post request", ENOMEM);
    // Any other non-200 status, negative ones included, becomes a status text. A read error of
    // ETIMEDOUT makes a 500 read as "Timed out".
    if (status != 200) return ox_failed_status(transport, status, read_error == ETIMEDOUT);
    const int64_t length = content_length(headers);
    if (length == -2) return parse_error("invalid Content-Length in the reply");
    // A declared body over the limit is refused before reading. An absent length (-1) passes here
    // and is bounded while reading instead.
    if (length > static_cast<int64_t>(HTTPD_MAX_BODY))
        return parse_error("reply larger than the body limit");
    if (server && server->debug_style) return copy_raw_reply(server, connection, length);
    return ox_parse_reply(connection, length);
}

ox_elem* invoke_http(ox_server_s* server, ox_elem* api)
{
    std::string text;
    // 553 is reported when the request text could not be built.
    if (!ox_request_text(server, api, ox_dtd(server->server_type), &text))
        return ox_failed_status(ox_transport_name(server->transport), 553, false);
    if (server->debug_style == 1) std::printf("INPUT:\n%s", text.c_str());
    const std::string url = fill_url(server->server_type, server->host.c_str(), server->port);
    print_debug_request(url.c_str(), text);

    http_socket_t* connection = nullptr;
    // A new connection is opened for every call, and the hosts-equiv style is passed as a flag. On
    // a nonzero return there is no connection to close.
    const int opened = http_client_open(server->host.c_str(), static_cast<unsigned>(server->port),
                                        server->transport == OX_TRANSPORT_HTTPS,
                                        server->style == OX_STYLE_HOSTS_EQUIV, server->timeout,
                                        nullptr, &connection);
    if (opened != 0) return connect_failure(opened);

    std::string credentials;
    // Credentials go as user:password only when a user is set, so a password without a user is not
    // sent.
    if (!server->user.empty()) credentials = server->user + ":" + server->password;
    stab_t* headers = nullptr;
    int read_error = 0;
    const int status = http_client_request(
        connection, "POST", url.c_str(), credentials.empty() ? nullptr : credentials.c_str(),
        nullptr, text.data(), text.size(), &headers, &read_error);
    ox_elem* results = reply_results(server, connection, status, headers, read_error);
    // The headers are deleted only after reply_results, because it reads Content-Length from them.
    // They may be null.
    if (headers) stab_delete(headers);
    // The connection is closed whatever the outcome, after the body has been read or bypassed.
    http_close(connection);
    return results;
}

}  // namespace

const char* ox_url_template(int server_type)
{
    // Indexes without a check, so server_type must be within 0..4.
    return kServerTypes[server_type].url_template;
}

const char* ox_dtd(int server_type)
{
    return kServerTypes[server_type].dtd;
}

const char* ox_transport_name(int transport)
{
    // Any value other than the two ZSM transports is named HTTP POST, HTTPS included.
    if (transport == OX_TRANSPORT_ZSM) return "ZSM";
    if (transport == OX_TRANSPORT_ZSM_TLS) return "ZSM-S";
    return "HTTP POST";
}

const char* ox_status_text(int status, int timed_out)
{
    // A status missing from the table returns null, and ox_failed_status then prints the number
    // instead.
    if (status == 500) return timed_out ? "Timed out" : "Internal error";
    for (const StatusText& entry : kStatusTexts)
        if (entry.status == status) return entry.text;
    return nullptr;
}

int ox_status_errno(int status)
{
    // Example: 552 maps to API_ERR_CLIENT_BUFFERS, 560 to API_ERR_READ_HEADER, and 404 or any
    // unlisted status to API_ERR_REPLY.
    if (status == 401 || status == 407) return API_ERR_AUTH;
    if (status >= 551 && status <= 553) return API_ERR_CLIENT_BUFFERS;
    if (status == 554 || status == 555) return API_ERR_CONNECT;
    if ((status >= 559 && status <= 561) || status == 564) return API_ERR_READ_HEADER;
    return API_ERR_REPLY;
}

ox_elem* ox_failed(const char* reason, int error_number)
{
    return ox_results_new("failed", reason, error_number);
}

ox_elem* ox_failed_status(const char* transport, int status, bool timed_out)
{
    char reason[256];
    const char* text = ox_status_text(status, timed_out ? 1 : 0);
    // Example: "HTTP POST" with 404 gives "HTTP POST - URL not found". With 999 it gives "HTTP
    // POST - failed, status code = 999".
    if (text)
        std::snprintf(reason, sizeof reason, "%s - %s", transport, text);
    else
        std::snprintf(reason, sizeof reason, "%s - failed, status code = %d", transport, status);
    return ox_failed(reason, ox_status_errno(status));
}

bool ox_request_text(ox_server_s* server, ox_elem* api, const char* dtd, std::string* text)
{
    // An api element that already carries the root name is encoded as is. Any other element is
    // wrapped for the duration of the encode.
    const bool wrap = std::strcmp(ox_elem_name(api), "tarvex") != 0;
    ox_elem* root = api;
    if (wrap) {
        // An element linked to a following sibling is not wrapped. The call then fails the same
        // way as when memory runs out.
        if (api->oe_next) return false;
        root = ox_elem_new("tarvex");
        if (!root) return false;
        ox_child_add(root, api);
    }
    char version[32];
    std::snprintf(version, sizeof version, "%d.%d", server->major, server->minor);
    char* body = nullptr;
    const std::string prefix = server->prefix.empty() ? "" : server->prefix + ":";
    // Encoding runs only if both attributes were set. A prefix is passed with its colon, so prefix
    // "x" gives "x:".
    if (ox_attr_set(root, "xmlns", QAPI_XMLNS) && ox_attr_set(root, "version", version))
        body = ox_elem_encode(root, -1, prefix.empty() ? nullptr : prefix.c_str());
    if (wrap) {
        // The api element is detached before the wrapper is freed, so the caller's element is not
        // freed with it.
        ox_child_detach(root, api);
        ox_elem_free(root);
    }
    if (!body) return false;
    char head[256];
    std::snprintf(head, sizeof head,
                  "<?xml version='1.0' encoding='utf-8' ?>\n<!DOCTYPE tarvex SYSTEM '%s'>\n", dtd);
    bool ok = true;
    // Building the string may throw on allocation. The exception is turned into false so that
    // ox_free(body) still runs.
    try {
        text->assign(head).append(body);
    } catch (...) {
        ok = false;
    }
    ox_free(body);
    return ok;
}

ox_elem* ox_parse_reply(http_socket_t* connection, int64_t limit)
{
    // limit serves both as the reader's byte budget and as the parser's length argument.
    ReplyReader reader{connection, limit};
    reader.debug = ox_xml_get_debug() != 0;
    if (reader.debug) std::fputs("::XML DEBUG BEGIN::\n", stderr);
    char* error = nullptr;
    ox_elem* root = ox_xml_parse_ex(ReplyReader::read, &reader, limit, &error, OX_PARSE_QUIET);
    if (reader.debug) std::fputs("::XML DEBUG END::\n", stderr);
    // Any failure discards the partial tree. A timeout is reported first, then an oversized reply,
    // then the parser's own message.
    if (reader.timed_out || reader.too_large || error) {
        ox_elem_free(root);
        ox_elem* results;
        if (reader.timed_out)
            results = ox_failed("Timeout. Could not read API response.", 60);
        else if (reader.too_large)
            results = parse_error("reply larger than the body limit");
        else
            results = parse_error(error);
        ox_free(error);
        return results;
    }
    // ox_qapi_get_result takes ownership of root.
    return ox_qapi_get_result(root);
}

ox_elem* ox_read_reply(http_socket_t* connection)
{
    if (!connection) {
        errno = EINVAL;
        return nullptr;
    }
    stab_t* headers = nullptr;
    int read_error = 0;
    const int status = http_strip_headers_ex(connection, &headers, &read_error);
    // A null server makes reply_results name the transport HTTP POST and skip the debug bypass.
    ox_elem* results = reply_results(nullptr, connection, status, headers, read_error);
    if (headers) stab_delete(headers);
    return results;
}

ox_elem* ox_qapi_get_result(ox_elem* reply)
{
    // Every path frees reply or hands it back, so the caller must not free it afterwards.
    if (!reply) return ox_failed("No elements in response", API_ERR_REPLY);
    if (std::strcmp(ox_elem_name(reply), "tarvex") != 0) {
        ox_elem_free(reply);
        return ox_failed("No tarvex element in response", API_ERR_REPLY);
    }
    ox_elem* results = ox_elem_child(reply, "results");
    if (!results) {
        ox_elem_free(reply);
        return ox_failed("No results element in response", API_ERR_REPLY);
    }
    // With more than one child, the whole root is returned, results included. When results is the
    // only child, it is detached and returned alone.
    if (reply->oe_first != reply->oe_last) return reply;
    ox_child_detach(reply, results);
    ox_elem_free(reply);
    return results;
}

ox_elem* ox_server_invoke_elem(ox_server_t* server, ox_elem* api)
{
    if (!server || !api) {
        errno = EINVAL;
        return nullptr;
    }
    // The style chooses the wire form. The password and hosts-equiv styles both go over HTTP, and
    // the transport decides between HTTP and HTTPS. An unknown style still returns failed results,
    // not null.
    switch (server->style) {
        case OX_STYLE_PASSWORD:
        case OX_STYLE_HOSTS_EQUIV:
            return invoke_http(server, api);
        case OX_STYLE_ADMIN_LIBRARY:
            return ox_admin_library_invoke(server, api);
        case OX_STYLE_ZSM:
            return ox_zsm_invoke(server, api);
        default:
            return ox_failed("Unrecognized server authentication style", API_ERR_AUTH);
    }
}
