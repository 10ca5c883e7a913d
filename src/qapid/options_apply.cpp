/*
 * Applies a person's option change in three steps under the state lock: it validates the table,
 * sets every entry with flag 1, then exports and saves, mapping each stage's failure to its own
 * outcome.
 */
#include "options_apply.h"

#include "api/opt.h"
#include "persist.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"

agent_options_outcome agent_apply_options(agent_t* agent, stab_t* table, array_t* messages)
{
    AgentStateLock lock(agent);
    if (!opt_validate_options(agent->options, table, messages)) return AGENT_OPTIONS_INVALID;
    if (!opt_set_options(agent->options, table, 1, messages)) return AGENT_OPTIONS_CHANGE_FAILED;
    switch (agent_save_options(agent)) {
        case PERSIST_EXPORT_FAILED:
            return AGENT_OPTIONS_EXPORT_FAILED;
        case PERSIST_SAVE_FAILED:
            // The change is in effect but would not survive a restart.
            msgs_log(TVX_LOG_ERR, "Failed to save the changed options\n");
            return AGENT_OPTIONS_SAVE_FAILED;
        default:
            return AGENT_OPTIONS_APPLIED;
    }
}
