// Registration with the management server: a thread of its own announces
// the agent (its HTTP port) to the server once at start and then every
// hour.  The server is "PLX-Name" at "PLX-Port"; a bare label (no dot, no
// colon) is first looked up as a DNS service record in the agent's domain
// and its parents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "agent.h"

// Starts the thread; false when it exists already or could not be made
// (logged).
bool plx_register_start(agent_t* agent);
// Stops and joins the thread, also during a notify or a DNS search in
// progress (each ends within one wait slice).
void plx_register_stop(void);

// ---- The pieces of one cycle (exposed for tests) ---------------------------

struct plx_server_t {
    std::string host;
    uint16_t port = 0;
    uint16_t weight = 0;
    uint16_t priority = 0;
};

// The server for this cycle from the configured name and port and the
// host's fully qualified name; false when there is none this cycle.
// stop (may be null) ends a DNS search between queries.
bool plx_resolve(const std::string& name, uint16_t port, const std::string& fqdn,
                 plx_server_t* server, const int* stop);
// The notify request's target: "http://[host]:port/plx/host/notify?port=N".
std::string plx_notify_url(const plx_server_t& server, uint16_t http_port);
