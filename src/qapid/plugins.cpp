// Finding, binding and unloading plugins, and the calls into them during
// the agent's creation.  A plugin that cannot be bound, declares unusable
// grants or fails to create its context is skipped: the agent runs without
// it.  Only failures of the agent itself (the directory cannot be listed,
// memory runs out while collecting names or appending) fail the loading.
#include "plugins.h"

#include <dirent.h>
#include <dlfcn.h>
#include <regex.h>

#include <memory>

#include "base/array.h"
#include "base/pool.h"
#include "base/str.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"

namespace {

// ---- Small owners --------------------------------------------------------------------

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using Directory = std::unique_ptr<DIR, DirCloser>;

struct ArrayDeleter {
    void operator()(array_t* array) const { array_delete(array); }
};
using Array = std::unique_ptr<array_t, ArrayDeleter>;

struct TextDeleter {
    void operator()(char* text) const { pool_default_free(text); }
};
using Text = std::unique_ptr<char, TextDeleter>;

// An instance not (yet) in agent->plugins: dropping it closes the library
// without calling the plugin's destroy, since no context was kept.
struct DiscardInstance {
    void operator()(agent_plugin_inst_t* instance) const
    {
        if (instance->module) ::dlclose(instance->module);
        pool_default_free(instance->name);
        pool_default_free(instance);
    }
};
using Instance = std::unique_ptr<agent_plugin_inst_t, DiscardInstance>;

// The compiled file-name pattern.
class FilePattern {
public:
    FilePattern()
    {
        // The pattern is a constant: failing to compile it is a program fault.
        const int compiled = ::regcomp(&regex_, PLUGINS_FILE_PATTERN, REG_EXTENDED);
        AC_ASSERT(compiled == 0);
    }
    ~FilePattern() { ::regfree(&regex_); }
    FilePattern(const FilePattern&) = delete;
    FilePattern& operator=(const FilePattern&) = delete;

    // The base name (the first subexpression) when name matches, else
    // an empty match (rm_so == -1).
    regmatch_t base_name(const char* name) const
    {
        regmatch_t match[2] = {};
        if (::regexec(&regex_, name, 2, match, 0) != 0) match[1].rm_so = -1;
        return match[1];
    }

private:
    regex_t regex_{};
};

const char* loader_error()
{
    const char* error = ::dlerror();
    return error ? error : "unknown error";
}

// ---- Finding plugins ----------------------------------------------------------------

// The base names of the plugin files in the current directory, in the
// order the directory lists them.  Null when the directory cannot be
// listed or memory ran out (both logged).
Array plugin_names()
{
    Directory dir(::opendir("."));
    if (!dir) {
        msgs_log_errno(TVX_LOG_ERR, "Failed to open plugin directory");
        return nullptr;
    }
    Array names(array_new(pool_default_free));
    if (!names) {
        msgs_log_no_memory("plugin name");
        return nullptr;
    }
    const FilePattern pattern;
    while (const dirent* entry = ::readdir(dir.get())) {
        const regmatch_t base = pattern.base_name(entry->d_name);
        if (base.rm_so < 0) continue;
        char* name = PSTRNDUP(nullptr, entry->d_name + base.rm_so,
                              static_cast<size_t>(base.rm_eo - base.rm_so));
        if (!name || array_append(names.get(), name) != 0) {
            pool_default_free(name);
            msgs_log_no_memory("plugin name");
            return nullptr;
        }
    }
    return names;
}

// ---- Loading one plugin ---------------------------------------------------------------

// Looks up the entry point and lets the plugin fill its table.  False when
// the library has neither entry point.
bool bind_plugin(agent_plugin_inst_t* instance)
{
    agent_plugin_ops_t ops{};
    if (auto main2 = reinterpret_cast<agent_plugin_main2_fn>(
            ::dlsym(instance->module, AGENT_PLUGIN_MAIN2))) {
        instance->interface_version = AGENT_PLUGIN_INTERFACE_2;
        main2(plugins_services2(), &ops);
    } else if (auto main1 = reinterpret_cast<agent_plugin_main_fn>(
                   ::dlsym(instance->module, AGENT_PLUGIN_MAIN))) {
        instance->interface_version = AGENT_PLUGIN_INTERFACE_1;
        main1(plugins_services1(), &ops);
        // The older table ends before the capability and grant entries.
        ops.get_all_capabilities = nullptr;
        ops.get_default_role_grants = nullptr;
    } else {
        msgs_log(TVX_LOG_ERR, "Failed to get plugin entry point\n");
        msgs_log(TVX_LOG_ERR, "%s exports neither %s nor %s\n", instance->name, AGENT_PLUGIN_MAIN2,
                 AGENT_PLUGIN_MAIN);
        return false;
    }
    instance->entries = ops;
    return true;
}

// Merges the plugin's default grants into the default roles (which drops
// the authorization cache).  False when it has none or they do not parse.
bool merge_grants(agent_t* agent, agent_plugin_inst_t* instance)
{
    const Text grants(instance->entries.get_default_role_grants
                          ? instance->entries.get_default_role_grants()
                          : nullptr);
    if (grants && acl_merge_default_grants(agent->acl, grants.get())) return true;
    msgs_log(TVX_LOG_WARNING, "Plugin %s skipped: its default role grants are %s\n", instance->name,
             grants ? "not a valid role table" : "missing");
    return false;
}

// Appends the plugin's capabilities to the agent's list, keeping it free
// of duplicates.  False when it has none or memory ran out.
bool add_capabilities(agent_t* agent, agent_plugin_inst_t* instance)
{
    const Text text(instance->entries.get_all_capabilities
                        ? instance->entries.get_all_capabilities()
                        : nullptr);
    if (!text) {
        msgs_log(TVX_LOG_WARNING, "Plugin %s skipped: it lists no capabilities\n", instance->name);
        return false;
    }
    const Array pieces(str_split(text.get(), ",", 0));
    if (!pieces) {
        msgs_log_no_memory("a_all_caps");
        return false;
    }
    // The capability list is guarded like the role tables.
    const AgentAclLock lock(agent);
    bool ok = true;
    for (int i = 0; ok && i < array_size(pieces.get()); ++i) {
        const char* piece = static_cast<const char*>(array_get(pieces.get(), i));
        if (!piece || !*piece) continue;  // "a,,b" names no empty capability
        char* capability = PSTRDUP(nullptr, piece);
        if (!capability || array_append(agent->all_capabilities, capability) != 0) {
            pool_default_free(capability);
            msgs_log_no_memory("a_all_caps");
            ok = false;
        }
    }
    array_uniq(agent->all_capabilities, array_string_keyof);
    return ok;
}

// Opens, binds and creates one plugin.  Null when it is skipped (the
// reason is logged).
Instance load_plugin(agent_t* agent, const char* base_name)
{
    Instance instance(
        static_cast<agent_plugin_inst_t*>(PZALLOC(nullptr, sizeof(agent_plugin_inst_t))));
    if (!instance) {
        msgs_log_no_memory("agent_plugin_inst_t");
        return nullptr;
    }
    instance->name = PSTRDUP(nullptr, base_name);
    if (!instance->name) {
        msgs_log_no_memory("libname");
        return nullptr;
    }
    // "./" keeps the loader from searching its own paths for the file.
    const Text path(str_sprintf("./%s.so", base_name));
    if (!path) {
        msgs_log_no_memory("libname");
        return nullptr;
    }
    instance->module = ::dlopen(path.get(), RTLD_NOW | RTLD_LOCAL);
    if (!instance->module) {
        msgs_log(TVX_LOG_ERR, "Failed to load %s library\n", base_name);
        msgs_log(TVX_LOG_ERR, "%s\n", loader_error());
        return nullptr;
    }
    if (!bind_plugin(instance.get())) return nullptr;
    if (instance->interface_version == AGENT_PLUGIN_INTERFACE_2 &&
        (!merge_grants(agent, instance.get()) || !add_capabilities(agent, instance.get())))
        return nullptr;
    instance->context = instance->entries.create ? instance->entries.create() : nullptr;
    if (!instance->context) {
        msgs_log(TVX_LOG_WARNING, "Plugin %s skipped: it could not create its context\n",
                 base_name);
        return nullptr;
    }
    return instance;
}

}  // namespace

int load_plugins(agent_t* agent)
{
    AC_ASSERT(agent != nullptr);
    agent->plugins = array_new(plugins_unload);
    if (!agent->plugins) {
        msgs_log_no_memory("plugin array");
        return 0;
    }
    const Array names = plugin_names();
    if (!names) return 0;
    for (int i = 0; i < array_size(names.get()); ++i) {
        const char* name = static_cast<const char*>(array_get(names.get(), i));
        Instance instance = load_plugin(agent, name);
        if (!instance) continue;
        msgs_log(TVX_LOG_DEBUG, "Loaded %s\n", name);
        if (array_append(agent->plugins, instance.get()) != 0) {
            msgs_log(TVX_LOG_ERR, "Failed to load plugin\n");
            plugins_unload(instance.release());
            return 0;
        }
        instance.release();
    }
    return 1;
}

int plugins_add_options(agent_t* agent)
{
    AC_ASSERT(agent != nullptr);
    for (int i = 0; i < array_size(agent->plugins); ++i) {
        auto* plugin = static_cast<agent_plugin_inst_t*>(array_get(agent->plugins, i));
        if (!plugin->entries.add_options) continue;  // nothing to register
        if (!plugin->entries.add_options(plugin->context, agent->options)) {
            msgs_log(TVX_LOG_ERR, "Plugin %s failed to add its options\n", plugin->name);
            return 0;
        }
    }
    return 1;
}

int plugins_start(agent_t* agent)
{
    AC_ASSERT(agent != nullptr);
    for (int i = 0; i < array_size(agent->plugins); ++i) {
        auto* plugin = static_cast<agent_plugin_inst_t*>(array_get(agent->plugins, i));
        if (!plugin->entries.start) continue;  // nothing to start
        if (!plugin->entries.start(plugin->context, agent)) {
            msgs_log(TVX_LOG_ERR, "Plugin %s failed to start\n", plugin->name);
            return 0;
        }
    }
    return 1;
}

void plugins_unload(void* item)
{
    auto* instance = static_cast<agent_plugin_inst_t*>(item);
    if (!instance) return;
    if (instance->entries.destroy) instance->entries.destroy(instance->context);
    if (instance->module && ::dlclose(instance->module) != 0) {
        msgs_log(TVX_LOG_ERR, "Failed to unload plugin\n");
        msgs_log(TVX_LOG_ERR, "%s: %s\n", instance->name, loader_error());
    }
    pool_default_free(instance->name);
    pool_default_free(instance);
}
