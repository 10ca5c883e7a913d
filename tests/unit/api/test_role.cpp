/*
 * Unit tests for the role-based access control API: the built-in roles and users, how inheritance
 * and switched-off defaults become a lookup table of "role,capability" keys, the text forms of
 * role tables and user maps, name checks, the administrative calls and their refusal codes, and
 * saving to and loading from the registry store. RoleTest sends the log to a temporary directory
 * so that warnings can be searched. RoleStoreTest also points the registry at a temporary
 * directory through an environment variable. List and Acl own the arrays and ACL objects handed to
 * the C API. caps_of, items and snapshot turn C tables into sorted strings or one line of text, so
 * expectations compare plain values.
 */
#include "api/role.h"

#include <gtest/gtest.h>

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/array.h"
#include "base/pool.h"
#include "base/stab.h"
#include "base/str.h"
#include "platform/regstore.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"
#include "runtime/testpoint.h"
#include "support.h"

namespace {

using Strings = std::vector<std::string>;

// Registry key that the store tests save to and read from; the permission check at the end of
// SaveThenLoadRoundTrip spells the same path with "/" separators under the registry root.
constexpr const char* kAclKey = "Software\\Tarvex\\Agent\\Acl";

// Turns a returned C string into std::string; a null result reads as "<null>", so a failed call
// shows up as a text mismatch instead of building a string from a null pointer.
std::string take(char* text)
{
    return tvx_test::take(text, "<null>");
}

// An owned array of string copies, or null for "not given".
struct List {
    // Appends a PSTRDUP copy of every item, and the array is created with pool_default_free for
    // its elements. An empty vector still yields a non-null, empty array, which the API may treat
    // differently from the null array of the default constructor.
    explicit List(const Strings& items) : a(array_new(pool_default_free))
    {
        for (const auto& item : items) array_append(a, PSTRDUP(nullptr, item.c_str()));
    }
    List() = default;
    ~List() { array_delete(a); }
    // Copying is deleted because two copies would both pass the same array to array_delete.
    List(const List&) = delete;
    List& operator=(const List&) = delete;
    array_t* a = nullptr;
};

// Copies the elements in stored order; a null array gives an empty vector, so an absent list and
// an empty one compare equal.
Strings items(array_t* list)
{
    Strings out;
    for (int i = 0; list && i < array_size(list); ++i)
        out.push_back(static_cast<const char*>(array_get(list, i)));
    return out;
}

// Every capability the lookup table gives a role, as a sorted list.
Strings caps_of(stab_t* lookup, const std::string& role)
{
    Strings out;
    stab_iter_t iter;
    // Keys in the lookup table have the form "role,capability". For role "Ops", the key
    // "ops,/api/x" matches and gives "/api/x". The comparison takes the comma into its length, so
    // role "A" never picks up keys of role "AB", and it ignores case like the table does.
    for (const char* key = stab_first(lookup, &iter); key; key = stab_next(lookup, &iter)) {
        std::string k = key;
        if (strncasecmp(k.c_str(), (role + ",").c_str(), role.size() + 1) == 0)
            out.push_back(k.substr(role.size() + 1));
    }
    // Sorted so that the result does not depend on the table's iteration order and can be compared
    // with the sorted constants.
    std::sort(out.begin(), out.end());
    return out;
}

// Default grants expected for Monitoring User and, through inheritance, for Authenticated User.
// The list is kept sorted, and "capability off" relies on that: end() - 2 drops exactly
// "/api/xxx-echo" and "/api/xxx-noop".
const Strings kMonitoring = {"/api/admin-get-options",
                             "/api/admin-who-am-i",
                             "/api/interface-list",
                             "/api/system-get-api-version",
                             "/api/system-get-cpu-usage",
                             "/api/system-get-info",
                             "/api/system-get-version",
                             "/api/xxx-echo",
                             "/api/xxx-noop"};
// Capabilities Management User holds beyond those it inherits.
const Strings kManagementOwn = {"/api/admin-get-capabilities", "/api/admin-get-role-table",
                                "/api/admin-get-user-map", "/api/admin-list-plugins"};

// Takes the first list by value, appends the second and sorts, to match caps_of; duplicates are
// kept.
Strings merged(Strings a, const Strings& b)
{
    a.insert(a.end(), b.begin(), b.end());
    std::sort(a.begin(), a.end());
    return a;
}

// The log goes to a temporary directory so warnings can be checked.
class RoleTest : public testing::Test {
protected:
    // Flushes queued messages before the log directory is redirected, so this test's log file
    // starts without output from earlier code.
    void SetUp() override
    {
        msgs_flush(1);
        syslog_force_directory(logs.path().c_str());
    }
    void TearDown() override { msgs_flush(1); }
    // Whole text of the application log in the temporary directory; tests search it for warnings.
    std::string log() const { return tvx_test::read_file(logs.file("application.log")); }

    tvx_test::TempDir logs;
};

// Also points the store at a temporary directory.
class RoleStoreTest : public RoleTest {
protected:
    // Base SetUp runs first so logging is redirected before the store is; TearDown undoes the two
    // steps in reverse order.
    void SetUp() override
    {
        RoleTest::SetUp();
        setenv("TARVEX_REGISTRY", store.path().c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("TARVEX_REGISTRY");
        RoleTest::TearDown();
    }
    std::string stored(const char* name) const
    {
        reg_key_t* key = nullptr;
        if (reg_open_key(REG_HKEY_LOCAL_MACHINE, kAclKey, &key) != REG_OK) return "<no key>";
        char* value = nullptr;
        const int rc = reg_query_string(key, name, nullptr, &value);
        reg_close_key(key);
        return rc == REG_OK ? take(value) : "<none>";
    }
    // Creates the key when needed and writes each pair as a string value. An ASSERT here returns
    // only from this helper, so the calling test keeps running after a failed write.
    void store_values(const std::vector<std::pair<const char*, const char*>>& values) const
    {
        reg_key_t* key = nullptr;
        ASSERT_EQ(reg_create_key(REG_HKEY_LOCAL_MACHINE, kAclKey, &key), REG_OK);
        for (const auto& [name, text] : values) ASSERT_EQ(reg_set_string(key, name, text), REG_OK);
        reg_close_key(key);
    }

    tvx_test::TempDir store;
};

using tvx_test::FailingAllocations;

// Owns an acl_t made by acl_new with the given key as its third argument; the store tests pass
// kAclKey, the others pass nothing.
struct Acl {
    explicit Acl(const char* key = nullptr) : acl(acl_new(nullptr, nullptr, key)) {}
    ~Acl() { acl_delete(acl); }
    Acl(const Acl&) = delete;
    Acl& operator=(const Acl&) = delete;
    // Returns ROLE_ACCESS_GRANTED or ROLE_ACCESS_DENIED, or an error code such as 13114 when the
    // lookup table cannot be built (see OutOfMemoryFailsCleanly).
    int check(const char* role, const char* cap)
    {
        return acl_check_role_capability(acl, role, cap);
    }
    acl_t* acl;
};

}  // namespace

using Role = RoleTest;
using RoleStore = RoleStoreTest;

// ---- Built-in roles --------------------------------------------------------

TEST_F(Role, BuiltInRolesAndUsers)
{
    // Only the default roles go in: no defined roles and no switched-off lists. Authenticated User
    // ends with exactly the monitoring grants, and Management User ends with those plus its own.
    stab_t* defaults = acl_create_default_roles();
    stab_t* lookup = role_make_lookup_table(0, nullptr, defaults, nullptr, nullptr);
    ASSERT_NE(lookup, nullptr);
    EXPECT_EQ(caps_of(lookup, "Monitoring User"), kMonitoring);
    EXPECT_EQ(caps_of(lookup, "Authenticated User"), kMonitoring);
    EXPECT_EQ(caps_of(lookup, "Management User"), merged(kMonitoring, kManagementOwn));
    EXPECT_EQ(caps_of(lookup, "Unauthenticated User"), Strings{});
    stab_delete(lookup);
    stab_delete(defaults);

    // Second half: map a user to a role with the default user map, then check the capability. A
    // user with no mapping, such as "HOST\\someone", lands on Authenticated User.
    Acl acl;
    struct Case {
        const char* user;
        const char* api;
        int expected;
    } cases[] = {
        {"admin", "/api/admin-get-role-table", ROLE_ACCESS_GRANTED},
        {"admin", "/api/system-get-info", ROLE_ACCESS_GRANTED},
        {"guest", "/api/system-get-info", ROLE_ACCESS_GRANTED},
        {"guest", "/api/admin-get-role-table", ROLE_ACCESS_DENIED},
        {"HOST\\someone", "/api/system-get-info", ROLE_ACCESS_GRANTED},  // Authenticated User
        {"HOST\\someone", "/api/admin-list-plugins", ROLE_ACCESS_DENIED},
        {"GUEST", "/api/xxx-echo", ROLE_ACCESS_GRANTED},          // user names ignore case
        {"admin", "/api/admin-create-role", ROLE_ACCESS_DENIED},  // granted to nobody
    };
    for (const auto& c : cases) {
        const std::string role = take(acl_user_role(acl.acl, c.user));
        EXPECT_EQ(acl.check(role.c_str(), c.api), c.expected) << c.user << " " << c.api;
    }
    EXPECT_EQ(take(acl_user_role(acl.acl, "diag")), "Authenticated User");
    // Super User is granted even a capability that no table lists, and the last check shows role
    // names and capabilities compare without regard to case.
    EXPECT_EQ(acl.check("Super User", "/api/anything"), ROLE_ACCESS_GRANTED);
    EXPECT_EQ(acl.check("Unauthenticated User", "/api/xxx-noop"), ROLE_ACCESS_DENIED);
    EXPECT_EQ(acl.check("management user", "/API/ADMIN-LIST-PLUGINS"), ROLE_ACCESS_GRANTED);
}

// ---- Derivation ------------------------------------------------------------

TEST_F(Role, InheritanceCyclesEndAndGrantTheUnion)
{
    // A has parent B and grants /a. B has parents A and Missing and grants /b. C has parents C and
    // A and grants /c. The cycles A-B and C-C end, and each role gets the union of its ancestors'
    // grants. Keys: A 2 + B 2 + C 3 = 7.
    stab_t* defined = role_string_to_table("A:B:/a;B:A,Missing:/b;C:C,A:/c");
    ASSERT_NE(defined, nullptr);
    stab_t* lookup = role_make_lookup_table(0, defined, nullptr, nullptr, nullptr);
    ASSERT_NE(lookup, nullptr);
    EXPECT_EQ(caps_of(lookup, "A"), (Strings{"/a", "/b"}));
    EXPECT_EQ(caps_of(lookup, "B"), (Strings{"/a", "/b"}));
    EXPECT_EQ(caps_of(lookup, "C"), (Strings{"/a", "/b", "/c"}));
    EXPECT_EQ(stab_size(lookup), 7);  // the missing parent adds nothing
    stab_delete(lookup);
    stab_delete(defined);
}

TEST_F(Role, SwitchedOffDefaults)
{
    // Each case builds a lookup table from the same defaults and defined roles, with different
    // lists switched off. The expectations show that a switched-off role is cut out as a parent
    // but keeps its own grants. They also show that switched-off capabilities remove default
    // grants only: in "capability off", /api/x is a defined grant and survives. Role names in the
    // off list must match exactly, so "authenticated user" switches nothing off.
    stab_t* defaults = acl_create_default_roles();
    // A defined role inheriting the monitoring role; a defined role sharing a
    // default role's name (the two act as one).
    stab_t* defined = role_string_to_table(
        "Ops:Monitoring User:/api/x;"
        "Monitoring User::/api/extra");
    ASSERT_NE(defined, nullptr);
    struct Case {
        const char* label;
        int no_defaults;
        Strings caps_off, roles_off;
        const char* role;
        Strings expected;
    } cases[] = {
        {"nothing off", 0, {}, {}, "Ops", merged(kMonitoring, {"/api/extra", "/api/x"})},
        {"merged names",
         0,
         {},
         {},
         "Management User",
         merged(merged(kMonitoring, kManagementOwn), {"/api/extra"})},
        {"role off cuts inheritance only",
         0,
         {},
         {"Authenticated User"},
         "Management User",
         kManagementOwn},
        {"off role keeps own grants",
         0,
         {},
         {"Monitoring User"},
         "Monitoring User",
         merged(kMonitoring, {"/api/extra"})},
        {"role names compare exactly",
         0,
         {},
         {"authenticated user"},
         "Management User",
         merged(merged(kMonitoring, kManagementOwn), {"/api/extra"})},
        {"capability off",
         0,
         {"/api/xxx-echo", "/api/x"},
         {},
         "Ops",
         merged(Strings(kMonitoring.begin(), kMonitoring.end() - 2),
                {"/api/extra", "/api/x", "/api/xxx-noop"})},
        {"all defaults off", 1, {}, {}, "Ops", {"/api/extra", "/api/x"}},
        {"all defaults off, default role", 1, {}, {}, "Management User", {}},
    };
    for (const auto& c : cases) {
        // The lists are rebuilt on each pass. Empty vectors become empty arrays, not null, so
        // every case passes real arrays.
        List caps(c.caps_off), roles(c.roles_off);
        stab_t* lookup = role_make_lookup_table(c.no_defaults, defined, defaults, caps.a, roles.a);
        ASSERT_NE(lookup, nullptr) << c.label;
        EXPECT_EQ(caps_of(lookup, c.role), c.expected) << c.label;
        stab_delete(lookup);
    }
    stab_delete(defined);
    stab_delete(defaults);
}

// ---- Text forms ------------------------------------------------------------

TEST_F(Role, RoleTableText)
{
    // A role table is "name:parents:capabilities" per role, with roles separated by ";" and list
    // items by ",". A part must be well formed and no separator may trail.
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {
        {"Ops::/api/system-get-info", true},
        {"Ops::", true},
        {"Ops:Monitoring User,Base:", true},
        {"Ops:Base:/api/a,/api/b;Base::;x y-z_1::a\\b/c.d", true},
        {"Ops:/api/x", false},    // only one colon
        {"", false},              // no role at all
        {"Ops:Base/x:", false},   // "/" in a role name
        {"HOST\\Ops::", false},   // backslash in a role name
        {"Ops::/api/a,", false},  // trailing comma
        {"Ops::/api/a;", false},  // trailing separator
        {"Ops:::", false},
        {"Ops::/api/a:b", false},
    };
    for (const auto& c : cases) {
        stab_t* table = role_string_to_table(c.text);
        EXPECT_EQ(table != nullptr, c.valid) << c.text;
        stab_delete(table);
    }
    // At least one invalid case must have logged the warning; no case is matched to its own
    // message.
    EXPECT_NE(log().find("Malformed role table"), std::string::npos);

    stab_t* one = role_string_to_table("Ops::/api/system-get-info");
    ASSERT_NE(one, nullptr);
    ASSERT_EQ(stab_size(one), 1);
    // Looking up "OPS" finds "Ops", so role table keys ignore case, while the name keeps its
    // written spelling when turned back into text.
    agent_role_t* ops = role_table_get(one, "OPS");
    ASSERT_NE(ops, nullptr);
    EXPECT_EQ(items(ops->ar_parents), Strings{});
    EXPECT_EQ(items(ops->ar_grant_caps), Strings{"/api/system-get-info"});
    EXPECT_EQ(take(role_table_to_string(one)), "Ops::/api/system-get-info");
    stab_delete(one);

    // Each single-role form comes back as it was written.
    for (const char* text : {"Ops::", "Ops:A,B:", "Ops:A:/x,/y"}) {
        stab_t* table = role_string_to_table(text);
        EXPECT_EQ(take(role_table_to_string(table)), text);
        stab_delete(table);
    }
    // An empty table turns into an empty string, not null.
    stab_t* empty = role_table_new();
    EXPECT_EQ(take(role_table_to_string(empty)), "");
    stab_delete(empty);
}

// A user map is "user:role" pairs separated by commas. A user name may hold a backslash but a role
// name may not, and exactly one colon is allowed per pair.
TEST_F(Role, UserMapText)
{
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {
        {"guest:Monitoring User,HOST\\bob:Ops", true},
        {"a:b", true},
        {"a:b:c", false},
        {"HOST\\bob:Ops\\x", false},  // backslash in a role name
        {"", false},
        {"a:b,", false},
        {"a/b:c", false},
    };
    for (const auto& c : cases) {
        stab_t* map = role_string_to_usermap(c.text);
        EXPECT_EQ(map != nullptr, c.valid) << c.text;
        stab_delete(map);
    }
    EXPECT_NE(log().find("Malformed usermap"), std::string::npos);

    stab_t* map = role_string_to_usermap("HOST\\bob:Ops");
    // Lookup ignores the case of the user name, while turning the map back into text keeps the
    // spelling as written.
    EXPECT_STREQ(stab_get(map, "host\\BOB"), "Ops");
    EXPECT_EQ(take(role_usermap_to_string(map)), "HOST\\bob:Ops");
    stab_delete(map);
}

// Each row gives the expected result for role, user and capability names. Role names allow spaces,
// '-' and '_'. User names also allow '\\'. Capabilities also allow '/' and '.'. None allows an
// empty string, ',', ':', ';' or non-ASCII bytes.
TEST_F(Role, NamePatterns)
{
    struct Case {
        const char* text;
        int role, user, capability;
    } cases[] = {
        {"Ops Team-1_x", 1, 1, 1}, {"HOST\\bob", 0, 1, 1}, {"/api/system-get-info", 0, 0, 1},
        {"a.b", 0, 0, 1},          {"", 0, 0, 0},          {"a,b", 0, 0, 0},
        {"a:b", 0, 0, 0},          {"a;b", 0, 0, 0},       {"caf\xc3\xa9", 0, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(role_valid_role_name(c.text), c.role) << c.text;
        EXPECT_EQ(role_valid_user_name(c.text), c.user) << c.text;
        EXPECT_EQ(role_valid_capability(c.text), c.capability) << c.text;
    }
}

// ---- Table operations ------------------------------------------------------

TEST_F(Role, AddAndRemoveKeepOrderWithoutDuplicates)
{
    agent_role_t* role = role_new("Ops");
    // Adding "B" twice keeps one copy, but "b" is kept separately, so parent lists compare names
    // exactly and keep their insertion order.
    for (const char* p : {"B", "A", "B", "b"}) EXPECT_EQ(role_add_parent(role, p), 0);
    EXPECT_EQ(items(role->ar_parents), (Strings{"B", "A", "b"}));
    EXPECT_EQ(role_remove_parent(role, "B"), 0);
    EXPECT_EQ(role_remove_parent(role, "absent"), 0);
    EXPECT_EQ(items(role->ar_parents), (Strings{"A", "b"}));
    // role_add_grant_api_cap stores "x" as "/api/x", so the following role_add_grant_caps adds a
    // duplicate and the list keeps one entry.
    EXPECT_EQ(role_add_grant_api_cap(role, "x"), 0);
    EXPECT_EQ(role_add_grant_caps(role, "/api/x"), 0);
    EXPECT_EQ(items(role->ar_grant_caps), Strings{"/api/x"});
    EXPECT_EQ(role_remove_grant_caps(role, "/api/x"), 0);
    EXPECT_EQ(items(role->ar_grant_caps), Strings{});
    role_delete(role);

    // "ops" in the source merges into "Ops" in the target. Parents and grants are appended without
    // duplicates, and a role missing from the target is added.
    stab_t* into = role_string_to_table("Ops:A:/a");
    stab_t* from = role_string_to_table("ops:A,B:/a,/b;New::/n");
    EXPECT_EQ(role_table_merge(into, from), 0);
    EXPECT_EQ(items(role_table_get(into, "Ops")->ar_parents), (Strings{"A", "B"}));
    EXPECT_EQ(items(role_table_get(into, "Ops")->ar_grant_caps), (Strings{"/a", "/b"}));
    EXPECT_EQ(items(role_table_get(into, "New")->ar_grant_caps), Strings{"/n"});
    // role_table_ensure returns the existing entry for any spelling of its name instead of adding
    // a second one.
    EXPECT_EQ(role_table_ensure(into, "NEW"), role_table_get(into, "New"));
    stab_delete(from);
    stab_delete(into);
}

// ---- Administrative operations ---------------------------------------------

namespace {

// The whole state as text, to show what an operation changed.
std::string snapshot(acl_t* acl)
{
    // Defined roles, user map, the all-defaults switch and both switched-off lists, joined with
    // "|". Comparing it before and after a call shows whether anything changed.
    return take(role_table_to_string(acl->acl_defined_roles)) + "|" +
           take(role_usermap_to_string(acl->acl_user_map)) + "|" +
           std::to_string(acl->acl_no_default_acls) + "|" +
           take(str_join(acl->acl_non_default_roles, ",")) + "|" +
           take(str_join(acl->acl_non_default_caps, ","));
}

}  // namespace

TEST_F(Role, AdministrativeChecksRefuseWithCodeAndText)
{
    using Op = std::function<int(acl_t*, const char**)>;
    // Builds an operation that calls acl_modify_role on "Ops". The vectors are captured by value,
    // and the arrays are made only when the operation runs. With both_r or both_c false and an
    // empty remove list, null is passed in place of an empty array.
    auto modify = [](Strings add_r, Strings rm_r, Strings add_c, Strings rm_c, bool both_r = true,
                     bool both_c = true) {
        return [=](acl_t* acl, const char** reason) {
            List ar(add_r), rr(rm_r), ac(add_c), rc(rm_c);
            return acl_modify_role(acl, "Ops", ar.a, both_r || !rm_r.empty() ? rr.a : nullptr, ac.a,
                                   both_c || !rm_c.empty() ? rc.a : nullptr, reason);
        };
    };
    // Same pattern for acl_set_defaults_enabled, with the all-defaults switch left at 0.
    auto defaults = [](Strings en_r, Strings dis_r, Strings en_c, Strings dis_c) {
        return [=](acl_t* acl, const char** reason) {
            List er(en_r), dr(dis_r), ec(en_c), dc(dis_c);
            return acl_set_defaults_enabled(acl, 0, er.a, dr.a, ec.a, dc.a, reason);
        };
    };
    // Every case expects a code, a reason text and an unchanged snapshot, so a refused call must
    // not make part of its change. "create existing" uses "OPS", so the existence check ignores
    // case. "unknown role before conflict" shows that an unknown parent is reported ahead of a
    // conflict.
    struct Case {
        const char* label;
        Op op;
        int code;
        const char* reason;
    } cases[] = {
        {"create existing", [](acl_t* a, const char** r) { return acl_create_role(a, "OPS", r); },
         19008, "Role already exists"},
        {"create bad name", [](acl_t* a, const char** r) { return acl_create_role(a, "a/b", r); },
         19006, "Role name contains an invalid character"},
        {"create existing bad name",  // existence is checked first
         [](acl_t* a, const char** r) { return acl_create_role(a, "Ops", r); }, 19008,
         "Role already exists"},
        {"destroy default only",
         [](acl_t* a, const char** r) { return acl_destroy_role(a, "Monitoring User", r); }, 19007,
         "Role not found"},
        {"modify unknown role",
         [](acl_t* a, const char** r) {
             return acl_modify_role(a, "Nope", nullptr, nullptr, nullptr, nullptr, r);
         },
         19007, "Role not found"},
        {"modify unknown parent", modify({"Nope"}, {}, {}, {}), 19007, "Role not found"},
        {"modify parent on both lists", modify({"Base"}, {"Base"}, {}, {}), 19009,
         "Conflicting arguments"},
        {"modify parent twice in one list", modify({"Base", "Base"}, {}, {}, {}), 19009,
         "Conflicting arguments"},
        {"modify bad capability", modify({}, {}, {"/api/a,b"}, {}), 19011,
         "Capability contains invalid characters"},
        {"modify capability on both lists", modify({}, {}, {"/api/a"}, {"/api/a"}), 19009,
         "Conflicting arguments"},
        {"unknown role before conflict", modify({"Base", "Nope"}, {"Base"}, {}, {}), 19007,
         "Role not found"},
        {"map to unknown role",
         [](acl_t* a, const char** r) { return acl_map_user(a, "bob", "Nope", r); }, 19007,
         "Role not found"},
        {"map bad user name",
         [](acl_t* a, const char** r) { return acl_map_user(a, "bob:x", "Ops", r); }, 19006,
         "User name contains an invalid character"},
        {"defaults unknown role", defaults({}, {"Nope"}, {}, {}), 19007, "Role not found"},
        {"defaults role on both lists", defaults({"Monitoring User"}, {"Monitoring User"}, {}, {}),
         19009, "Conflicting arguments"},
        {"defaults bad capability", defaults({}, {}, {}, {"/api/a;b"}), 19011,
         "Capability contains invalid characters"},
        {"defaults capability on both lists", defaults({}, {}, {"/api/a"}, {"/api/a"}), 19009,
         "Conflicting arguments"},
    };
    // A fresh Acl with Ops and Base defined for each case, so no case sees another's changes.
    for (const auto& c : cases) {
        Acl acl;
        ASSERT_EQ(acl_create_role(acl.acl, "Ops", nullptr), 0);
        ASSERT_EQ(acl_create_role(acl.acl, "Base", nullptr), 0);
        const std::string before = snapshot(acl.acl);
        const char* reason = nullptr;
        EXPECT_EQ(c.op(acl.acl, &reason), c.code) << c.label;
        EXPECT_STREQ(reason, c.reason) << c.label;
        EXPECT_EQ(snapshot(acl.acl), before) << c.label;
    }
}

TEST_F(Role, AdministrativeChangesTakeEffect)
{
    Acl acl;
    // Starts non-null, so the expectation below shows that a successful call sets the reason to
    // null.
    const char* reason = "unset";
    // A defined role may share its name with a default role.
    EXPECT_EQ(acl_create_role(acl.acl, "Monitoring User", &reason), 0);
    EXPECT_EQ(reason, nullptr);
    ASSERT_EQ(acl_create_role(acl.acl, "Ops", nullptr), 0);
    ASSERT_EQ(acl_create_role(acl.acl, "Base", nullptr), 0);
    EXPECT_EQ(acl.check("Ops", "/api/system-get-info"), ROLE_ACCESS_DENIED);

    List add_r({"Base", "Monitoring User"}), add_c({"/api/a", "/api/b"});
    ASSERT_EQ(acl_modify_role(acl.acl, "Ops", add_r.a, nullptr, add_c.a, nullptr, nullptr), 0);
    // The same check was denied before the change, so the lookup table used by checks must be
    // rebuilt after acl_modify_role.
    EXPECT_EQ(acl.check("Ops", "/api/system-get-info"), ROLE_ACCESS_GRANTED);  // cache dropped
    // Removal runs before addition, so a parent can be moved to the end.
    List rm_r({"Base"}), add_r2({"Base"}), rm_c({"/api/a"});
    // A parent on both the add and remove lists is refused as a conflict even though removal runs
    // first, so moving a parent takes two calls.
    ASSERT_EQ(acl_modify_role(acl.acl, "Ops", add_r2.a, rm_r.a, nullptr, rm_c.a, nullptr), 19009);
    ASSERT_EQ(acl_modify_role(acl.acl, "Ops", nullptr, rm_r.a, nullptr, rm_c.a, nullptr), 0);
    ASSERT_EQ(acl_modify_role(acl.acl, "Ops", add_r2.a, nullptr, nullptr, nullptr, nullptr), 0);
    agent_role_t* ops = role_table_get(acl.acl->acl_defined_roles, "Ops");
    EXPECT_EQ(items(ops->ar_parents), (Strings{"Monitoring User", "Base"}));
    EXPECT_EQ(items(ops->ar_grant_caps), Strings{"/api/b"});

    // The second mapping replaces the first because user names match without regard to case; the
    // role name is stored as given ("ops").
    ASSERT_EQ(acl_map_user(acl.acl, "HOST\\bob", "Base", nullptr), 0);
    ASSERT_EQ(acl_map_user(acl.acl, "host\\BOB", "ops", nullptr), 0);  // replaces
    EXPECT_EQ(take(acl_user_role(acl.acl, "HOST\\bob")), "ops");

    // Destroying a role takes it out of every parent list, in any spelling;
    // a defined role named like a default role leaves the lists alone.
    ASSERT_EQ(
        acl_modify_role(acl.acl, "Monitoring User", add_r2.a, nullptr, nullptr, nullptr, nullptr),
        0);
    // Base is removed from the parents of both Ops and the defined Monitoring User, although it is
    // spelled "BASE" here.
    ASSERT_EQ(acl_destroy_role(acl.acl, "BASE", nullptr), 0);
    EXPECT_EQ(items(ops->ar_parents), Strings{"Monitoring User"});
    EXPECT_EQ(role_table_get(acl.acl->acl_defined_roles, "Base"), nullptr);
    // Destroying the defined Monitoring User leaves Ops's parent entry in place, since a default
    // role of that name still exists.
    ASSERT_EQ(acl_destroy_role(acl.acl, "Monitoring User", nullptr), 0);
    EXPECT_EQ(items(ops->ar_parents), Strings{"Monitoring User"});
    EXPECT_EQ(take(acl_user_role(acl.acl, "HOST\\bob")), "ops");  // mapping stays
}

TEST_F(Role, DefaultSwitches)
{
    Acl acl;
    // "Authenticated User" appears twice; the stored list keeps one copy.
    List off_r({"Authenticated User", "Monitoring User", "Authenticated User"});
    List off_c({"/api/xxx-echo", "/api/admin-get-user-map"});
    ASSERT_EQ(acl_set_defaults_enabled(acl.acl, 0, nullptr, off_r.a, nullptr, off_c.a, nullptr), 0);
    EXPECT_EQ(items(acl.acl->acl_non_default_roles),
              (Strings{"Authenticated User", "Monitoring User"}));
    // Management User loses system-get-info because its inheritance runs through the switched-off
    // Authenticated User, while admin-get-role-table is its own grant and stays.
    EXPECT_EQ(acl.check("Management User", "/api/system-get-info"), ROLE_ACCESS_DENIED);
    EXPECT_EQ(acl.check("Management User", "/api/admin-get-user-map"), ROLE_ACCESS_DENIED);
    EXPECT_EQ(acl.check("Management User", "/api/admin-get-role-table"), ROLE_ACCESS_GRANTED);

    List on_r({"Authenticated User"}), on_c({"/api/admin-get-user-map"});
    ASSERT_EQ(acl_set_defaults_enabled(acl.acl, 0, on_r.a, nullptr, on_c.a, nullptr, nullptr), 0);
    EXPECT_EQ(items(acl.acl->acl_non_default_roles), Strings{"Monitoring User"});
    EXPECT_EQ(items(acl.acl->acl_non_default_caps), Strings{"/api/xxx-echo"});
    EXPECT_EQ(acl.check("Management User", "/api/system-get-info"), ROLE_ACCESS_GRANTED);
    EXPECT_EQ(acl.check("Management User", "/api/xxx-echo"), ROLE_ACCESS_DENIED);

    // With all defaults off the lists are neither checked nor changed.
    List unknown({"Nope"});
    // With the all-defaults switch set, the unknown role name is accepted, and every default grant
    // is gone, Management User's own included.
    ASSERT_EQ(acl_set_defaults_enabled(acl.acl, 1, unknown.a, nullptr, nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(acl.acl->acl_no_default_acls, 1);
    EXPECT_EQ(items(acl.acl->acl_non_default_roles), Strings{"Monitoring User"});
    EXPECT_EQ(acl.check("Management User", "/api/admin-get-role-table"), ROLE_ACCESS_DENIED);
    // A refused call leaves the switch for all defaults as it was.
    EXPECT_EQ(acl_set_defaults_enabled(acl.acl, 0, unknown.a, nullptr, nullptr, nullptr, nullptr),
              19007);
    EXPECT_EQ(acl.acl->acl_no_default_acls, 1);
}

TEST_F(Role, PluginGrants)
{
    Acl acl;
    // Merges role-table text into the default grants and returns 1. A grant added to Monitoring
    // User reaches Authenticated User through inheritance, and an unknown role such as Fresh is
    // created.
    ASSERT_EQ(acl_merge_default_grants(
                  acl.acl, "Management User::/api/a,/api/b;Monitoring User::/api/a;Fresh::/api/f"),
              1);
    EXPECT_EQ(acl.check("Management User", "/api/b"), ROLE_ACCESS_GRANTED);
    EXPECT_EQ(acl.check("Authenticated User", "/api/a"), ROLE_ACCESS_GRANTED);
    EXPECT_EQ(acl.check("Fresh", "/api/f"), ROLE_ACCESS_GRANTED);
    // Text with one colon is malformed, so the merge returns 0.
    EXPECT_EQ(acl_merge_default_grants(acl.acl, "Management User:/api/c"), 0);

    List all({"/api/a"});
    // Arguments: the list of all API capabilities, a user name, a short capability name, and on or
    // off. "admin" reaches Management User and "c" becomes "/api/c", which is also appended to the
    // list.
    EXPECT_EQ(acl_set_api_capability(acl.acl, all.a, "admin", "c", 1), 1);
    EXPECT_EQ(acl.check("Management User", "/api/c"), ROLE_ACCESS_GRANTED);
    // Switching "a" off for guest removes it from Monitoring User only; Management User keeps it
    // as its own merged grant.
    EXPECT_EQ(acl_set_api_capability(acl.acl, all.a, "guest", "a", 0), 1);
    EXPECT_EQ(acl.check("Monitoring User", "/api/a"), ROLE_ACCESS_DENIED);
    EXPECT_EQ(acl.check("Management User", "/api/a"), ROLE_ACCESS_GRANTED);  // own grant
    // Both calls return 1 yet change nothing: "diag" is not acted on, and "Admin" is not matched
    // because user names are compared exactly here. The final list shows that neither added
    // "/api/d".
    EXPECT_EQ(acl_set_api_capability(acl.acl, all.a, "diag", "d", 1), 1);    // ignored
    EXPECT_EQ(acl_set_api_capability(acl.acl, all.a, "Admin", "d", 1), 1);   // exact names
    EXPECT_EQ(acl.check("Management User", "/api/d"), ROLE_ACCESS_DENIED);
    EXPECT_EQ(items(all.a), (Strings{"/api/a", "/api/c"}));
}

TEST_F(Role, OutOfMemoryFailsCleanly)
{
    Acl acl;
    ASSERT_EQ(acl_create_role(acl.acl, "Ops", nullptr), 0);
    {
        // While this object lives, allocations fail. Creating a role and building the lookup table
        // both report 13114, and parsing and acl_new return null.
        FailingAllocations failing;
        const char* reason = nullptr;
        EXPECT_EQ(acl_create_role(acl.acl, "New", &reason), 13114);
        EXPECT_STREQ(reason, "Not enough memory");
        EXPECT_EQ(acl.check("Management User", "/api/system-get-info"), 13114);
        EXPECT_EQ(role_string_to_table("Ops::"), nullptr);
        EXPECT_EQ(acl_new(nullptr, nullptr, nullptr), nullptr);
    }
    // The next check builds the lookup table again.
    EXPECT_EQ(acl.check("Management User", "/api/system-get-info"), ROLE_ACCESS_GRANTED);
    // After the failing scope ends, the check succeeds, so the failed build left nothing behind
    // that blocks a rebuild.
    EXPECT_NE(log().find("Unable to allocate memory"), std::string::npos);
}

TEST_F(Role, ChecksRunBesideChanges)
{
    Acl acl;
    ASSERT_EQ(acl_create_role(acl.acl, "Ops", nullptr), 0);
    // Atomic because all four checker threads may write it.
    std::atomic<bool> wrong{false};
    std::vector<std::thread> checkers;
    // Four threads run 300 checks each while the main thread adds and removes the grant. Any
    // result other than granted or denied marks a failure.
    for (int t = 0; t < 4; ++t)
        checkers.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                const int rc = acl.check("Ops", "/api/x");
                if (rc != ROLE_ACCESS_GRANTED && rc != ROLE_ACCESS_DENIED) wrong = true;
            }
        });
    List cap({"/api/x"});
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(acl_modify_role(acl.acl, "Ops", nullptr, nullptr, cap.a, nullptr, nullptr), 0);
        EXPECT_EQ(acl_modify_role(acl.acl, "Ops", nullptr, nullptr, nullptr, cap.a, nullptr), 0);
    }
    EXPECT_EQ(acl_modify_role(acl.acl, "Ops", nullptr, nullptr, cap.a, nullptr, nullptr), 0);
    // The threads capture acl by reference and are joined before it is destroyed; the grant added
    // last makes the final check granted.
    for (auto& t : checkers) t.join();
    EXPECT_FALSE(wrong);
    EXPECT_EQ(acl.check("Ops", "/api/x"), ROLE_ACCESS_GRANTED);
}

// ---- Store -----------------------------------------------------------------

TEST_F(RoleStore, SaveThenLoadRoundTrip)
{
    {
        // The block ends this object's life before the store is read, so the values checked come
        // from the store alone.
        Acl acl(kAclKey);
        ASSERT_EQ(acl_create_role(acl.acl, "Ops", nullptr), 0);
        List parents({"Monitoring User"}), caps({"/api/x"});
        ASSERT_EQ(acl_modify_role(acl.acl, "Ops", parents.a, nullptr, caps.a, nullptr, nullptr), 0);
        ASSERT_EQ(acl_map_user(acl.acl, "HOST\\bob", "Ops", nullptr), 0);
        List off_r({"Authenticated User"}), off_c({"/api/xxx-echo", "/api/xxx-noop"});
        ASSERT_EQ(acl_set_defaults_enabled(acl.acl, 0, nullptr, off_r.a, nullptr, off_c.a, nullptr),
                  0);
    }
    // Lists are stored comma-joined and the role table as its text form; the user map is compared
    // only against a re-save, below.
    EXPECT_EQ(stored("NonDefaultCaps"), "/api/xxx-echo,/api/xxx-noop");
    EXPECT_EQ(stored("NonDefaultRoles"), "Authenticated User");
    EXPECT_EQ(stored("Roles"), "Ops:Monitoring User:/api/x");

    Acl loaded(kAclKey);
    ASSERT_EQ(acl_load(loaded.acl), 1);
    EXPECT_EQ(take(acl_user_role(loaded.acl, "host\\bob")), "Ops");
    EXPECT_EQ(take(acl_user_role(loaded.acl, "guest")), "Monitoring User");
    EXPECT_EQ(items(loaded.acl->acl_non_default_caps), (Strings{"/api/xxx-echo", "/api/xxx-noop"}));
    EXPECT_EQ(loaded.check("Ops", "/api/x"), ROLE_ACCESS_GRANTED);
    EXPECT_EQ(loaded.check("Ops", "/api/system-get-info"), ROLE_ACCESS_GRANTED);
    // Ops still reaches system-get-info through Monitoring User, but Management User does not,
    // because Authenticated User stays switched off after loading.
    EXPECT_EQ(loaded.check("Management User", "/api/system-get-info"), ROLE_ACCESS_DENIED);
    // The user map is read before and after re-saving a loaded object, so a load followed by a
    // save must reproduce the same stored text.
    const std::string user_map = stored("UserMap");
    ASSERT_EQ(acl_save(loaded.acl), 1);
    EXPECT_EQ(stored("UserMap"), user_map);
    EXPECT_EQ(stored("Roles"), "Ops:Monitoring User:/api/x");

    // The key is readable by everyone, writable by its owner only.
    struct stat st {};
    // The key's directory under the registry root must have mode 0755.
    ASSERT_EQ(
        stat((std::string(reg_root()) + "/HKEY_LOCAL_MACHINE/Software/Tarvex/Agent/Acl").c_str(),
             &st),
        0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(RoleStore, AllDefaultsOffIsStoredAsStar)
{
    {
        Acl acl(kAclKey);
        List off_r({"Authenticated User"});
        ASSERT_EQ(acl_set_defaults_enabled(acl.acl, 0, nullptr, off_r.a, nullptr, nullptr, nullptr),
                  0);
        ASSERT_EQ(acl_set_defaults_enabled(acl.acl, 1, nullptr, nullptr, nullptr, nullptr, nullptr),
                  0);
    }
    // With all defaults off, NonDefaultCaps holds "*" and NonDefaultRoles is written empty,
    // although a role had been switched off before.
    EXPECT_EQ(stored("NonDefaultCaps"), "*");
    EXPECT_EQ(stored("NonDefaultRoles"), "");

    // A role list written directly into the store must be ignored on load while NonDefaultCaps is
    // "*".
    store_values({{"NonDefaultRoles", "Monitoring User"}});  // ignored under "*"
    Acl loaded(kAclKey);
    ASSERT_EQ(acl_load(loaded.acl), 1);
    EXPECT_EQ(loaded.acl->acl_no_default_acls, 1);
    EXPECT_EQ(array_size(loaded.acl->acl_non_default_roles), 0);
    EXPECT_EQ(array_size(loaded.acl->acl_non_default_caps), 0);
    EXPECT_EQ(loaded.check("Monitoring User", "/api/system-get-info"), ROLE_ACCESS_DENIED);
}

TEST_F(RoleStore, LoadFallsBackOnBadOrMissingValues)
{
    // Each case has its own store and an emptied log. The user map expected when the case gives
    // none is the default map, and the caps expectation is the comma-joined switched-off list.
    struct Case {
        const char* label;
        std::vector<std::pair<const char*, const char*>> values;
        const char* warning;  // expected in the log, or null for none
        std::string roles, user_map, caps;
    } cases[] = {
        {"no key", {}, "Failed to open registry key for reading", "", "", ""},
        {"malformed roles",
         {{"Roles", "Ops:/api/x"}, {"UserMap", "bob:Ops"}, {"NonDefaultCaps", "/a,/b,/a,"}},
         "Malformed role table",
         "",
         "bob:Ops",
         "/a,/b"},
        {"malformed user map",
         {{"Roles", "Ops::/api/x"}, {"UserMap", "bob"}},
         "Malformed usermap",
         "Ops::/api/x",
         "",
         ""},
        {"no roles defined", {{"Roles", ""}, {"UserMap", "bob:Ops"}}, nullptr, "", "bob:Ops", ""},
    };
    for (const auto& c : cases) {
        tvx_test::TempDir store_dir;
        setenv("TARVEX_REGISTRY", store_dir.path().c_str(), 1);
        msgs_flush(1);
        // Emptied so that a warning from an earlier case cannot satisfy this one.
        tvx_test::write_file(logs.file("application.log"), "");
        if (!c.values.empty()) store_values(c.values);
        Acl acl(kAclKey);
        // A role added before loading must be gone afterwards, so acl_load replaces the role table
        // instead of merging into it.
        ASSERT_NE(role_table_ensure(acl.acl->acl_defined_roles, "Stale"), nullptr);  // replaced
        ASSERT_EQ(acl_load(acl.acl), 1) << c.label;
        EXPECT_EQ(take(role_table_to_string(acl.acl->acl_defined_roles)), c.roles) << c.label;
        // The default user map is built separately to give the value expected when the stored map
        // is missing or malformed.
        stab_t* defaults = acl_create_default_user_map();
        const std::string default_map = take(role_usermap_to_string(defaults));
        stab_delete(defaults);
        EXPECT_EQ(take(role_usermap_to_string(acl.acl->acl_user_map)),
                  c.user_map.empty() ? default_map : c.user_map)
            << c.label;
        // In "malformed roles", "/a,/b,/a," loads as "/a,/b": the duplicate and the empty trailing
        // item are dropped, and the other values still load.
        EXPECT_EQ(take(str_join(acl.acl->acl_non_default_caps, ",")), c.caps) << c.label;
        msgs_flush(1);
        if (c.warning)
            EXPECT_NE(log().find(c.warning), std::string::npos) << c.label;
        else
            EXPECT_EQ(log().find("Malformed"), std::string::npos) << c.label;
    }
}

TEST_F(RoleStore, UnexpectedTypeLoadsNothingButUnreadableStoreFails)
{
    // Valid roles and user map go in first, so the values that end up loaded show that the wrongly
    // typed value discards them all.
    store_values({{"Roles", "Ops::/api/x"}, {"UserMap", "bob:Ops"}});
    reg_key_t* key = nullptr;
    ASSERT_EQ(reg_open_key_writable(REG_HKEY_LOCAL_MACHINE, kAclKey, &key), REG_OK);
    // A DWORD stored where a string is read makes acl_load skip every stored value while still
    // returning 1.
    ASSERT_EQ(reg_set_dword(key, "NonDefaultRoles", 5), REG_OK);
    // File holding the key's values; it is later replaced by a directory so that reading the store
    // fails.
    const std::string values = std::string(reg_key_directory(key)) + "/.values";
    reg_close_key(key);
    {
        Acl acl(kAclKey);
        ASSERT_EQ(acl_load(acl.acl), 1);
        EXPECT_EQ(stab_size(acl.acl->acl_defined_roles), 0);
        // bob falls back to Authenticated User because the stored mapping to Ops was not loaded.
        EXPECT_EQ(take(acl_user_role(acl.acl, "bob")), "Authenticated User");
        msgs_flush(1);
        EXPECT_NE(log().find("Acl not loaded due to unexpected registry type 4"),
                  std::string::npos);
    }
    // A store that cannot be read fails the load and keeps the tables, so
    // the next save cannot overwrite the stored ones with defaults.
    ASSERT_EQ(std::remove(values.c_str()), 0);
    // A directory in place of the values file makes both reading and writing the store fail.
    ASSERT_EQ(mkdir(values.c_str(), 0700), 0);
    Acl acl(kAclKey);
    const char* reason = nullptr;
    // A change that cannot be stored is reported, though it stays in effect.
    EXPECT_EQ(acl_create_role(acl.acl, "Kept", &reason), 13114);
    EXPECT_STREQ(reason, "Cannot save the access control tables");
    // The failed load returns 0 and leaves the in-memory tables as they were, so Kept survives.
    EXPECT_EQ(acl_load(acl.acl), 0);
    EXPECT_NE(role_table_get(acl.acl->acl_defined_roles, "Kept"), nullptr);
    // Removes the directory made above from the store.
    rmdir(values.c_str());
}
