// Derivation of the flat authorization lookup table from the two role
// tables and the switched-off defaults.  Each role collects the grants of
// everything it inherits, directly or not; a visited set per role ends
// inheritance cycles and keeps shared ancestors from being walked twice.
#include "api/role.h"
#include "api/role_private.h"
#include "base/array.h"
#include "base/stab.h"
#include "base/str.h"
#include "runtime/msgs.h"

namespace {

// Owns a string table.
struct Table {
    // Takes ownership of table, which may be null; being non-copyable, each table is passed to
    // stab_delete once when the holder leaves scope, on every early return, unless release cleared
    // it first.
    explicit Table(stab_t* table) : table(table) {}
    ~Table() { stab_delete(table); }
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;
    // Hands the table to the caller and clears the pointer so the destructor no longer deletes it;
    // role_make_lookup_table does this only for the finished result.
    stab_t* release()
    {
        stab_t* out = table;
        table = nullptr;
        return out;
    }
    stab_t* table;
};

// A set of names: case-insensitive for role names (as the role tables
// are), exact for the switched-off lists.
stab_t* new_set(int flags)
{
    // Logs the no-memory message itself, so callers only need to test for null.
    stab_t* set = stab_new2(flags, nullptr);
    if (!set) msgs_log_no_memory("authorization cache");
    return set;
}

// A null list counts as empty and null entries are skipped; returns false at the first failed
// insert, keeping the keys already added.
bool add_all(stab_t* set, array_t* list)
{
    const int size = list ? array_size(list) : 0;
    for (int i = 0; i < size; ++i) {
        auto* item = static_cast<const char*>(array_get(list, i));
        if (item && stab_addb(set, item, 1) != 0) return false;
    }
    return true;
}

// Copies the keys of a role table into set; with the case-insensitive names set, a role found in
// both tables is derived once.
bool add_names(stab_t* set, stab_t* roles)
{
    if (!roles) return true;
    stab_iter_t iter;
    for (const char* name = stab_first(roles, &iter); name; name = stab_next(roles, &iter))
        if (stab_addb(set, name, 1) != 0) return false;
    return true;
}

bool contains(stab_t* set, const char* name)
{
    return stab_get_def(set, name, nullptr) != nullptr;
}

// Carries the inputs of one derivation so the recursive grant needs only the role being filled,
// the current ancestor and that role's visited set.
struct Derivation {
    // When nonzero the defaults table is never consulted, so only defined roles contribute parents
    // and grants.
    int no_default_acls;
    stab_t* defined;
    stab_t* defaults;
    stab_t* caps_off;   // exact
    stab_t* roles_off;  // exact
    stab_t* pairs;      // the result

    // Records one grant as the key "role,capability" in pairs, e.g. role "ops" with "log.read"
    // gives "ops,log.read"; false when formatting or inserting fails, and only a failed format is
    // logged here.
    bool add_pair(const char* role, const char* capability)
    {
        char* key = str_sprintf("%s,%s", role, capability);
        const bool added = key && stab_addb(pairs, key, 1) == 0;
        if (!key) msgs_log_no_memory("authorization cache");
        pool_default_free(key);
        return added;
    }

    // Parents are walked in order under the same visited set, so an ancestor reached through two
    // branches is granted once; the first failure stops the walk.
    bool grant_parents(const char* role, array_t* parents, stab_t* visited)
    {
        for (int i = 0; i < array_size(parents); ++i)
            if (!grant(role, static_cast<const char*>(array_get(parents, i)), visited))
                return false;
        return true;
    }

    // Adds to role the grants of x and of everything x inherits.
    bool grant(const char* role, const char* x, stab_t* visited)
    {
        // Marking x before recursing ends cycles: if A inherits B and B inherits A, granting A
        // visits A, then B, whose parent A is already in the set and returns at once.
        if (contains(visited, x)) return true;
        if (stab_addb(visited, x, 1) != 0) return false;
        // A name found in neither table, such as a parent that is never defined, contributes
        // nothing and still succeeds.
        agent_role_t* own = role_table_get(defined, x);
        agent_role_t* builtin = no_default_acls ? nullptr : role_table_get(defaults, x);
        if (own && !grant_parents(role, own->ar_parents, visited)) return false;
        // Parents of a built-in role are followed only while its name is absent from roles_off,
        // whereas the parents of its own definition always are.
        if (builtin && !contains(roles_off, x) &&
            !grant_parents(role, builtin->ar_parents, visited))
            return false;
        // A role's own grants are added unfiltered; caps_off is applied only to grants taken from
        // the defaults table.
        if (own) {
            for (int i = 0; i < array_size(own->ar_grant_caps); ++i)
                if (!add_pair(role, static_cast<const char*>(array_get(own->ar_grant_caps, i))))
                    return false;
        }
        if (builtin) {
            for (int i = 0; i < array_size(builtin->ar_grant_caps); ++i) {
                auto* cap = static_cast<const char*>(array_get(builtin->ar_grant_caps, i));
                // A built-in capability listed in caps_off is skipped, not treated as an error.
                if (!contains(caps_off, cap) && !add_pair(role, cap)) return false;
            }
        }
        return true;
    }
};

}  // namespace

AC_API stab_t* role_make_lookup_table(int no_default_acls, stab_t* defined_roles,
                                      stab_t* default_roles, array_t* non_default_caps,
                                      array_t* non_default_roles)
{
    // The switched-off lists are compared exactly, while role names use the case-insensitive flag
    // of the role tables.
    Table caps_off(new_set(STAB_CASE_SENSITIVE));
    Table roles_off(new_set(STAB_CASE_SENSITIVE));
    Table names(new_set(0));
    Table pairs(new_set(0));
    // new_set has already logged each failure, so this return adds no message.
    if (!caps_off.table || !roles_off.table || !names.table || !pairs.table) return nullptr;
    if (!add_all(caps_off.table, non_default_caps) ||
        !add_all(roles_off.table, non_default_roles) || !add_names(names.table, defined_roles) ||
        !add_names(names.table, default_roles)) {
        msgs_log_no_memory("authorization cache");
        return nullptr;
    }
    // Aggregate initialization follows the field order of Derivation, so these arguments must keep
    // that order.
    Derivation derivation{no_default_acls, defined_roles,   default_roles,
                          caps_off.table,  roles_off.table, pairs.table};
    stab_iter_t iter;
    for (const char* role = stab_first(names.table, &iter); role;
         role = stab_next(names.table, &iter)) {
        // A fresh visited set per role: a shared ancestor must be walked again for each role
        // inheriting it, but only once within one role's walk.
        Table visited(new_set(0));
        // Each walk starts at the role itself, so its own grants are included along with those of
        // its ancestors.
        if (!visited.table || !derivation.grant(role, role, visited.table)) {
            msgs_log_no_memory("authorization cache");
            return nullptr;
        }
    }
    // The working sets are freed by their holders; only the result table leaves.
    return pairs.release();
}
