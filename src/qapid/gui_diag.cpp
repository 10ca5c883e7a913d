// The diagnostic dump ("/admin/diag"): the core library's report of the
// agent process as plain text.
#include <cstdarg>

#include "gui_private.h"
#include "platform/diag.h"

namespace {

// Declared on its own so the format attribute lets the compiler check each format against its
// arguments.
void append(void* page, const char* format, ...) AC_PRINTF(2, 3);

void append(void* page, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    html_vappendf(static_cast<html_buffer_t*>(page), format, args);
    va_end(args);
}

}  // namespace

void gui_diagnostics(httpd_request_t* request, void* agent)
{
    if (agent_cluster_address_guard(static_cast<agent_t*>(agent), request)) return;
    HtmlBuffer page = gui_new_buffer();
    if (!page) {
        httpd_error(request, 500, "Internal Server Error");
        return;
    }
    // diag_print writes the report into the page through append; its failure, like a missing
    // buffer, gives 500.
    if (!diag_print(append, page.get())) {
        httpd_error(request, 500, "Internal Server Error");
        return;
    }
    gui_answer(request, page.get(), GUI_TEXT);
}
