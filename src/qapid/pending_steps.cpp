#include "pending_steps.h"

#include "agent.h"

bool pending_api_client_startup(char* error, size_t size)
{
    if (error && size) error[0] = '\0';
    return true;
}

void pending_api_client_shutdown() {}

bool pending_agent_create(agent_s** agent)
{
    *agent = agent_create();
    return *agent != nullptr;
}

void pending_agent_destroy(agent_s* agent)
{
    agent_destroy(agent);
}

bool pending_register_thread_start(agent_s*)
{
    return true;
}

void pending_register_thread_stop() {}
