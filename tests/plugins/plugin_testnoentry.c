/* A library named like a plugin that exports neither entry point: the
 * agent skips it.  Written in C, so the plugin interface header stays
 * usable from C. */
#include "agent_plugin.h"

__attribute__((visibility("default"))) int plugin_testnoentry_version(void)
{
    return AGENT_PLUGIN_INTERFACE_2 + AGENT_PLUGIN_ENTRIES_2;
}
