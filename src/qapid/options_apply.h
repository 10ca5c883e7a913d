// A change of the agent's options asked for by a person (the API's
// "admin-set-options", the settings page): validate the whole table, apply
// every entry interactively, then export all options and save them.
#pragma once

#include "agent.h"

struct array_s;
typedef struct array_s array_t;
struct stab_s;
typedef struct stab_s stab_t;

// Outcomes of agent_apply_options.
enum agent_options_outcome {
    AGENT_OPTIONS_APPLIED = 0,
    AGENT_OPTIONS_INVALID = 1,        // something was dropped: nothing changed
    AGENT_OPTIONS_CHANGE_FAILED = 2,  // an update failed; the others are in effect, unsaved
    AGENT_OPTIONS_EXPORT_FAILED = 3,  // in effect, not saved (logged)
    AGENT_OPTIONS_SAVE_FAILED = 4,    // in effect, but the store could not be written (logged)
};

// Applies table (name -> text) under state_lock.  messages receives the
// validation messages, or the change messages of the updates.
agent_options_outcome agent_apply_options(agent_t* agent, stab_t* table, array_t* messages);
