// The file-walk plugin's frame: binding, options, start and stop.
#include "plugin_walker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "api/html.h"
#include "api/opt.h"
#include "api/qapid.h"
#include "base/pool.h"
#include "base/str.h"
#include "filewalk_dir.h"
#include "http/httpd.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"
#include "walkutil.h"

// Copied in plugin_main2 and used by start, stop and http_server for every call back into the
// agent.
agent_services2_t plugin_walker_services;

namespace {

// The feature bit and name are set on start and cleared on stop.
constexpr uint32_t kFeatureBit = 1;
constexpr const char* kFeatureName = "TRAWL";
// Also the starting parallelism passed to the manager in create.
constexpr uint32_t kDefaultThreads = 15;

// Four version numbers with the release text behind them.
const struct {
    // get_version returns these four numbers, and get_release returns the text after them.
    uint16_t numbers[4];
    char release[4];
} kVersion = {{2, 7, 0, 2203}, "2.7"};

const uint16_t* get_version()
{
    return kVersion.numbers;
}

const char* get_release()
{
    return kVersion.release;
}

// "<current directory>/filewalk", created when missing; "." when it cannot
// be; null when the current directory cannot be read.
char* default_results_path()
{
    // getcwd yields at least "/", so path.back() is defined. The slash check avoids a doubled
    // slash when the current directory is the root.
    char cwd[WALKUTIL_PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) {
        msgs_log(TVX_LOG_ERR, "Failed to get current directory %d\n", errno);
        return nullptr;
    }
    std::string path = cwd;
    if (path.back() != '/') path += '/';
    path += "filewalk";
    // An existing directory is accepted as it is.
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        msgs_log(TVX_LOG_WARNING, "Failed to create directory: %s (%d)\n", path.c_str(), errno);
        // If the directory cannot be made, the current directory itself holds the results.
        return PSTRDUP(nullptr, ".");
    }
    return PSTRDUP(nullptr, path.c_str());
}

// Used both for a failed create and for destroy. filewalk_mgr_delete returns at once on a null
// manager.
void free_state(plugin_walker_s* state)
{
    filewalk_mgr_delete(state->manager);
    pool_default_free(state->results_path);
    pool_default_free(state);
}

void* create()
{
    // The allocation is zeroed, so manager starts null and the check below catches every failure
    // path.
    auto* state = static_cast<plugin_walker_s*>(PZALLOC(nullptr, sizeof(plugin_walker_s)));
    if (!state) {
        msgs_log_no_memory("plugin_walker_s");
        return nullptr;
    }
    state->threads = kDefaultThreads;
    state->results_path = default_results_path();
    // filewalk_mgr_new builds strings and vectors, so running out of memory surfaces as bad_alloc.
    // It is logged here instead of escaping into the agent.
    try {
        if (state->results_path)
            state->manager = filewalk_mgr_new(state->results_path, state->threads);
    } catch (const std::bad_alloc&) {
        msgs_log_no_memory("filewalk_mgr");
    }
    // Covers a null path, a failed walker and bad_alloc alike.
    if (!state->manager) {
        free_state(state);
        return nullptr;
    }
    return state;
}

// ---- Options ----------------------------------------------------------------

int validate_path(const char* name, const char* value, opt_value_t* parsed, array_t* messages)
{
    // Creates any missing directories along the path, and any error rejects the value. parsed may
    // be null when the value is only being checked.
    if (const int error = filewalk_mkdirp(value, 0755); error != 0) {
        opt_message(messages, "%s: directory \"%s\" does not exist (errno=%d).", name, value,
                    error);
        return 0;
    }
    if (parsed) parsed->ov_string = value;
    return 1;
}

int update_path(void* target, const char*, const char* description, const opt_value_t* value,
                int interactive, array_t* messages)
{
    auto* state = static_cast<plugin_walker_s*>(target);
    const char* path = value->ov_string;
    // An empty or unchanged path is accepted without touching the manager.
    if (!path || !*path || std::strcmp(path, state->results_path) == 0) return 1;
    // The copy is made first, so state->results_path is replaced only once the manager has moved.
    char* copy = PSTRDUP(nullptr, path);
    bool moved = false;
    try {
        // A failed copy skips the switch and counts as a failure.
        moved = copy && filewalk_mgr_set_path(state->manager, path);
    } catch (const std::bad_alloc&) {
        msgs_log_no_memory("resultpath");
    }
    if (!moved) {
        pool_default_free(copy);
        if (interactive) opt_message(messages, "Failed to change %s.", description);
        return 0;
    }
    pool_default_free(state->results_path);
    state->results_path = copy;
    if (interactive) opt_message(messages, "Changed %s to %s.", description, path);
    return 1;
}

int validate_threads(const char* name, const char* value, opt_value_t* parsed, array_t* messages)
{
    opt_value_t number{};
    if (!opt_validate_uint(name, value, &number, messages)) return 0;
    // Only 1 to 100 is accepted, so "0" and "101" are rejected with a message.
    if (number.ov_uint < 1 || number.ov_uint > 100) {
        opt_message(messages, "%s: \"%u\" is not in the range [1-100].", name, number.ov_uint);
        return 0;
    }
    if (parsed) parsed->ov_uint = number.ov_uint;
    return 1;
}

int update_threads(void* target, const char*, const char* description, const opt_value_t* value,
                   int interactive, array_t* messages)
{
    auto* state = static_cast<plugin_walker_s*>(target);
    const uint32_t threads = value->ov_uint;
    // Zero leaves the setting as it is, and an unchanged count does nothing.
    if (threads == 0 || threads == state->threads) return 1;
    state->threads = threads;
    // The running walker's parallelism changes at once.
    filewalk_mgr_set_threads(state->manager, threads);
    if (interactive) opt_message(messages, "Changed %s to %u.", description, threads);
    return 1;
}

int add_options(void* context, opt_options_s* options)
{
    auto* state = static_cast<plugin_walker_s*>(context);
    // Each option exports the state field that its update function changes, so the settings form
    // and the stored options read the same value.
    return opt_add(options, "Filewalk-Path", "filewalk path", update_path, state,
                   opt_export_string, &state->results_path, validate_path) &&
           opt_add(options, "Filewalk-Threads", "filewalk threads", update_threads, state,
                   opt_export_uint, &state->threads, validate_threads);
}

int remove_options(void*, opt_options_s* options)
{
    // Both are removed before the results are combined, so a failure of the first does not leave
    // the second behind.
    const int threads = opt_remove(options, "Filewalk-Threads");
    const int path = opt_remove(options, "Filewalk-Path");
    return threads && path;
}

// ---- Start and stop -------------------------------------------------------------

httpd_t* http_server(agent_s* agent)
{
    // Null when the agent has no API daemon; start and stop then return 0.
    qapid_s* daemon = plugin_walker_services.get_api_daemon(agent);
    return daemon ? qapid_get_httpd(daemon) : nullptr;
}

int start(void* context, agent_s* agent)
{
    auto* state = static_cast<plugin_walker_s*>(context);
    state->agent = agent;
    // Features are advertised before the handlers are registered. If registration fails, they stay
    // set and 0 is returned.
    plugin_walker_services.set_features(agent, kFeatureBit, 1);
    plugin_walker_services.set_feature_name(agent, kFeatureName, 1);
    httpd_t* server = http_server(agent);
    if (!server || !httpd_register_handler_flags(server, HTTP_METHOD_GET, FILEWALK_RESULTS_URL, 0,
                                                 filewalk_results_handler, state))
        return 0;
    return plugin_walker_services.add_api_handlers(agent, filewalk_api_table, state);
}

int stop(void* context, agent_s* agent)
{
    auto* state = static_cast<plugin_walker_s*>(context);
    httpd_t* server = http_server(agent);
    // Any failure returns 0 early, leaving the feature bit and state->agent as they were.
    if (!server || !httpd_unregister_handler(server, HTTP_METHOD_GET, FILEWALK_RESULTS_URL) ||
        !plugin_walker_services.remove_api_handlers(agent, filewalk_api_table))
        return 0;
    plugin_walker_services.set_features(agent, kFeatureBit, 0);
    plugin_walker_services.set_feature_name(agent, kFeatureName, 0);
    state->agent = nullptr;
    return 1;
}

void destroy(void* context)
{
    free_state(static_cast<plugin_walker_s*>(context));
}

int settings_form(void* context, html_buffer_s* page, int advanced)
{
    auto* state = static_cast<plugin_walker_s*>(context);
    html_append_textbox(page, "Filewalk Log Path", "Filewalk-Path", state->results_path, 60);
    if (advanced)
        html_append_uint_textbox(page, "Filewalk Threads", "Filewalk-Threads", state->threads, 4);
    return 1;
}

// Nothing is added to the about page.
int about_details(void*, html_buffer_s*)
{
    return 1;
}

char* plugin_get_all_caps()
{
    std::string text;
    // The table ends at the entry with a null name. With entries "a" and "b", the text is
    // "/api/a,/api/b".
    for (const qapi_spec_t* spec = filewalk_api_table; spec->qs_name; ++spec) {
        if (!text.empty()) text += ',';
        text += "/api/";
        text += spec->qs_name;
    }
    char* copy = PSTRDUP(nullptr, text.c_str());
    if (!copy) msgs_log_no_memory("plugin_get_all_caps");
    return copy;
}

char* plugin_get_default_role_caps()
{
    // A role name, then, after the double colon, the comma-separated API paths it is granted.
    return PSTRDUP(nullptr,
                   "Management User::/api/filewalk-directory-list,/api/filewalk-file-info,"
                   "/api/filewalk-flush-results,/api/filewalk-get-results,/api/filewalk-start,"
                   "/api/filewalk-status,/api/filewalk-stop,/api/mount-list-info");
}

}  // namespace

AGENT_PLUGIN_EXPORT void plugin_main2(const agent_services2_t* offered, agent_plugin_ops_t* ops)
{
    // The services table is copied, so it stays valid after this call; every op reads this copy.
    plugin_walker_services = *offered;
    ops->get_version = get_version;
    ops->get_release = get_release;
    ops->create = create;
    ops->add_options = add_options;
    ops->start = start;
    ops->stop = stop;
    ops->remove_options = remove_options;
    ops->destroy = destroy;
    ops->settings_form = settings_form;
    ops->about_details = about_details;
    ops->get_all_capabilities = plugin_get_all_caps;
    ops->get_default_role_grants = plugin_get_default_role_caps;
}
