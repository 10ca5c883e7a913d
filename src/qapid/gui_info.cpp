// The pages that only inform: the welcome page ("/welcome") with the
// branding chosen at build time, the About page ("/about") and the two
// redirects ("/" and "/admin").
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "agent_version.h"
#include "base/array.h"
#include "base/pool.h"
#include "gui_branding.h"
#include "gui_private.h"
#include "plugins.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"

namespace {

// The agent's program directory (its working directory), or "" after
// logging why it cannot be read.
bool install_directory(std::string& out)
{
    // Starts with 4096 bytes and doubles on ERANGE while the buffer is at most 1 MiB, so the
    // largest try is 2 MiB; any other error, or ERANGE at 2 MiB, is logged and returns false.
    std::vector<char> cwd(4096);
    while (!::getcwd(cwd.data(), cwd.size())) {
        if (errno != ERANGE || cwd.size() > (1u << 20)) {
            msgs_log(TVX_LOG_ERR, "Failed to get current directory %d\n", errno);
            return false;
        }
        cwd.resize(cwd.size() * 2);
    }
    out = cwd.data();
    return true;
}

std::string system_id(agent_t* agent)
{
    AgentStateLock lock(agent);
    // Copied under state_lock; a null id becomes an empty string.
    return agent->system_id ? agent->system_id : "";
}

std::string features(agent_t* agent)
{
    // The list is copied and then freed; null gives an empty string.
    char* list = agent_feature_list(agent);
    std::string text = list ? list : "";
    pool_default_free(list);
    return text;
}

void plugin_details(agent_t* agent, html_buffer_t* page)
{
    AgentStateLock lock(agent);
    // The lock is held for the whole loop, including the plugins' callbacks. Plugins without
    // about_details are skipped, and a failing one is logged while the page goes on.
    for (int i = 0; i < array_size(agent->plugins); ++i) {
        auto* plugin = static_cast<agent_plugin_inst_t*>(array_get(agent->plugins, i));
        if (!plugin->entries.about_details) continue;
        if (!plugin->entries.about_details(plugin->context, page))
            msgs_log(TVX_LOG_WARNING, "Plugin %s failed to add its details\n", plugin->name);
    }
}

}  // namespace

void gui_welcome_page(httpd_request_t* request, void* agent)
{
    // The page only links to /about, /admin/form and /admin/cert; no agent state is read.
    if (agent_cluster_address_guard(static_cast<agent_t*>(agent), request)) return;
    HtmlBuffer page = gui_new_buffer();
    if (!page) {
        httpd_error(request, 500, "Internal Server Error");
        return;
    }
    // The branding fields are compile-time constants and go into the markup unescaped.
    const gui_branding_t& brand = gui_branding;
    html_begin_page(page.get(), "Welcome", 500);
    html_append_subtitle(page.get(), brand.welcome_title);
    html_append_spacer(page.get());
    // Arguments fill the placeholders in order: outer padding, inner padding, logo style, vendor
    // link, product name; %% writes a literal percent sign.
    html_appendf(page.get(),
                 "<TABLE BORDER=\"0\" CELLSPACING=\"0\" CELLPADDING=\"%s\" WIDTH=\"100%%\">\n"
                 "  <TR>\n"
                 "    <TD ALIGN=\"CENTER\">\n"
                 "      <TABLE BORDER=\"0\" CELLSPACING=\"0\" CELLPADDING=\"%s\">\n"
                 "        <TR>\n"
                 "          <TD ALIGN=\"CENTER\" STYLE=\"%s;\">\n"
                 "\t    <A HREF=\"%s\"> <IMG BORDER=\"0\" SRC=\"/media/vendor.gif\"></A>\n"
                 "\t  </TD>\n"
                 "        </TR>\n"
                 "        <TR>\n"
                 "          <TD CLASS=\"fc2\">\n"
                 "\t    &nbsp;\n"
                 "\t    <A HREF=\"/about\">About %s</A>\n"
                 "\t    &nbsp;&nbsp;|&nbsp;&nbsp;\n"
                 "\t    <A HREF=\"/admin/form\">Edit Settings</A>\n"
                 "\t    &nbsp;&nbsp;|&nbsp;&nbsp;\n"
                 "            <A HREF=\"/admin/cert\">Edit Certificate</A>\n"
                 "\t    &nbsp;\n"
                 "\t  </TD>\n"
                 "        </TR>\n"
                 "      </TABLE>\n"
                 "    </TD>\n"
                 "  </TR>\n"
                 "</TABLE>\n",
                 brand.outer_padding, brand.inner_padding, brand.logo_style, brand.vendor_link,
                 brand.product_name);
    html_end_page(page.get());
    gui_answer(request, page.get(), GUI_HTML);
}

void gui_about_page(httpd_request_t* request, void* context)
{
    auto* agent = static_cast<agent_t*>(context);
    if (agent_cluster_address_guard(agent, request)) return;
    std::string directory;
    // The directory is read before the buffer is made; a failure answers 500.
    if (!install_directory(directory)) {
        httpd_error(request, 500, "Internal Server Error");
        return;
    }
    HtmlBuffer page = gui_new_buffer();
    if (!page) {
        httpd_error(request, 500, "Internal Server Error");
        return;
    }
    char version[128];
    std::snprintf(version, sizeof version, "%u.%u.%u.%u (%s)", unsigned{agent_version[0]},
                  unsigned{agent_version[1]}, unsigned{agent_version[2]},
                  unsigned{agent_version[3]}, agent_release);
    char fqdn[128];
    agent_host_fqdn(fqdn, sizeof fqdn);

    html_begin_page(page.get(), "About", 400);
    html_append_subtitle(page.get(), "About Host Agent");
    html_append_spacer(page.get());
    html_begin_details_box(page.get(), "Details");
    // Each value is escaped before it becomes a row; plugins then add their own rows inside the
    // same box.
    html_append_details_row(page.get(), "Agent Version", gui_escape_text(version).c_str());
    html_append_details_row(page.get(), "Hostname", gui_escape_text(fqdn).c_str());
    html_append_details_row(page.get(), "Install Directory", gui_escape_text(directory).c_str());
    // system_id copies the id under the lock, so the row is built after the lock is released.
    html_append_details_row(page.get(), "Agent ID", gui_escape_text(system_id(agent)).c_str());
    html_append_details_row(page.get(), "Features", gui_escape_text(features(agent)).c_str());
    plugin_details(agent, page.get());
    html_end_details_box(page.get());
    html_end_page(page.get());
    gui_answer(request, page.get(), GUI_HTML);
}

void gui_redirect_to_welcome(httpd_request_t* request, void*)
{
    // Both redirects ignore the agent context and do not run the cluster-address guard.
    gui_redirect(request, "/welcome");
}

void gui_redirect_to_settings(httpd_request_t* request, void*)
{
    gui_redirect(request, "/admin/form");
}
