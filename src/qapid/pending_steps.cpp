/*
 * Thin wrappers over each module's start and stop calls that report success as bool;
 * pending_agent_create stores the new agent and succeeds when it is non-null.
 */
#include "pending_steps.h"

#include "agent.h"
#include "api/ox_client.h"
#include "plx.h"

bool pending_api_client_startup(char* error, size_t size)
{
    return ox_startup_without_tvxadmin(error, size) != 0;
}

void pending_api_client_shutdown()
{
    ox_shutdown();
}

bool pending_agent_create(agent_s** agent)
{
    *agent = agent_create();
    return *agent != nullptr;
}

void pending_agent_destroy(agent_s* agent)
{
    agent_destroy(agent);
}

bool pending_register_thread_start(agent_s* agent)
{
    return plx_register_start(agent);
}

void pending_register_thread_stop()
{
    plx_register_stop();
}
