// The answers of the web pages and the escaping of what they show.
#include <cstring>

#include "base/pool.h"
#include "base/stab.h"
#include "gui_private.h"
#include "runtime/msgs.h"

namespace {

bool add_headers(httpd_request_t* request, gui_headers headers)
{
    stab_t* out = request->rq_response_headers;
    const char* type = headers == GUI_TEXT ? "text/plain" : "text/html; charset=utf-8";
    if (stab_add(out, "Content-Type", type) != 0 || stab_add(out, "Pragma", "no-cache") != 0)
        return false;
    return headers != GUI_HTML_NO_CACHE || stab_add(out, "Cache-Control", "no-cache") == 0;
}

}  // namespace

HtmlBuffer gui_new_buffer()
{
    HtmlBuffer buffer(html_buffer_new());
    if (!buffer) msgs_log_no_memory("response buffer");
    return buffer;
}

void gui_answer(httpd_request_t* request, html_buffer_t* buffer, gui_headers headers)
{
    // The text is taken out of the buffer; a null result means it was lost, and the answer becomes
    // a 500.
    char* text = html_buffer_extract_contents(buffer);
    if (!text) {
        gui_no_memory(request, "contents");
        return;
    }
    if (!add_headers(request, headers)) {
        // The text has not been handed to the request yet, so it is freed here.
        pool_default_free(text);
        gui_no_memory(request, "response headers");
        return;
    }
    request->rq_response_body = text;
    // The length comes from strlen, so the body ends at the text's first NUL.
    request->rq_response_body_length = std::strlen(text);
    request->rq_body_owned = 1;
}

void gui_no_memory(httpd_request_t* request, const char* label)
{
    msgs_log_no_memory(label);
    httpd_error(request, 500, "Internal Server Error");
}

void gui_redirect(httpd_request_t* request, const char* location)
{
    stab_t* out = request->rq_response_headers;
    if (stab_add(out, "Location", location) != 0 || stab_add(out, "Pragma", "no-cache") != 0) {
        gui_no_memory(request, "redirect URI");
        return;
    }
    httpd_set_status(request, 302, "Found");
}

namespace {

// Looks at each input byte once, so an entity already in the text is escaped again: "&lt;" becomes
// "&amp;lt;". The single quote is never escaped.
std::string escape(std::string_view text, bool quotes)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '"' && quotes)
            out += "&quot;";
        else
            out += c;
    }
    return out;
}

}  // namespace

std::string gui_escape_text(std::string_view text)
{
    return escape(text, false);
}

std::string gui_escape_attribute(std::string_view text)
{
    return escape(text, true);
}

std::string gui_escape_message(std::string_view text)
{
    // Escaping first and then restoring only the exact escaped "<BR>" keeps every other tag inert:
    // "a<BR>b<i>" gives "a<BR>b&lt;i&gt;", and a lower-case "<br>" stays escaped.
    std::string escaped = gui_escape_text(text);
    constexpr std::string_view kBreak = "&lt;BR&gt;";
    std::string out;
    out.reserve(escaped.size());
    for (size_t at = 0; at < escaped.size();) {
        if (escaped.compare(at, kBreak.size(), kBreak) == 0) {
            out += "<BR>";
            at += kBreak.size();
        } else {
            out += escaped[at++];
        }
    }
    return out;
}
