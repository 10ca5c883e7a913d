// The stored text forms of role tables and user maps, and the patterns that
// every stored text and every administered name must match before it is
// believed.
#include <regex.h>

#include "api/role.h"
#include "api/role_private.h"
#include "base/array.h"
#include "base/pool.h"
#include "base/stab.h"
#include "base/str.h"
#include "runtime/msgs.h"

namespace {

// Role names, user names (which may carry "DOMAIN\"), and capabilities
// (which may carry "/" and ".").
#define ROLE_NAME "[-a-zA-Z0-9_ ]+"
#define USER_NAME "[-a-zA-Z0-9_ \\\\]+"
// The user-name characters plus "/" and ".", so capabilities like "files/read.all" pass.
#define CAPABILITY "[-a-zA-Z0-9_ \\\\/\\.]+"
// One role entry is name:parents:grants with both lists optional but both colons required, e.g.
// "ops:base,audit:log.read" or "guest::".
#define ROLE_ENTRY \
    ROLE_NAME ":(" ROLE_NAME "(," ROLE_NAME ")*)?:(" CAPABILITY "(," CAPABILITY ")*)?"
// A user maps to exactly one role, e.g. "DOMAIN\bob:ops".
#define USER_ENTRY USER_NAME ":" ROLE_NAME

// Role entries are joined by ";" and user entries by ","; the anchors make the whole text match
// rather than a part of it.
constexpr const char* kRoleTablePattern = "^" ROLE_ENTRY "(;" ROLE_ENTRY ")*$";
constexpr const char* kUserMapPattern = "^" USER_ENTRY "(," USER_ENTRY ")*$";
constexpr const char* kRoleNamePattern = "^" ROLE_NAME "$";
constexpr const char* kUserNamePattern = "^" USER_NAME "$";
constexpr const char* kCapabilityPattern = "^" CAPABILITY "$";

// A pattern compiled once for the life of the process.
class Pattern {
public:
    // Compiles with extended syntax and no submatch capture; a failed compile is logged and leaves
    // the pattern matching nothing.
    explicit Pattern(const char* expression)
    {
        ok_ = regcomp(&re_, expression, REG_EXTENDED | REG_NOSUB) == 0;
        if (!ok_) msgs_log(3, "Cannot compile access-control pattern %s\n", expression);
    }
    ~Pattern()
    {
        if (ok_) regfree(&re_);
    }
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    // Null text and an uncompiled pattern both answer false, so a broken expression rejects every
    // text.
    bool matches(const char* text) const
    {
        return ok_ && text && regexec(&re_, text, 0, nullptr, 0) == 0;
    }

private:
    regex_t re_{};
    bool ok_ = false;
};

// Owns the pieces of a split (or null).
struct Pieces {
    explicit Pieces(array_t* list) : list(list) {}
    ~Pieces() { array_delete(list); }
    Pieces(const Pieces&) = delete;
    Pieces& operator=(const Pieces&) = delete;
    // A null list, left by a failed split, reads as zero pieces.
    int size() const { return list ? array_size(list) : 0; }
    const char* at(int i) const { return static_cast<const char*>(array_get(list, i)); }
    array_t* list;
};

// Owns a string table until released.
struct TableHolder {
    explicit TableHolder(stab_t* table) : table(table) {}
    ~TableHolder() { stab_delete(table); }
    TableHolder(const TableHolder&) = delete;
    TableHolder& operator=(const TableHolder&) = delete;
    stab_t* release()
    {
        stab_t* out = table;
        table = nullptr;
        return out;
    }
    stab_t* table;
};

// Owns the strings collected for a join.
struct Joiner {
    // The list owns its strings, so every piece taken is freed with it; if the list could not be
    // made, every take and join fails.
    Joiner() : list(role_detail::new_string_array("acl text")) {}
    ~Joiner() { array_delete(list); }
    Joiner(const Joiner&) = delete;
    Joiner& operator=(const Joiner&) = delete;
    // Takes ownership of piece; false when it is null or could not be kept.
    bool take(char* piece)
    {
        // A null piece means an earlier formatting step failed; take consumes piece on every path,
        // so callers never free it.
        if (!piece || !list) {
            pool_default_free(piece);
            return false;
        }
        if (array_append(list, piece) != 0) {
            pool_default_free(piece);
            msgs_log_no_memory("acl text");
            return false;
        }
        return true;
    }
    // Returns a new string owned by the caller; the pieces stay in the list until the destructor.
    char* join(const char* separator) const
    {
        if (!list) return nullptr;
        char* text = str_join(list, separator);
        if (!text) msgs_log_no_memory("acl text");
        return text;
    }
    array_t* list;
};

// Splits text by a one-character separator (empty pieces kept, except a
// trailing one).  Null when memory ran out.
array_t* split(const char* text, const char* separator)
{
    array_t* pieces = str_split(text, separator, 0);
    if (!pieces) msgs_log_no_memory("acl text split");
    return pieces;
}

char* join_list(array_t* list, const char* separator)
{
    char* text = str_join(list, separator);
    if (!text) msgs_log_no_memory("acl text");
    return text;
}

// Adds each piece of text (split by ",") with add; false when memory ran out.
bool add_each(agent_role_t* role, const char* text, int (*add)(agent_role_t*, const char*))
{
    // A failed split or a nonzero result from add both give false, and parse_role reports either
    // as no memory.
    Pieces items(split(text, ","));
    if (!items.list) return false;
    for (int i = 0; i < items.size(); ++i)
        if (add(role, items.at(i)) != 0) return false;
    return true;
}

// Separates text that passed the whole-text pattern but has the wrong shape from allocation
// failures, which are logged where they happen.
enum class Parsed { ok, malformed, no_memory };

Parsed parse_role(stab_t* table, const char* entry)
{
    Pieces parts(split(entry, ":"));
    if (!parts.list) return Parsed::no_memory;
    // A trailing empty piece is dropped, so "guest::" splits into two pieces and
    // "ops:base:log.read" into three; any other count is malformed.
    if (parts.size() != 2 && parts.size() != 3) return Parsed::malformed;
    agent_role_t* role = role_table_ensure(table, parts.at(0));
    if (!role) return Parsed::no_memory;
    if (!add_each(role, parts.at(1), role_add_parent)) return Parsed::no_memory;
    // The grant list is read only when a third piece exists, so "guest::" gets no grants.
    if (parts.size() == 3 && !add_each(role, parts.at(2), role_add_grant_caps))
        return Parsed::no_memory;
    return Parsed::ok;
}

Parsed parse_user(stab_t* map, const char* entry)
{
    Pieces parts(split(entry, ":"));
    if (!parts.list) return Parsed::no_memory;
    // Exactly user and role are accepted; the pattern already forbids a second colon.
    if (parts.size() != 2) return Parsed::malformed;
    if (stab_add(map, parts.at(0), parts.at(1)) != 0) {
        msgs_log_no_memory("user map");
        return Parsed::no_memory;
    }
    return Parsed::ok;
}

}  // namespace

namespace role_detail {

bool matches_role_table(const char* text)
{
    // A function-local static is built on the first call and kept for the process, and C++ makes
    // that first construction happen once even across threads.
    static const Pattern pattern(kRoleTablePattern);
    return pattern.matches(text);
}

bool matches_user_map(const char* text)
{
    static const Pattern pattern(kUserMapPattern);
    return pattern.matches(text);
}

}  // namespace role_detail

AC_API int role_valid_role_name(const char* name)
{
    static const Pattern pattern(kRoleNamePattern);
    return pattern.matches(name);
}

AC_API int role_valid_user_name(const char* name)
{
    static const Pattern pattern(kUserNamePattern);
    return pattern.matches(name);
}

AC_API int role_valid_capability(const char* capability)
{
    static const Pattern pattern(kCapabilityPattern);
    return pattern.matches(capability);
}

// Emits name:parents:grants for each role, joined by ";", the form role_string_to_table reads;
// null when any allocation fails.
AC_API char* role_table_to_string(stab_t* table)
{
    AC_ASSERT(0 != table);
    Joiner roles;
    stab_iter_t iter;
    for (const char* name = stab_first(table, &iter); name; name = stab_next(table, &iter)) {
        agent_role_t* role = role_table_get(table, name);
        // Keys that yield no role object are skipped.
        if (!role) continue;
        char* parents = join_list(role->ar_parents, ",");
        // Each step runs only if the one before succeeded; a null at any stage reaches take, which
        // fails and ends the function.
        char* grants = parents ? join_list(role->ar_grant_caps, ",") : nullptr;
        char* entry = grants ? str_sprintf("%s:%s:%s", name, parents, grants) : nullptr;
        pool_default_free(grants);
        pool_default_free(parents);
        // The Joiner frees the entries gathered so far on this early return.
        if (!roles.take(entry)) return nullptr;
    }
    return roles.join(";");
}

AC_API stab_t* role_string_to_table(const char* text)
{
    AC_ASSERT(0 != text);
    // The whole text is checked before splitting, so parse_role sees only entries of allowed
    // characters and shape.
    if (!role_detail::matches_role_table(text)) {
        msgs_log(4, "Malformed role table\n");
        return nullptr;
    }
    TableHolder table(role_table_new());
    // When role_table_new fails, entries stays null and the next line returns.
    Pieces entries(table.table ? split(text, ";") : nullptr);
    if (!entries.list) return nullptr;
    for (int i = 0; i < entries.size(); ++i) {
        // On any failure the TableHolder deletes the partly filled table.
        switch (parse_role(table.table, entries.at(i))) {
            case Parsed::ok:
                break;
            case Parsed::malformed:
                msgs_log(4, "Malformed role table\n");
                return nullptr;
            case Parsed::no_memory:
                return nullptr;
        }
    }
    return table.release();
}

AC_API char* role_usermap_to_string(stab_t* user_map)
{
    AC_ASSERT(0 != user_map);
    Joiner entries;
    stab_iter_t iter;
    for (const char* user = stab_first(user_map, &iter); user; user = stab_next(user_map, &iter)) {
        // The empty default stands in when the lookup finds no value, giving "user:".
        char* entry = str_sprintf("%s:%s", user, stab_get_def(user_map, user, ""));
        if (!entry) msgs_log_no_memory("acl text");
        // A null entry from a failed format makes take fail, so the function returns null.
        if (!entries.take(entry)) return nullptr;
    }
    return entries.join(",");
}

AC_API stab_t* role_string_to_usermap(const char* text)
{
    AC_ASSERT(0 != text);
    if (!role_detail::matches_user_map(text)) {
        msgs_log(4, "Malformed usermap\n");
        return nullptr;
    }
    TableHolder map(stab_new(nullptr));
    // Logged here because the null map leaves entries null and the function returns without
    // another message.
    if (!map.table) msgs_log_no_memory("user map");
    Pieces entries(map.table ? split(text, ",") : nullptr);
    if (!entries.list) return nullptr;
    for (int i = 0; i < entries.size(); ++i) {
        // Entries are parsed in order; on any failure the holder deletes the partly filled map.
        switch (parse_user(map.table, entries.at(i))) {
            case Parsed::ok:
                break;
            case Parsed::malformed:
                msgs_log(4, "Malformed usermap\n");
                return nullptr;
            case Parsed::no_memory:
                return nullptr;
        }
    }
    return map.release();
}
