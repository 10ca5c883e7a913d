// The agent's settings in the store (HKEY_LOCAL_MACHINE): options in the
// Config key (one value per option), the HTTPS certificate in the Cert key
// (administrators only) and the access-control tables in the Acl key, plus
// the one-time move of all three from the legacy root.
#pragma once

#include <cstdint>

#include "agent.h"

struct stab_s;
typedef struct stab_s stab_t;

// Reads every value of the key into table: text values as text, numbers
// as decimal text; other types are skipped.  A missing key is logged and
// reads nothing.  Nonzero on success.
int persist_config_load(const char* key_path, stab_t* table);
// Writes the table into key_path (created and secured so everyone may
// read).  An existing value keeps its type; a new one is a number when the
// text is a plain decimal number, else text.  Nonzero on success.
int persist_config_save(const char* key_path, stab_t* table);

// The stored certificate (untracked heap string) or null.
char* persist_cert_load(const char* key_path);
// Stores the certificate in key_path (administrators only).  Nonzero on
// success.
int persist_cert_save(const char* key_path, const char* certificate);

// Moves Config, Cert and Acl from the legacy root to their places and
// deletes the legacy root.  Nonzero when no legacy root is left.
int persist_legacy_move(void);

// Reads, validates, applies (not interactively) and stores back the
// agent's options.  Nonzero on success.
int agent_load_options(agent_t* agent);

// Results of agent_save_options.
enum {
    PERSIST_SAVED = 1,
    PERSIST_EXPORT_FAILED = 0,  // logged as "Failed to export options"
    PERSIST_SAVE_FAILED = -1,   // the store could not be written
};
// Exports every option (defaults included) and writes them all to the
// Config key, so the store holds every option that has a value.  The
// caller holds state_lock once the agent runs.
int agent_save_options(agent_t* agent);

// The HTTP port of the stored options; 4092 when absent, 0 or invalid.
uint16_t read_http_port(void);
