// The agent's access-control state: the tables, the switched-off defaults,
// the derived lookup table, their locks, loading and saving, and the
// administrative operations with their checks.
#include <strings.h>

#include <cstring>
#include <initializer_list>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "api/role.h"
#include "api/role_private.h"
#include "base/array.h"
#include "base/pool.h"
#include "base/stab.h"
#include "base/str.h"
#include "runtime/msgs.h"
#include "runtime/tracelog.h"

using namespace role_detail;

namespace {

constexpr const char* kNoMemory = "Not enough memory";
constexpr const char* kSaveFailed = "Cannot save the access control tables";
constexpr const char* kAllDefaultsOff = "*";

// Holds the authz lock, then the state lock, for a scope.
class AclGuard {
public:
    explicit AclGuard(acl_t* acl) : acl_(acl) { acl_lock(acl_); }
    ~AclGuard() { acl_unlock(acl_); }
    AclGuard(const AclGuard&) = delete;
    AclGuard& operator=(const AclGuard&) = delete;

private:
    acl_t* acl_;
};

// Holds the authz lock alone (the lookup table's lock).
class AuthzGuard {
public:
    explicit AuthzGuard(acl_t* acl) : acl_(acl) { zthread_rmutex_lock(acl_->acl_authz_lock); }
    ~AuthzGuard() { zthread_rmutex_unlock(acl_->acl_authz_lock); }
    AuthzGuard(const AuthzGuard&) = delete;
    AuthzGuard& operator=(const AuthzGuard&) = delete;

private:
    acl_t* acl_;
};

// The permission check runs on every request of every worker.  It reads the
// lookup table and the user map under this lock, shared, rather than under
// the authz and state locks, so checks run side by side.  Whatever replaces
// or drops the lookup table, or changes the user map, holds it exclusively
// for that moment (inside the authz and state locks, which still order the
// changes themselves).  One lock serves every ACL state: changes are rare.
std::shared_mutex& read_guard()
{
    static std::shared_mutex guard;
    return guard;
}

// Drops the lookup table; the caller holds the authz lock.
void drop_lookup(acl_t* acl)
{
    stab_t* old = nullptr;
    {
        std::unique_lock write(read_guard());
        old = acl->acl_lookup;
        acl->acl_lookup = nullptr;
    }
    stab_delete(old);
}

// Frees an untracked string at the end of a scope.
struct Text {
    explicit Text(char* text) : text(text) {}
    ~Text() { pool_default_free(text); }
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    char* text;
};

// The tables and lists a load builds before they replace the state's.
struct Loaded {
    ~Loaded()
    {
        stab_delete(user_map);
        stab_delete(defined_roles);
        array_delete(non_default_caps);
        array_delete(non_default_roles);
    }
    stab_t* user_map = nullptr;
    stab_t* defined_roles = nullptr;
    array_t* non_default_caps = nullptr;
    array_t* non_default_roles = nullptr;
    int no_default_acls = 0;
};

int result(const char** reason, int code, const char* text)
{
    if (reason) *reason = text;
    return code;
}

// Item i of an optional list of strings; a missing item reads as "".
const char* item_at(array_t* list, int i)
{
    auto* item = static_cast<const char*>(array_get(list, i));
    return item && item != array_null(list) ? item : "";
}

int size_of(array_t* list)
{
    return list ? array_size(list) : 0;
}

bool role_exists(acl_t* acl, const char* name)
{
    return role_table_get(acl->acl_defined_roles, name) ||
           role_table_get(acl->acl_default_roles, name);
}

// Checks shared by role modification and the default switches: every role
// named must exist; when both role lists are given no name may repeat;
// every capability must be well formed; when both capability lists are
// given no capability may repeat.  0 or the failing code.
bool repeats(array_t* first, array_t* second)
{
    const int n = size_of(first), total = n + size_of(second);
    auto at = [&](int i) { return i < n ? item_at(first, i) : item_at(second, i - n); };
    for (int i = 0; i < total; ++i)
        for (int j = i + 1; j < total; ++j)
            if (std::strcmp(at(i), at(j)) == 0) return true;
    return false;
}

int check_lists(acl_t* acl, array_t* roles_a, array_t* roles_b, array_t* caps_a, array_t* caps_b,
                const char** reason)
{
    for (array_t* list : {roles_a, roles_b})
        for (int i = 0; i < size_of(list); ++i)
            if (!role_exists(acl, item_at(list, i)))
                return result(reason, ROLE_ERR_ROLE_NOT_FOUND, "Role not found");
    if (roles_a && roles_b && repeats(roles_a, roles_b))
        return result(reason, ROLE_ERR_CONFLICT, "Conflicting arguments");
    for (array_t* list : {caps_a, caps_b})
        for (int i = 0; i < size_of(list); ++i)
            if (!role_valid_capability(item_at(list, i)))
                return result(reason, ROLE_ERR_INVALID_CAPABILITY,
                              "Capability contains invalid characters");
    if (caps_a && caps_b && repeats(caps_a, caps_b))
        return result(reason, ROLE_ERR_CONFLICT, "Conflicting arguments");
    return 0;
}

// Ends a successful change: the lookup table goes, the ACL is stored.
int finish(acl_t* acl, const char** reason)
{
    if (!acl_save(acl)) return result(reason, ROLE_ERR_NO_MEMORY, kSaveFailed);
    return result(reason, 0, nullptr);
}

// Ends a change that ran out of memory part-way: what was done stays in
// memory, unsaved, but the lookup table must not outlive it.
int out_of_memory(acl_t* acl, const char** reason)
{
    acl_invalidate(acl);
    return result(reason, ROLE_ERR_NO_MEMORY, kNoMemory);
}

// A switched-off list read from the store: its items, each once.
array_t* parse_list(const char* text)
{
    array_t* list = text ? str_split(text, ",", 0) : new_string_array("acl list");
    if (!list) {
        msgs_log_no_memory("acl list");
        return nullptr;
    }
    uniq_exact(list);
    return list;
}

bool load_lists(Loaded& loaded, const char* caps, const char* roles)
{
    loaded.no_default_acls = caps && std::strcmp(caps, kAllDefaultsOff) == 0;
    if (loaded.no_default_acls) caps = roles = nullptr;
    loaded.non_default_caps = parse_list(caps);
    loaded.non_default_roles = parse_list(roles);
    return loaded.non_default_caps && loaded.non_default_roles;
}

bool load_user_map(Loaded& loaded, const char* text)
{
    // A malformed map falls back to the defaults (with a warning); only a
    // well-formed one that cannot be built means memory ran out.
    if (text && matches_user_map(text)) {
        loaded.user_map = role_string_to_usermap(text);
        return loaded.user_map != nullptr;
    }
    if (text) msgs_log(4, "Malformed usermap\n");
    loaded.user_map = acl_create_default_user_map();
    return loaded.user_map != nullptr;
}

bool load_roles(Loaded& loaded, const char* text)
{
    if (text && matches_role_table(text)) {
        loaded.defined_roles = role_string_to_table(text);
        return loaded.defined_roles != nullptr;
    }
    // No roles defined is stored as an empty text: no warning for that.
    if (text && *text) msgs_log(4, "Malformed role table\n");
    loaded.defined_roles = role_table_new();
    return loaded.defined_roles != nullptr;
}

template <typename T>
void swap_in(T*& field, T*& incoming)
{
    T* old = field;
    field = incoming;
    incoming = old;
}

// Removes every entry of list equal to one of items, appends the entries of
// append and drops repeats.  False when memory ran out.
bool switch_items(array_t* list, array_t* remove, array_t* append)
{
    for (int i = 0; i < size_of(remove); ++i)
        while (find_exact(list, item_at(remove, i)) >= 0) remove_exact(list, item_at(remove, i));
    for (int i = 0; i < size_of(append); ++i)
        if (!append_copy(list, item_at(append, i), "acl list")) return false;
    uniq_exact(list);
    return true;
}

}  // namespace

// ---- The state -----------------------------------------------------------------

AC_API acl_t* acl_new(zthread_rmutex_s* authz_lock, zthread_rmutex_s* state_lock,
                      const char* store_key)
{
    AC_ASSERT((authz_lock == nullptr) == (state_lock == nullptr));
    auto* acl = static_cast<acl_t*>(PZALLOC(nullptr, sizeof(acl_t)));
    if (!acl) {
        msgs_log_no_memory("acl");
        return nullptr;
    }
    acl->acl_authz_lock = authz_lock;
    acl->acl_state_lock = state_lock;
    if (!authz_lock) {
        acl->acl_owns_locks = 1;
        acl->acl_authz_lock = zthread_rmutex_new();
        acl->acl_state_lock = zthread_rmutex_new();
    }
    acl->acl_default_roles = acl_create_default_roles();
    acl->acl_user_map = acl_create_default_user_map();
    acl->acl_defined_roles = role_table_new();
    acl->acl_non_default_caps = new_string_array("non default caps");
    acl->acl_non_default_roles = new_string_array("non default roles");
    if (store_key) acl->acl_store_key = copy(store_key, "acl store key");
    if (!acl->acl_authz_lock || !acl->acl_state_lock || !acl->acl_default_roles ||
        !acl->acl_user_map || !acl->acl_defined_roles || !acl->acl_non_default_caps ||
        !acl->acl_non_default_roles || (store_key && !acl->acl_store_key)) {
        acl_delete(acl);
        return nullptr;
    }
    return acl;
}

AC_API void acl_delete(acl_t* acl)
{
    if (!acl) return;
    stab_delete(acl->acl_lookup);
    stab_delete(acl->acl_defined_roles);
    stab_delete(acl->acl_default_roles);
    stab_delete(acl->acl_user_map);
    array_delete(acl->acl_non_default_roles);
    array_delete(acl->acl_non_default_caps);
    pool_default_free(acl->acl_store_key);
    if (acl->acl_owns_locks) {
        zthread_rmutex_delete(acl->acl_authz_lock);
        zthread_rmutex_delete(acl->acl_state_lock);
    }
    pool_default_free(acl);
}

AC_API void acl_lock(acl_t* acl)
{
    AC_ASSERT(0 != acl);
    zthread_rmutex_lock(acl->acl_authz_lock);
    zthread_rmutex_lock(acl->acl_state_lock);
}

AC_API void acl_unlock(acl_t* acl)
{
    AC_ASSERT(0 != acl);
    zthread_rmutex_unlock(acl->acl_state_lock);
    zthread_rmutex_unlock(acl->acl_authz_lock);
}

AC_API void acl_invalidate(acl_t* acl)
{
    AC_ASSERT(0 != acl);
    AuthzGuard guard(acl);
    drop_lookup(acl);
}

// ---- Checks ----------------------------------------------------------------------

namespace {

int lookup_verdict(stab_t* lookup, const char* key)
{
    return stab_getb_def(lookup, key, 0) ? ROLE_ACCESS_GRANTED : ROLE_ACCESS_DENIED;
}

// "<role>,<capability>", built in place when it is short (it nearly always is).
class LookupKey {
public:
    LookupKey(const char* role, const char* capability)
    {
        const size_t role_length = std::strlen(role);
        const size_t capability_length = std::strlen(capability);
        const size_t length = role_length + 1 + capability_length;
        if (length + 1 > sizeof inline_) {
            heap_.reserve(length);
            heap_.append(role).append(1, ',').append(capability);
            text_ = heap_.c_str();
            return;
        }
        std::memcpy(inline_, role, role_length);
        inline_[role_length] = ',';
        std::memcpy(inline_ + role_length + 1, capability, capability_length + 1);
    }
    LookupKey(const LookupKey&) = delete;
    LookupKey& operator=(const LookupKey&) = delete;
    const char* c_str() const { return text_; }

private:
    char inline_[160];
    std::string heap_;
    const char* text_ = inline_;
};

int check_role_capability(acl_t* acl, const char* role, const char* capability)
{
    const LookupKey key(role, capability);
    {
        std::shared_lock read(read_guard());
        if (acl->acl_lookup) return lookup_verdict(acl->acl_lookup, key.c_str());
    }
    // The table is built under the authz lock, which keeps the role tables
    // still; every drop of the table holds it too, so the table stays while
    // it is read below.
    AuthzGuard guard(acl);
    if (!acl->acl_lookup) {
        tracelog_printf("authorization", 64, "Generating autorization cache\n");
        stab_t* built = role_make_lookup_table(acl->acl_no_default_acls, acl->acl_defined_roles,
                                               acl->acl_default_roles, acl->acl_non_default_caps,
                                               acl->acl_non_default_roles);
        if (!built) return ROLE_ERR_NO_MEMORY;
        std::unique_lock write(read_guard());
        acl->acl_lookup = built;
    }
    return lookup_verdict(acl->acl_lookup, key.c_str());
}

}  // namespace

AC_API int acl_check_role_capability(acl_t* acl, const char* role, const char* capability)
{
    AC_ASSERT(0 != acl);
    AC_ASSERT(0 != role);
    AC_ASSERT(0 != capability);
    if (std::strcmp(role, ROLE_SUPER_USER) == 0) return ROLE_ACCESS_GRANTED;
    try {
        return check_role_capability(acl, role, capability);
    } catch (const std::bad_alloc&) {
        msgs_log_no_memory("agent_check_capability2");
        return ROLE_ERR_NO_MEMORY;
    }
}

AC_API char* acl_user_role(acl_t* acl, const char* user)
{
    AC_ASSERT(0 != acl);
    AC_ASSERT(0 != user);
    std::shared_lock read(read_guard());
    const char* role = stab_get(acl->acl_user_map, user);
    return copy(role && *role ? role : ROLE_AUTHENTICATED_USER, "user role");
}

// ---- Load and save -----------------------------------------------------------------

AC_API int acl_load(acl_t* acl)
{
    AC_ASSERT(0 != acl);
    char* texts[4] = {};
    if (acl->acl_store_key &&
        !acl_store_load(acl->acl_store_key, &texts[0], &texts[1], &texts[2], &texts[3]))
        return 0;
    Text caps(texts[0]), roles(texts[1]), user_map(texts[2]), defined(texts[3]);
    Loaded loaded;
    if (!load_lists(loaded, caps.text, roles.text) || !load_user_map(loaded, user_map.text) ||
        !load_roles(loaded, defined.text))
        return 0;
    {
        AclGuard guard(acl);
        {
            std::unique_lock write(read_guard());
            swap_in(acl->acl_user_map, loaded.user_map);
        }
        swap_in(acl->acl_defined_roles, loaded.defined_roles);
        swap_in(acl->acl_non_default_caps, loaded.non_default_caps);
        swap_in(acl->acl_non_default_roles, loaded.non_default_roles);
        acl->acl_no_default_acls = loaded.no_default_acls;
        drop_lookup(acl);
    }
    return 1;
}

AC_API int acl_save(acl_t* acl)
{
    AC_ASSERT(0 != acl);
    AclGuard guard(acl);
    drop_lookup(acl);
    if (!acl->acl_store_key) return 1;
    const bool off = acl->acl_no_default_acls != 0;
    Text caps(off ? copy(kAllDefaultsOff, "acl text") : str_join(acl->acl_non_default_caps, ","));
    Text roles(off ? copy("", "acl text") : str_join(acl->acl_non_default_roles, ","));
    Text user_map(role_usermap_to_string(acl->acl_user_map));
    Text defined(role_table_to_string(acl->acl_defined_roles));
    if (!caps.text || !roles.text || !user_map.text || !defined.text) {
        msgs_log(3, "Cannot save NULL acl data\n");
        return 0;
    }
    // Written under the locks, so concurrent changes reach the store in
    // the order they were made.
    return acl_store_save(acl->acl_store_key, caps.text, roles.text, user_map.text, defined.text);
}

// ---- Plugin grants -------------------------------------------------------------------

AC_API int acl_merge_default_grants(acl_t* acl, const char* grants)
{
    AC_ASSERT(0 != acl);
    if (!grants) return 0;
    stab_t* parsed = role_string_to_table(grants);
    if (!parsed) return 0;
    int merged;
    {
        AclGuard guard(acl);
        merged = role_table_merge(acl->acl_default_roles, parsed);
        drop_lookup(acl);
    }
    stab_delete(parsed);
    return merged == 0;
}

AC_API int acl_set_api_capability(acl_t* acl, array_t* all_capabilities, const char* user,
                                  const char* api_name, int grant)
{
    AC_ASSERT(0 != acl);
    AC_ASSERT(0 != user);
    AC_ASSERT(0 != api_name);
    const char* role_name = std::strcmp(user, "admin") == 0   ? ROLE_MANAGEMENT_USER
                            : std::strcmp(user, "guest") == 0 ? ROLE_MONITORING_USER
                                                              : nullptr;
    if (!role_name) return 1;
    AclGuard guard(acl);
    Text capability(str_cat("/api/", api_name, nullptr));
    agent_role_t* role =
        capability.text ? role_table_ensure(acl->acl_default_roles, role_name) : nullptr;
    bool done = role != nullptr;
    if (done) {
        done = grant ? role_add_grant_caps(role, capability.text) == 0
                     : role_remove_grant_caps(role, capability.text) == 0;
    }
    if (done && all_capabilities) {
        done = append_copy(all_capabilities, capability.text, "agent_set_api_capability") &&
               array_uniq(all_capabilities, nullptr) == 0;
    }
    drop_lookup(acl);
    if (!done) msgs_log_no_memory("agent_set_api_capability");
    return done;
}

// ---- Administrative operations -----------------------------------------------------------

AC_API int acl_create_role(acl_t* acl, const char* name, const char** reason)
{
    AC_ASSERT(0 != acl);
    AC_ASSERT(0 != name);
    AclGuard guard(acl);
    if (role_table_get(acl->acl_defined_roles, name))
        return result(reason, ROLE_ERR_ROLE_EXISTS, "Role already exists");
    if (!role_valid_role_name(name))
        return result(reason, ROLE_ERR_INVALID_CHARACTER,
                      "Role name contains an invalid character");
    if (!role_table_ensure(acl->acl_defined_roles, name)) return out_of_memory(acl, reason);
    return finish(acl, reason);
}

AC_API int acl_destroy_role(acl_t* acl, const char* name, const char** reason)
{
    AC_ASSERT(0 != acl);
    AC_ASSERT(0 != name);
    AclGuard guard(acl);
    if (!role_table_get(acl->acl_defined_roles, name))
        return result(reason, ROLE_ERR_ROLE_NOT_FOUND, "Role not found");
    if (!role_table_get(acl->acl_default_roles, name)) {
        // Parents resolve ignoring case, so every spelling of the name goes:
        // a leftover would silently come back to life with a new role of
        // that name.
        stab_iter_t iter;
        for (const char* key = stab_first(acl->acl_defined_roles, &iter); key;
             key = stab_next(acl->acl_defined_roles, &iter)) {
            agent_role_t* role = role_table_get(acl->acl_defined_roles, key);
            for (int i = 0; role && i < array_size(role->ar_parents);) {
                auto* parent = static_cast<char*>(array_get(role->ar_parents, i));
                if (strcasecmp(parent, name) == 0) {
                    array_remove(role->ar_parents, parent);
                    free_string(parent);
                } else {
                    ++i;
                }
            }
        }
    }
    role_table_remove(acl->acl_defined_roles, name);
    return finish(acl, reason);
}

AC_API int acl_modify_role(acl_t* acl, const char* name, array_t* add_inherit_roles,
                           array_t* remove_inherit_roles, array_t* add_capabilities,
                           array_t* remove_capabilities, const char** reason)
{
    AC_ASSERT(0 != acl);
    AC_ASSERT(0 != name);
    AclGuard guard(acl);
    agent_role_t* role = role_table_get(acl->acl_defined_roles, name);
    if (!role) return result(reason, ROLE_ERR_ROLE_NOT_FOUND, "Role not found");
    if (int code = check_lists(acl, add_inherit_roles, remove_inherit_roles, add_capabilities,
                               remove_capabilities, reason))
        return code;
    for (int i = 0; i < size_of(remove_inherit_roles); ++i)
        role_remove_parent(role, item_at(remove_inherit_roles, i));
    for (int i = 0; i < size_of(add_inherit_roles); ++i)
        if (role_add_parent(role, item_at(add_inherit_roles, i)) != 0)
            return out_of_memory(acl, reason);
    for (int i = 0; i < size_of(remove_capabilities); ++i)
        role_remove_grant_caps(role, item_at(remove_capabilities, i));
    for (int i = 0; i < size_of(add_capabilities); ++i)
        if (role_add_grant_caps(role, item_at(add_capabilities, i)) != 0)
            return out_of_memory(acl, reason);
    return finish(acl, reason);
}

AC_API int acl_map_user(acl_t* acl, const char* user_name, const char* role_name,
                        const char** reason)
{
    AC_ASSERT(0 != acl);
    AC_ASSERT(0 != user_name);
    AC_ASSERT(0 != role_name);
    AclGuard guard(acl);
    if (!role_exists(acl, role_name))
        return result(reason, ROLE_ERR_ROLE_NOT_FOUND, "Role not found");
    if (!role_valid_user_name(user_name))
        return result(reason, ROLE_ERR_INVALID_CHARACTER,
                      "User name contains an invalid character");
    int added;
    {
        std::unique_lock write(read_guard());
        added = stab_add(acl->acl_user_map, user_name, role_name);
    }
    if (added != 0) return out_of_memory(acl, reason);
    return finish(acl, reason);
}

AC_API int acl_set_defaults_enabled(acl_t* acl, int no_default_acls, array_t* enable_roles,
                                    array_t* disable_roles, array_t* enable_capabilities,
                                    array_t* disable_capabilities, const char** reason)
{
    AC_ASSERT(0 != acl);
    AclGuard guard(acl);
    if (!no_default_acls) {
        // Checked before anything changes, so a refused call leaves even the
        // switch for all defaults as it was.
        if (int code = check_lists(acl, enable_roles, disable_roles, enable_capabilities,
                                   disable_capabilities, reason))
            return code;
    }
    acl->acl_no_default_acls = no_default_acls ? 1 : 0;
    if (!no_default_acls) {
        if (!switch_items(acl->acl_non_default_roles, enable_roles, disable_roles) ||
            !switch_items(acl->acl_non_default_caps, enable_capabilities, disable_capabilities))
            return out_of_memory(acl, reason);
    }
    return finish(acl, reason);
}
