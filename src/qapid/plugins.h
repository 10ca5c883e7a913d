// Plugin loading: the agent binds every "plugin_<name>.so" of its program
// directory, merges the grants and capabilities a plugin declares, and
// calls its entries at their places in the agent's creation.  The plugin
// instances live in agent->plugins (load order); destroying that array
// unloads them, which the agent does only after its servers are gone.
#pragma once

#include "agent.h"
#include "agent_plugin.h"

// The pattern of plugin file names; the first subexpression is the base name.
#define PLUGINS_FILE_PATTERN "^(plugin_[a-zA-Z0-9_]+)\\.so$"

typedef struct agent_plugin_inst_s {
    int interface_version;       // AGENT_PLUGIN_INTERFACE_1 or _2
    char* name;                  // base name, e.g. "plugin_fabric"
    void* module;                // dlopen handle
    void* context;               // returned by the plugin's create
    agent_plugin_ops_t entries;  // generation 1 leaves the last two null
} agent_plugin_inst_t;

// Creates agent->plugins and loads the plugins of the current directory, in
// the order the directory lists them.  Nonzero on success; a plugin that
// cannot be loaded is skipped.  Zero only when the directory cannot be
// listed or memory ran out, which fails the agent's creation.
int load_plugins(agent_t* agent);
// Each plugin's add_options with the agent's option set, in load order;
// nonzero on success, zero at the first plugin that fails.
int plugins_add_options(agent_t* agent);
// Each plugin's start, in load order; nonzero on success, zero at the
// first plugin that fails.
int plugins_start(agent_t* agent);

// The element destructor of agent->plugins: the plugin's destroy, then the
// library is closed and the instance freed.
void plugins_unload(void* instance);

// The service tables handed to the entry points; they live for the whole
// process, though a plugin may rely on them only during its entry call.
const agent_services2_t* plugins_services2(void);
const agent_services1_t* plugins_services1(void);
