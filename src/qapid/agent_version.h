// The agent's version record, shown by the "version" verb beside the core
// library's.
#pragma once

#include <cstdint>

// Major, minor, build, revision.
extern const uint16_t agent_version[4];
// Short release string.
extern const char agent_release[];
