// The agent's own APIs, registered with its API server by agent_create.
#pragma once

#include "api/qapid.h"

// Ends with a record whose API name is null.
extern const qapi_spec_t agent_api_table[];
