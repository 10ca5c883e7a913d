// The start-up and shut-down steps of the modules around the agent object:
// the API client layer, the agent object and the management-server
// registration thread, called by agent_lifecycle.cpp at their places.
#pragma once

#include <cstddef>

struct agent_s;

// API client layer start-up; fills `error` with a reason on failure.
bool pending_api_client_startup(char* error, size_t size);
void pending_api_client_shutdown();

// The agent object: options, plugins, servers and listeners.
bool pending_agent_create(agent_s** agent);
void pending_agent_destroy(agent_s* agent);

// The hourly management-server registration thread.
bool pending_register_thread_start(agent_s* agent);
void pending_register_thread_stop();
