// Roles, role tables, the user map and the access-control state built on
// them.  A capability is a string ("/api/" followed by the API name for an
// API); a role grants capabilities and inherits other roles.  Two role
// tables exist side by side: the built-in default roles (extended by plugin
// grants, never stored) and the roles an administrator defines (stored).
// The user map assigns a role to each user name.  Administrators may switch
// off single default parents (per role), single default capabilities, or all
// defaults at once; from all of this one flat lookup table of permitted
// "role,capability" pairs is derived for the capability check.
//
// A role table is a string table (case-insensitive keys) from role name to
// role; the table owns its roles.  The parent and grant lists inside a role,
// and the switched-off lists, compare entries exactly.
//
// Results of the table functions: 0 success, 3 out of memory (logged).
// Strings returned are untracked heap blocks (free with pool_default_free);
// tables are freed with stab_delete.
#pragma once

#include "agentcore.h"
#include "base/pool.h"
#include "runtime/zthread.h"

struct array_s;
typedef struct array_s array_t;
struct stab_s;
typedef struct stab_s stab_t;

// Names of the built-in roles.
#define ROLE_MONITORING_USER "Monitoring User"
#define ROLE_MANAGEMENT_USER "Management User"
#define ROLE_UNAUTHENTICATED_USER "Unauthenticated User"
#define ROLE_AUTHENTICATED_USER "Authenticated User"
// Not a table entry: the capability check grants it everything.
#define ROLE_SUPER_USER "Super User"

// Result codes of the administrative operations (0 on success).
enum {
    ROLE_ERR_NO_MEMORY = 13114,  // "Not enough memory"
    ROLE_ERR_INVALID_CHARACTER = 19006,
    ROLE_ERR_ROLE_NOT_FOUND = 19007,  // "Role not found"
    ROLE_ERR_ROLE_EXISTS = 19008,     // "Role already exists"
    ROLE_ERR_CONFLICT = 19009,        // "Conflicting arguments"
    ROLE_ERR_INVALID_CAPABILITY = 19011,
};

// Results of the capability check.
enum {
    ROLE_ACCESS_GRANTED = 0,
    ROLE_ACCESS_DENIED = 13003,
};

typedef struct agent_role_s {
    char* ar_name;           // owned
    array_t* ar_parents;     // inherited role names, owned strings, order kept
    array_t* ar_grant_caps;  // granted capabilities, owned strings, order kept
} agent_role_t;

// ---- Roles -------------------------------------------------------------------

// New role with empty lists; null when memory ran out.
AC_API agent_role_t* role_new(const char* name);
AC_API void role_delete(agent_role_t* role);

// Append a copy unless an equal string is already present.
AC_API int role_add_parent(agent_role_t* role, const char* parent);
AC_API int role_add_grant_caps(agent_role_t* role, const char* capability);
// The same for "/api/" + api_name.
AC_API int role_add_grant_api_cap(agent_role_t* role, const char* api_name);
// Remove the first equal entry; an absent entry is no error (0).
AC_API int role_remove_parent(agent_role_t* role, const char* parent);
AC_API int role_remove_grant_caps(agent_role_t* role, const char* capability);

// ---- Role tables -------------------------------------------------------------

// New empty role table; null when memory ran out.
AC_API stab_t* role_table_new(void);
// The role of that name (ignoring case), or null.
AC_API agent_role_t* role_table_get(stab_t* table, const char* name);
// The role of that name, created empty when absent; null when memory ran out.
AC_API agent_role_t* role_table_ensure(stab_t* table, const char* name);
// Removes (and destroys) the role; 0, or 2 when absent.
AC_API int role_table_remove(stab_t* table, const char* name);
// Ensures each role of source in destination and adds its parents and grants.
AC_API int role_table_merge(stab_t* destination, stab_t* source);

// The built-in roles and the default user map ("guest" -> "Monitoring User",
// "admin" -> "Management User").  Null when memory ran out.
AC_API stab_t* acl_create_default_roles(void);
AC_API stab_t* acl_create_default_user_map(void);

// ---- Stored text forms ---------------------------------------------------------

// "name:parent,parent:cap,cap;name2::..." in table iteration order; an empty
// table gives "".  Null when memory ran out.
AC_API char* role_table_to_string(stab_t* table);
// Null (with the warning "Malformed role table") when the text is not a
// valid role table, or when memory ran out.
AC_API stab_t* role_string_to_table(const char* text);
// "user:role,user2:role2"; an empty map gives "".
AC_API char* role_usermap_to_string(stab_t* user_map);
// Null (with the warning "Malformed usermap") when the text is not a valid
// user map, or when memory ran out.
AC_API stab_t* role_string_to_usermap(const char* text);

// Single-name checks: 1 when the text is a valid role name, user name or
// capability, else 0.
AC_API int role_valid_role_name(const char* name);
AC_API int role_valid_user_name(const char* name);
AC_API int role_valid_capability(const char* capability);

// ---- Lookup table --------------------------------------------------------------

// Flat table "role,capability" -> true of every permitted pair.  Either role
// table and either list may be null (empty).  Null when memory ran out.
AC_API stab_t* role_make_lookup_table(int no_default_acls, stab_t* defined_roles,
                                      stab_t* default_roles, array_t* non_default_caps,
                                      array_t* non_default_roles);

// ---- Access-control state --------------------------------------------------------

// The agent's authorization state.  Readers and writers hold the authz lock
// and then the state lock (acl_lock); the lookup table is built and read
// under the authz lock alone.  Fields may be read under acl_lock.
typedef struct acl_s {
    zthread_rmutex_s* acl_authz_lock;
    zthread_rmutex_s* acl_state_lock;
    int acl_owns_locks;              // the locks were created by acl_new
    stab_t* acl_user_map;            // user name -> role name
    stab_t* acl_default_roles;       // built-in roles plus plugin grants
    stab_t* acl_defined_roles;       // administrator-defined roles
    array_t* acl_non_default_caps;   // switched-off default capabilities
    array_t* acl_non_default_roles;  // roles whose default parents are off
    int acl_no_default_acls;         // all defaults switched off
    stab_t* acl_lookup;              // derived lookup table, or null
    char* acl_store_key;             // store key (HKEY_LOCAL_MACHINE) or null
} acl_t;

// New state with the built-in roles, the default user map and nothing
// switched off.  The locks are the caller's (the agent's authz_lock and
// state_lock, which guard more than this state); null locks make the state
// create and own its own.  store_key is the key path the ACL is loaded from
// and saved to ("Software\\Tarvex\\Agent\\Acl" for the agent); null means
// it is never stored.  Null when memory ran out.
AC_API acl_t* acl_new(zthread_rmutex_s* authz_lock, zthread_rmutex_s* state_lock,
                      const char* store_key);
AC_API void acl_delete(acl_t* acl);

// Takes the authz lock, then the state lock; acl_unlock releases both.
AC_API void acl_lock(acl_t* acl);
AC_API void acl_unlock(acl_t* acl);

// Drops the lookup table (under the authz lock); the next check rebuilds it.
AC_API void acl_invalidate(acl_t* acl);

// Whether role holds capability: ROLE_ACCESS_GRANTED, ROLE_ACCESS_DENIED or
// 13114 when the lookup table could not be built.  "Super User" holds all.
AC_API int acl_check_role_capability(acl_t* acl, const char* role, const char* capability);

// New copy of the role mapped to user ("Authenticated User" when there is
// no entry or an empty one); null when memory ran out.
AC_API char* acl_user_role(acl_t* acl, const char* user);

// Store: reads the four texts ("NonDefaultCaps", "NonDefaultRoles",
// "UserMap", "Roles") of the key; each may come back null.  Returns 1 on
// success (a missing key or value reads as null), 0 when the stored values
// could not be read, in which case nothing is handed out.  Texts are freed
// with pool_default_free.
AC_API int acl_store_load(const char* key_path, char** non_default_caps, char** non_default_roles,
                          char** user_map, char** roles);
// Writes the four texts, in that order, into the key (created and secured
// for administrators, everyone may read).  1 on success, 0 on failure.
AC_API int acl_store_save(const char* key_path, const char* non_default_caps,
                          const char* non_default_roles, const char* user_map, const char* roles);

// Loads the ACL from the state's store key and replaces the tables, lists
// and flag; a stored table or user map that is malformed gives the empty
// table or the default user map.  1 on success, 0 when the store could not
// be read or memory ran out (the state is then unchanged).
AC_API int acl_load(acl_t* acl);
// Drops the lookup table and writes the ACL to the store key (nothing when
// the state has none).  1 on success, 0 on failure.
AC_API int acl_save(acl_t* acl);

// Merges a plugin's default grants (role-table text) into the default roles
// and drops the lookup table.  1 on success, 0 when the text does not parse
// or memory ran out.
AC_API int acl_merge_default_grants(acl_t* acl, const char* grants);

// Grant (grant != 0) or revoke "/api/" + api_name for a built-in user:
// "admin" selects "Management User", "guest" "Monitoring User", any other
// user is ignored.  The capability is also appended to all_capabilities
// (when given), which is kept free of duplicates.  1 on success, 0 when
// memory ran out.
AC_API int acl_set_api_capability(acl_t* acl, array_t* all_capabilities, const char* user,
                                  const char* api_name, int grant);

// Administrative operations.  Each returns 0 on success and saves the ACL,
// or one of the ROLE_ERR_* codes with *reason (when given) set to a static
// text; on a failed check nothing is changed.  Lists (arrays of strings) may
// be null when not given.
AC_API int acl_create_role(acl_t* acl, const char* name, const char** reason);
AC_API int acl_destroy_role(acl_t* acl, const char* name, const char** reason);
AC_API int acl_modify_role(acl_t* acl, const char* name, array_t* add_inherit_roles,
                           array_t* remove_inherit_roles, array_t* add_capabilities,
                           array_t* remove_capabilities, const char** reason);
AC_API int acl_map_user(acl_t* acl, const char* user_name, const char* role_name,
                        const char** reason);
AC_API int acl_set_defaults_enabled(acl_t* acl, int no_default_acls, array_t* enable_roles,
                                    array_t* disable_roles, array_t* enable_capabilities,
                                    array_t* disable_capabilities, const char** reason);
