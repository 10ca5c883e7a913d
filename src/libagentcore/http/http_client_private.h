// Shared between the parts of the HTTP client; not part of the library's
// interface.
#pragma once

#include <string>

// A client URL taken apart: "http[s]://[user:password@][host][:port]/path".
struct http_client_url_t {
    bool tls = false;
    std::string credentials;  // "user:password", empty when none
    std::string host;         // without the brackets
    unsigned port = 80;       // 80 or 443 when not given
    std::string path;         // after the first "/"
};

// False when the URL is not of that form.
bool http_client_split_url(const char* url, http_client_url_t* parts);
