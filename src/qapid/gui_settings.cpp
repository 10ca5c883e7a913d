// The settings page ("/admin/form") and its submit ("/admin/setopts"): the
// agent's options, then each plugin's rows, posted back through the same
// option changes as the API's "admin-set-options".
#include <string>

#include "auth.h"
#include "base/array.h"
#include "gui_private.h"
#include "api/opt.h"
#include "options_apply.h"
#include "plugins.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"

namespace {

// The option values the form shows, copied under state_lock: a submit may
// replace them while the page is built.
struct Settings {
    // Only whether each password is set is copied, not the stored hash.
    bool guest_password = false;
    bool admin_password = false;
    bool diag_password = false;
    unsigned http_port = 0;
    unsigned https_port = 0;
    int remote_upgrade = 0;
    unsigned verbosity = 0;
    std::string modules;
    std::string plx_name;
    unsigned plx_port = 0;
};

// Copies every shown value under the state lock, which is released on return; the strings are
// copied so the page never points into the agent's fields, and a null text shows as empty.
Settings current_settings(agent_t* agent)
{
    AgentStateLock lock(agent);
    Settings s;
    s.guest_password = agent->guest_password != nullptr;
    s.admin_password = agent->admin_password != nullptr;
    s.diag_password = agent->diag_password != nullptr;
    s.http_port = agent->http_port;
    s.https_port = agent->https_port;
    s.remote_upgrade = agent->remote_upgrade_enabled;
    s.verbosity = agent->tracelog_verbosity;
    s.modules = agent->tracelog_modules ? agent->tracelog_modules : "";
    s.plx_name = agent->plx_name ? agent->plx_name : "";
    s.plx_port = agent->plx_port;
    return s;
}

// A set password shows as the mask, which a submit takes as "unchanged".
const char* shown_password(bool set)
{
    // An unset password shows as an empty box.
    return set ? AUTH_PASSWORD_MASK : "";
}

// Takes the state lock itself for the plugin calls, skips plugins without a settings_form entry,
// and only logs a failed plugin, so the remaining plugins still add their rows.
void plugin_rows(agent_t* agent, html_buffer_t* page, bool advanced)
{
    AgentStateLock lock(agent);
    for (int i = 0; i < array_size(agent->plugins); ++i) {
        auto* plugin = static_cast<agent_plugin_inst_t*>(array_get(agent->plugins, i));
        if (!plugin->entries.settings_form) continue;
        if (!plugin->entries.settings_form(plugin->context, page, advanced ? 1 : 0))
            msgs_log(TVX_LOG_WARNING, "Plugin %s failed to add its settings\n", plugin->name);
    }
}

// The snapshot and the plugin rows are taken under two separate holds of the state lock; the fill
// always reports success.
bool fill_settings(agent_t* agent, html_buffer_t* page, bool advanced)
{
    const Settings s = current_settings(agent);
    html_begin_details_box(page, "Options");
    html_append_password(page, "Monitoring API Password", "Guest-Password",
                         shown_password(s.guest_password), 20);
    html_append_password(page, "Management API Password", "Admin-Password",
                         shown_password(s.admin_password), 20);
    // The diagnostic password, like the tracelog rows below, appears only in the advanced view.
    if (advanced)
        html_append_password(page, "Diagnostic API Password", "Diag-Password",
                             shown_password(s.diag_password), 20);
    html_append_uint_textbox(page, "HTTP Port", "HTTP-Port", s.http_port, 6);
    html_append_uint_textbox(page, "HTTPS Port", "HTTPS-Port", s.https_port, 6);
    // The certificate link carries advanced=1 on, so the certificate form opens in the same view.
    html_append_text_row(page, "HTTPS Certificate",
                         advanced ? "<A HREF=\"/admin/cert?advanced=1\">Edit Certificate</A>"
                                  : "<A HREF=\"/admin/cert\">Edit Certificate</A>");
    html_append_boolean_pulldown(page, "Remote Upgrade", "Remote-Upgrade-Enabled",
                                 s.remote_upgrade, "Enabled", "Disabled");
    if (advanced) {
        html_append_uint_textbox(page, "Tracelog Verbosity", "Tracelog-Verbosity", s.verbosity, 4);
        html_append_textbox(page, "Tracelog Modules", "Tracelog-Modules", s.modules.c_str(), 40);
    }
    // Plugin rows come between the agent's own options and the management-server rows, inside the
    // same details box.
    plugin_rows(agent, page, advanced);
    html_append_textbox(page, "Palomer Manager server", "PLX-Name", s.plx_name.c_str(), 60);
    html_append_uint_textbox(page, "Palomer Manager Port", "PLX-Port", s.plx_port, 6);
    html_end_details_box(page);
    return true;
}

// The form's path is both the page it serves and, passed to gui_submit below, the form path of the
// submit.
constexpr GuiForm kSettingsForm = {fill_settings, "/admin/form", "/admin/setopts",
                                   "Administration", "Edit Agent Settings"};

}  // namespace

// Maps the outcome of the shared option change; only a failed save adds a message here, while a
// failed change or export becomes GUI_FAILED with whatever messages agent_apply_options added.
gui_apply_result gui_apply_settings(agent_t* agent, stab_t* fields, array_t* messages)
{
    switch (agent_apply_options(agent, fields, messages)) {
        case AGENT_OPTIONS_APPLIED:
            return GUI_APPLIED;
        case AGENT_OPTIONS_INVALID:
            return GUI_BAD_INPUT;
        case AGENT_OPTIONS_SAVE_FAILED:
            // In effect, but lost at the next restart: the page must say so.
            opt_message(messages, "Failed to save options.");
            return GUI_FAILED;
        default:
            return GUI_FAILED;
    }
}

void gui_settings_form(httpd_request_t* request, void* agent)
{
    gui_form_page(request, static_cast<agent_t*>(agent), kSettingsForm);
}

void gui_settings_submit(httpd_request_t* request, void* agent)
{
    gui_submit(request, static_cast<agent_t*>(agent), gui_apply_settings, kSettingsForm.path);
}
