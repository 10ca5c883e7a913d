#include "plugins.h"

#include "array.h"
#include "msgs.h"

int load_plugins(agent_t* agent)
{
    agent->plugins = array_new(nullptr);
    if (!agent->plugins) {
        msgs_log_no_memory("plugin array");
        return 0;
    }
    return 1;
}

int plugins_add_options(agent_t*)
{
    return 1;
}

int plugins_start(agent_t*)
{
    return 1;
}
