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
    int interface_version;      // AGENT_PLUGIN_INTERFACE_1 or _2
    char* name;                 // base name, e.g. "plugin_fabric"
    void* module;               // dlopen handle
    void* context;              // returned by the plugin's create
    agent_plugin_ops_t entries;  // generation 1 leaves the last two null
} agent_plugin_inst_t;

// Creates agent->plugins and loads the plugins of the current directory.
// Nonzero on success; a plugin that cannot be loaded is skipped.
int load_plugins(agent_t* agent);
// Each plugin's add_options with the agent's option set; nonzero on success.
int plugins_add_options(agent_t* agent);
// Each plugin's start; nonzero on success.
int plugins_start(agent_t* agent);
