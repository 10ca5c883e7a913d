// The file-walk plugin's state and what its files share: the agent's
// services, the API table and the results download handler.
#pragma once

#include <cstdint>

#include "agent_plugin.h"
#include "filewalk.h"

struct ox_elem_s;
struct httpd_request_s;
struct qapi_spec_s;

typedef struct plugin_walker_s {
    struct agent_s* agent;  // null while stopped
    filewalk_mgr* manager;
    char* results_path;  // "Filewalk-Path"
    uint32_t threads;    // "Filewalk-Threads"
} plugin_walker_s;

// The agent's services, copied at binding.
extern agent_services2_t plugin_walker_services;

// filewalk_api.cpp: the nine APIs, in registration order.
extern const struct qapi_spec_s filewalk_api_table[];
// The reason text of an error number (19001 to 19003 of this plugin, else
// the API layer's text for errno).
const char* filewalk_reason(int error_number);

// filewalk_download.cpp: GET "/filewalk/results?<ID>".
void filewalk_results_handler(struct httpd_request_s* request, void* context);
#define FILEWALK_RESULTS_URL "/filewalk/results"
