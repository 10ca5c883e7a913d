// The table of the web pages and their registration.
#include "gui.h"

#include "gui_private.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"

namespace {

struct Page {
    int method;
    const char* path;
    httpd_handler_fn handler;
};

constexpr Page kPages[] = {
    {HTTP_METHOD_GET, "/admin/form", gui_settings_form},
    {HTTP_METHOD_POST, "/admin/setopts", gui_settings_submit},
    {HTTP_METHOD_GET, "/admin/cert", gui_certificate_form},
    {HTTP_METHOD_POST, "/admin/setcert", gui_certificate_submit},
    {HTTP_METHOD_GET, "/admin/builtin.csr", gui_certificate_request},
    {HTTP_METHOD_GET, "/about", gui_about_page},
    {HTTP_METHOD_GET, "/welcome", gui_welcome_page},
    {HTTP_METHOD_GET, "/admin/diag", gui_diagnostics},
    {HTTP_METHOD_GET, "/", gui_redirect_to_welcome},
    {HTTP_METHOD_GET, "/admin", gui_redirect_to_settings},
    {HTTP_METHOD_GET, "/random", gui_link_maze},
};

}  // namespace

int gui_register_pages(agent_t* agent)
{
    httpd_t* server = qapid_get_httpd(agent->api_daemon);
    for (const Page& page : kPages) {
        // The submits read their own bodies, after the administrator check,
        // so that no secret of a form is ever traced.
        const int flags = page.method == HTTP_METHOD_POST ? HTTPD_HANDLER_OWN_BODY : 0;
        if (!httpd_register_handler_flags(server, page.method, page.path, flags, page.handler,
                                          agent)) {
            msgs_log(TVX_LOG_ERR, "Failed to register the page %s\n", page.path);
            return 0;
        }
    }
    return 1;
}
