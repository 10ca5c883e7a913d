// The user map of a walk: the owners met so far, keyed by SID text
// ("S-1-22-1-<uid>"), each numbered in order of first appearance (from 1)
// and named "HOST\account", or by its own SID text when the uid has no
// account.  A hash table of USERMAP_BUCKETS buckets whose iteration order
// is the order of the walk's owner lists.
//
// Shared by every thread of one walk: lookup-or-add is serialised on the
// map's recursive lock, and an entry is published only once complete, so
// readers need no lock.  Entries live until the map is deleted; the SID
// texts and names it returns stay valid that long.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "base/hash.h"

#define USERMAP_BUCKETS 101
// Name of an owner that is not in the map.
#define USERMAP_FAILED_NAME "[failed]"
// Room for the longest SID text of a uid, terminator included.
#define USERMAP_SID_SIZE 24

typedef struct usermap_ent_s {
    char* ue_key;  // SID text; first, where the hash table's comparisons read it
    hash_link_t ue_link;
    uint32_t ue_number;  // unique within the map, from 1
    char* ue_username;   // "HOST\account", or the SID text
} usermap_ent_t;

typedef struct usermap_s usermap_s;

typedef struct usermap_iter_s {
    hash_iter_t ui_hash;
} usermap_iter_t;

// Null when memory ran out.
usermap_s* usermap_new(void);
void usermap_delete(usermap_s* map);

// "S-1-22-1-<uid>" into buffer (USERMAP_SID_SIZE bytes).
void usermap_sid_text(uid_t uid, char buffer[USERMAP_SID_SIZE]);

// The map's SID text for the owner uid, adding it (numbered, named) when
// new; "" when it could not be added ("Failed to add entry to usermap
// hashtable\n"), null when memory ran out.  An account name that cannot be
// found is logged ("Failed to LookupAccountSid(%s) %u\n", level 4) and the
// SID text stays the name.  Look-ups run as the agent, also on a thread
// that impersonates.
const char* usermap_lookup_or_add(usermap_s* map, uid_t uid);

// The entry's number, 0 when sid is not in the map.
uint32_t usermap_number(usermap_s* map, const char* sid);
// The entry's name, USERMAP_FAILED_NAME when sid is not in the map.
const char* usermap_name(usermap_s* map, const char* sid);
// The entry of sid, or null.
const usermap_ent_t* usermap_entry(usermap_s* map, const char* sid);

// The SID texts in the map's order; null at the end.
const char* usermap_first(usermap_s* map, usermap_iter_t* iter);
const char* usermap_next(usermap_s* map, usermap_iter_t* iter);
