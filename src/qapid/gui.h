// The web administration pages: welcome, About, the settings and
// certificate forms with their submits, the signing request, the
// diagnostic dump, two redirects and the link maze.  The GET pages need no
// credentials; the submits need an administrator's.
#pragma once

#include "agent.h"

// Registers every page with the agent's HTTP server.  Nonzero on success;
// stops at the first failure.
int gui_register_pages(agent_t* agent);
