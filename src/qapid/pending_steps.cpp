#include "pending_steps.h"

bool pending_api_client_startup(char* error, size_t size)
{
    if (error && size) error[0] = '\0';
    return true;
}

void pending_api_client_shutdown() {}

bool pending_agent_create(agent_s** agent)
{
    *agent = nullptr;
    return true;
}

void pending_agent_destroy(agent_s*) {}

bool pending_register_thread_start(agent_s*)
{
    return true;
}

void pending_register_thread_stop() {}
