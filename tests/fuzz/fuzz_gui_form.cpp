// The form and query decoding of the web pages with the rendering of the
// status message, and the same-origin rule of the submits.  The input is a
// query or form body; after a first NUL byte come the "Host" and "Origin"
// (or "Referer") values, separated by another NUL.
//
// Every status message must come out with no mark-up but its "<BR>" breaks.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/html.h"
#include "base/stab.h"
#include "gui_private.h"

namespace {

void check_rendered(const std::string& shown)
{
    for (size_t at = shown.find('<'); at != std::string::npos; at = shown.find('<', at + 1))
        if (shown.compare(at, 4, "<BR>") != 0) std::abort();
    if (shown.find('>') != std::string::npos) {
        std::string rest = shown;
        for (size_t at; (at = rest.find("<BR>")) != std::string::npos;) rest.erase(at, 4);
        if (rest.find('>') != std::string::npos) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t first = input.find('\0');
    const std::string query = input.substr(0, first);
    const std::string rest = first == std::string::npos ? "" : input.substr(first + 1);
    const size_t second = rest.find('\0');
    const std::string host = rest.substr(0, second);
    const std::string claimed = second == std::string::npos ? "" : rest.substr(second + 1);

    stab_t* fields = stab_new(nullptr);
    if (!fields) return 0;
    if (stab_decode(fields, query.c_str()) == 0) {
        const bool advanced = stab_getb_def(fields, "advanced", 0) != 0;
        const unsigned status = stab_getu_def(fields, "status", 0);
        const std::string shown = gui_escape_message(stab_get_def(fields, "message", ""));
        check_rendered(shown);
        html_buffer_t* page = html_buffer_new();
        if (page) {
            html_append_status_message(page, status != 0, shown.c_str());
            if (advanced) html_append_hidden(page, "advanced", "1");
            html_buffer_delete(page);
        }
        stab_remove(fields, "noredirect");
        char* encoded = stab_encode(fields);
        std::free(encoded);
    }
    stab_delete(fields);
    gui_same_origin("http", host.c_str(), claimed.empty() ? nullptr : claimed.c_str(), nullptr);
    gui_same_origin("https", host.c_str(), nullptr, claimed.c_str());
    return 0;
}
