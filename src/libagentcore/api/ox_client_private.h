// Shared between the parts of the API client; not part of the library's
// interface.
#pragma once

#include <string>

#include "api/ox_client.h"
#include "http/http.h"

struct ox_server_s {
    std::string host;
    int keep_open = 1;
    int major = 0;
    int minor = 0;
    int style = OX_STYLE_PASSWORD;
    int debug_style = 0;
    std::string user;
    std::string password;
    int transport = OX_TRANSPORT_HTTP;
    unsigned char transport_options[8] = {};
    int port = 80;
    std::string prefix;
    int server_type = OX_SERVER_FILER;
    int timeout = 0;
    http_socket_t* zsm = nullptr;  // kept connection of the ZSM transport
    std::string reply_copy;        // raw reply kept by debug style 1
    bool has_reply_copy = false;
};

// The URL template and DTD of a server type (0..4).
const char* ox_url_template(int server_type);
const char* ox_dtd(int server_type);
// "HTTP POST", "ZSM" or "ZSM-S".
const char* ox_transport_name(int transport);

// Failed results with that reason and error number (never null unless
// memory ran out completely).
ox_elem* ox_failed(const char* reason, int error_number);
// Failed results for a status of the given transport.
ox_elem* ox_failed_status(const char* transport, int status, bool timed_out);

// The request document for api as the handle writes it: the declaration,
// the document type line with dtd, and the compact root ("tarvex", the
// api element wrapped in one when it is not itself the root).  False when
// memory ran out.  The caller's element is left as it was.
bool ox_request_text(ox_server_s* server, ox_elem* api, const char* dtd, std::string* text);

// Parses a reply from the connection (at most limit bytes, -1: to the end
// of the stream, bounded by the server's body limit) and takes it apart.
ox_elem* ox_parse_reply(http_socket_t* connection, int64_t limit);

// The three other wire forms.
ox_elem* ox_zsm_invoke(ox_server_s* server, ox_elem* api);
void ox_zsm_close(ox_server_s* server);
ox_elem* ox_admin_library_invoke(ox_server_s* server, ox_elem* api);
bool ox_admin_library_load(void);
void ox_admin_library_unload(void);
