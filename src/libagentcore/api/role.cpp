// Roles and role tables: a role owns its name and its lists of parents and
// grants; a role table is a string table from name to role that destroys
// its roles with it.  Also the built-in roles and the default user map.
#include "api/role.h"

#include <cstring>
#include <span>

#include "api/role_private.h"
#include "base/array.h"
#include "base/pool.h"
#include "base/stab.h"
#include "base/str.h"
#include "runtime/msgs.h"

namespace role_detail {

char* copy(const char* text, const char* label)
{
    // The helpers here log under the caller's label when memory runs out, so their callers only
    // pass the failure on.
    char* out = PSTRDUP(nullptr, text);
    if (!out) msgs_log_no_memory(label);
    return out;
}

void free_string(void* text)
{
    pool_default_free(text);
}

array_t* new_string_array(const char* label)
{
    // The array is given free_string for its items, so entries are blocks copied by this module.
    array_t* list = array_new(free_string);
    if (!list) msgs_log_no_memory(label);
    return list;
}

int find_exact(array_t* list, const char* text)
{
    // A null list counts as empty and null items are skipped. The result is the index of the first
    // exact, case-sensitive match, or -1.
    const int size = list ? array_size(list) : 0;
    for (int i = 0; i < size; ++i) {
        auto* item = static_cast<const char*>(array_get(list, i));
        if (item && std::strcmp(item, text) == 0) return i;
    }
    return -1;
}

bool append_copy(array_t* list, const char* text, const char* label)
{
    char* item = copy(text, label);
    if (!item) return false;
    // On an append failure the copy is freed here, so it does not leak.
    if (array_append(list, item) != 0) {
        pool_default_free(item);
        msgs_log_no_memory(label);
        return false;
    }
    return true;
}

void remove_exact(array_t* list, const char* text)
{
    // Only the first match is removed and freed; text that is not listed is ignored.
    const int index = find_exact(list, text);
    if (index < 0) return;
    void* item = array_get(list, index);
    array_remove(list, item);
    free_string(item);
}

void uniq_exact(array_t* list)
{
    // Keeps the first of each set of equal strings. For ["a", "b", "a"], the slot at 2 finds its
    // match at 0 and is removed. i does not advance, so whatever slides into that slot is checked
    // next. Null items are kept.
    for (int i = 1; i < array_size(list);) {
        auto* item = static_cast<const char*>(array_get(list, i));
        const int first = item ? find_exact(list, item) : i;
        if (first >= 0 && first < i) {
            // array_remove takes the first slot holding the pointer, which
            // is this one: every slot holds its own copy.
            array_remove(list, const_cast<char*>(item));
            free_string(const_cast<char*>(item));
        } else {
            ++i;
        }
    }
}

}  // namespace role_detail

using namespace role_detail;

namespace {

// Turns an API name into its capability, for example "xxx-noop" becomes "/api/xxx-noop".
constexpr const char* kApiPrefix = "/api/";

int add_unique(array_t* list, const char* text, const char* label)
{
    // Returns 0 when the text was added or was already present, and 3 when memory ran out, so
    // duplicates do not grow a list.
    if (find_exact(list, text) >= 0) return 0;
    return append_copy(list, text, label) ? 0 : 3;
}

// Adapts role_delete to the void* form that stab_addp_ref takes, which lets the table destroy each
// role it holds.
void destroy_role_value(void* role)
{
    role_delete(static_cast<agent_role_t*>(role));
}

}  // namespace

// ---- Roles -------------------------------------------------------------------

AC_API agent_role_t* role_new(const char* name)
{
    AC_ASSERT(0 != name);
    auto* role = static_cast<agent_role_t*>(PZALLOC(nullptr, sizeof(agent_role_t)));
    if (!role) {
        msgs_log_no_memory("role");
        return nullptr;
    }
    // The name, parents and grants are made in turn, each only when the one before succeeded, so
    // checking the grants covers all three. role_delete frees whatever part was made, since
    // PZALLOC left the rest null.
    role->ar_name = copy(name, "role name");
    role->ar_parents = role->ar_name ? new_string_array("role parents") : nullptr;
    role->ar_grant_caps = role->ar_parents ? new_string_array("role grants") : nullptr;
    if (!role->ar_grant_caps) {
        role_delete(role);
        return nullptr;
    }
    return role;
}

AC_API void role_delete(agent_role_t* role)
{
    if (!role) return;
    array_delete(role->ar_grant_caps);
    array_delete(role->ar_parents);
    pool_default_free(role->ar_name);
    pool_default_free(role);
}

AC_API int role_add_parent(agent_role_t* role, const char* parent)
{
    AC_ASSERT(0 != role);
    AC_ASSERT(0 != parent);
    // A parent already listed returns 0 and changes nothing. Parents are stored as role names, so
    // one need not be in any table yet.
    return add_unique(role->ar_parents, parent, "role parent");
}

AC_API int role_add_grant_caps(agent_role_t* role, const char* capability)
{
    AC_ASSERT(0 != role);
    AC_ASSERT(0 != capability);
    return add_unique(role->ar_grant_caps, capability, "role grant");
}

AC_API int role_add_grant_api_cap(agent_role_t* role, const char* api_name)
{
    AC_ASSERT(0 != role);
    AC_ASSERT(0 != api_name);
    // The capability is "/api/" plus the name. It is freed after role_add_grant_caps has made its
    // own copy.
    char* capability = str_cat(kApiPrefix, api_name, nullptr);
    if (!capability) {
        msgs_log_no_memory("role api grant");
        return 3;
    }
    const int result = role_add_grant_caps(role, capability);
    pool_default_free(capability);
    return result;
}

AC_API int role_remove_parent(agent_role_t* role, const char* parent)
{
    AC_ASSERT(0 != role);
    AC_ASSERT(0 != parent);
    remove_exact(role->ar_parents, parent);
    // Removing a parent that is not listed is not an error, so the result is 0 in every case.
    return 0;
}

AC_API int role_remove_grant_caps(agent_role_t* role, const char* capability)
{
    AC_ASSERT(0 != role);
    AC_ASSERT(0 != capability);
    remove_exact(role->ar_grant_caps, capability);
    return 0;
}

// ---- Role tables -------------------------------------------------------------

AC_API stab_t* role_table_new(void)
{
    stab_t* table = stab_new(nullptr);
    if (!table) msgs_log_no_memory("role table");
    return table;
}

AC_API agent_role_t* role_table_get(stab_t* table, const char* name)
{
    // A null table or name gives null rather than failing an assertion.
    if (!table || !name) return nullptr;
    return static_cast<agent_role_t*>(stab_getp_def(table, name, nullptr));
}

AC_API agent_role_t* role_table_ensure(stab_t* table, const char* name)
{
    AC_ASSERT(0 != table);
    AC_ASSERT(0 != name);
    // An existing role is returned unchanged, so ensuring the same name twice yields the same
    // role.
    if (agent_role_t* role = role_table_get(table, name)) return role;
    agent_role_t* role = role_new(name);
    if (!role) return nullptr;
    if (stab_addp_ref(table, name, role, destroy_role_value) != 0) {
        // A half-made entry holds no role: take it out again.
        stab_remove(table, name);
        role_delete(role);
        return nullptr;
    }
    return role;
}

AC_API int role_table_remove(stab_t* table, const char* name)
{
    AC_ASSERT(0 != table);
    AC_ASSERT(0 != name);
    return stab_remove(table, name);
}

// Copies each role of source into destination by name, adding parents and grants not already
// there, so a role present in both ends with the union. The first memory failure returns 3 and
// leaves the destination partly merged. A null source merges nothing.
AC_API int role_table_merge(stab_t* destination, stab_t* source)
{
    AC_ASSERT(0 != destination);
    if (!source) return 0;
    stab_iter_t iter;
    for (const char* name = stab_first(source, &iter); name; name = stab_next(source, &iter)) {
        agent_role_t* from = role_table_get(source, name);
        if (!from) continue;
        // The role's own name, not the source key, names the destination entry.
        agent_role_t* to = role_table_ensure(destination, from->ar_name);
        if (!to) return 3;
        for (int i = 0; i < array_size(from->ar_parents); ++i)
            if (role_add_parent(to, static_cast<const char*>(array_get(from->ar_parents, i))))
                return 3;
        for (int i = 0; i < array_size(from->ar_grant_caps); ++i)
            if (role_add_grant_caps(to,
                                    static_cast<const char*>(array_get(from->ar_grant_caps, i))))
                return 3;
    }
    return 0;
}

// ---- Built-in roles and user map -----------------------------------------------

namespace {

// What every monitoring user may call.
constexpr const char* kMonitoringApis[] = {
    "admin-who-am-i",       "admin-get-options",  "interface-list",
    "system-get-info",      "system-get-version", "system-get-api-version",
    "system-get-cpu-usage", "xxx-noop",           "xxx-echo",
};

// What a management user may call beyond the monitoring APIs.
constexpr const char* kManagementApis[] = {
    "admin-list-plugins",
    "admin-get-role-table",
    "admin-get-user-map",
    "admin-get-capabilities",
};

// Ensures the role, adds the optional parent, and grants each API as an /api/ capability. Returns
// false at the first failure.
bool add_default_role(stab_t* table, const char* name, const char* parent,
                      std::span<const char* const> apis = {})
{
    agent_role_t* role = role_table_ensure(table, name);
    if (!role) return false;
    if (parent && role_add_parent(role, parent) != 0) return false;
    for (const char* api : apis)
        if (role_add_grant_api_cap(role, api) != 0) return false;
    return true;
}

}  // namespace

AC_API stab_t* acl_create_default_roles(void)
{
    stab_t* table = role_table_new();
    if (!table) return nullptr;
    // The && chain stops at the first failure. Parents are names, so the monitoring role can name
    // the unauthenticated role before that role is made. The result is a chain: management, then
    // authenticated, then monitoring, then unauthenticated.
    const bool made =
        add_default_role(table, ROLE_MONITORING_USER, ROLE_UNAUTHENTICATED_USER, kMonitoringApis) &&
        add_default_role(table, ROLE_MANAGEMENT_USER, ROLE_AUTHENTICATED_USER, kManagementApis) &&
        add_default_role(table, ROLE_UNAUTHENTICATED_USER, nullptr) &&
        add_default_role(table, ROLE_AUTHENTICATED_USER, ROLE_MONITORING_USER, {});
    if (!made) {
        // The roles already added were given destroy_role_value, so they are deleted along with
        // the table.
        stab_delete(table);
        return nullptr;
    }
    return table;
}

AC_API stab_t* acl_create_default_user_map(void)
{
    stab_t* map = stab_new(nullptr);
    // The values are role names looked up in a role table: guest maps to the monitoring role and
    // admin to the management role.
    if (!map || stab_add(map, "guest", ROLE_MONITORING_USER) != 0 ||
        stab_add(map, "admin", ROLE_MANAGEMENT_USER) != 0) {
        msgs_log_no_memory("user map");
        stab_delete(map);
        return nullptr;
    }
    return map;
}
