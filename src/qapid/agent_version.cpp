/*
 * Defines the version numbers and release string the header declares.
 */
#include "agent_version.h"

const uint16_t agent_version[4] = {TVX_VERSION_MAJOR, TVX_VERSION_MINOR, TVX_VERSION_BUILD,
                                   TVX_VERSION_REVISION};
const char agent_release[] = "2.7";
