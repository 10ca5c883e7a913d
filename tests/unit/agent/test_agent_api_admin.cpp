/*
 * Tests the agent's admin APIs against a real agent. SetUp stores free ports in a private store
 * and creates the agent. Each test sends request bodies through qapi_execute as a chosen user,
 * then inspects either the parsed results element (call) or the errno and reason read from the raw
 * reply (outcome). The checks cover capability listing, option reads and writes with masked
 * passwords and all-or-nothing validation, role and user-map changes and their storage, and the
 * default-role switches. They also cover plugin listing, who-am-i, masking of requests for traces,
 * and each handler's behaviour when allocations fail.
 */
#include "api_admin.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "agent.h"
#include "agent_api_table.h"
#include "auth.h"
#include "base/array.h"
#include "base/pool.h"
#include "base/stab.h"
#include "persist.h"
#include "plugins.h"
#include "support.h"

namespace {

using tvx_test::free_port;
using tvx_test::TakenPort;

// Deleter that lets Elem free elements through ox_elem_free when it goes out of scope.
struct ElemFree {
    void operator()(ox_elem* element) const { ox_elem_free(element); }
};
using Elem = std::unique_ptr<ox_elem, ElemFree>;

std::string take(char* text)
{
    return tvx_test::take(text, "");
}

// Serialises the element into a heap string with ox_elem_sprintf_compact and takes ownership of
// it, so tests can search for exact markup.
std::string compact(ox_elem* element)
{
    char* text = nullptr;
    size_t length = 0;
    ox_elem_sprintf_compact(&text, &length, element);
    return take(text);
}

// Names of the direct children in document order, used to check which result elements are present
// and in what order.
std::vector<std::string> child_names(ox_elem* element)
{
    std::vector<std::string> names;
    ox_iterator it = ox_child_iterator(element);
    while (ox_elem* child = ox_iterator_next(&it)) names.emplace_back(ox_elem_name(child));
    return names;
}

// One option item of an admin-set-options request.
std::string option(const std::string& name, const std::string& value)
{
    // name and value are inserted as they are, without escaping, so every caller here passes
    // values free of markup characters.
    return "<admin-option-info><option-name>" + name + "</option-name><option-value>" + value +
           "</option-value></admin-option-info>";
}

std::string set_options(const std::vector<std::pair<std::string, std::string>>& options)
{
    std::string body = "<admin-set-options><options>";
    for (const auto& [name, value] : options) body += option(name, value);
    return body + "</options></admin-set-options>";
}

// Reads the configuration saved under AGENT_CONFIG_KEY rather than the agent's fields, so tests
// can tell an applied value from a stored one. "<absent>" marks a missing name.
std::string stored(const char* name)
{
    stab_t* table = stab_new(nullptr);
    persist_config_load(AGENT_CONFIG_KEY, table);
    std::string value = stab_get_def(table, name, "<absent>");
    stab_delete(table);
    return value;
}

std::string unescape(std::string text)
{
    // "&amp;" is replaced last, so "&amp;lt;" becomes "&lt;" and not "<". Each inner loop replaces
    // every occurrence, searching from the start.
    for (const auto& [entity, plain] :
         {std::pair{"&quot;", "\""}, std::pair{"&apos;", "'"}, std::pair{"&lt;", "<"},
          std::pair{"&gt;", ">"}, std::pair{"&amp;", "&"}})
        for (size_t at; (at = text.find(entity)) != std::string::npos;)
            text.replace(at, std::strlen(entity), plain);
    return text;
}

// Each test runs a real agent on free ports with its own store, and calls
// its APIs as the command-line user (who holds every capability) unless it
// names another caller.
class AgentApiAdmin : public testing::Test {
protected:
    // The variable is set before persist_config_save and agent_create, so both use this test's
    // directory. The HTTPS port is free but isn't kept in a member.
    void SetUp() override
    {
        ::setenv("TARVEX_REGISTRY", dir.path().c_str(), 1);
        http = free_port();
        stab_t* config = stab_new("HTTP-Port", std::to_string(http).c_str(), "HTTPS-Port",
                                  std::to_string(free_port()).c_str(), nullptr);
        ASSERT_TRUE(persist_config_save(AGENT_CONFIG_KEY, config));
        stab_delete(config);
        agent = agent_create();
        ASSERT_NE(agent, nullptr);
    }
    void TearDown() override
    {
        agent_destroy(agent);
        ::unsetenv("TARVEX_REGISTRY");
    }

    // The results element of the one API in body.
    Elem call(const std::string& body, const char* user = "builtin*cmdline")
    {
        // Wraps body in the protocol root at version 1.3. The caller defaults to the command-line
        // user.
        const std::string request = "<tarvex version=\"1.3\">" + body + "</tarvex>";
        const std::string reply =
            take(qapi_execute(agent->api_server, user, request.c_str(), nullptr));
        // If the reply doesn't parse or has no results, the expectation fails and an empty
        // "results" element is returned, so the test can go on.
        Elem root(ox_xml_parse_string(reply.c_str(), -1, nullptr));
        EXPECT_NE(root, nullptr) << reply;
        if (!root) return Elem(ox_elem_new("results"));
        ox_elem* results = ox_elem_child(root.get(), "results");
        EXPECT_NE(results, nullptr) << reply;
        // results is detached so the returned Elem owns it on its own, while root is freed on
        // return.
        return Elem(results ? ox_child_detach(root.get(), results) : ox_elem_new("results"));
    }

    // "passed", or "<errno> <reason>" with the reason as the reply carries
    // it (an XML parser would turn its line ends into blanks).
    std::string outcome(const std::string& body, const char* user = "builtin*cmdline")
    {
        const std::string request = "<tarvex version=\"1.3\">" + body + "</tarvex>";
        const std::string reply =
            take(qapi_execute(agent->api_server, user, request.c_str(), nullptr));
        std::smatch number, reason;
        // A reply without an errno attribute counts as passed. For example, errno="19007" with
        // reason="Role not found" yields "19007 Role not found".
        if (!std::regex_search(reply, number, std::regex("errno=\"(\\d+)\""))) return "passed";
        std::regex_search(reply, reason, std::regex("reason=\"([^\"]*)\""));
        return number.str(1) + " " + unescape(reason.str(1));
    }

    // "name=value" of every admin-get-options item, in output order.
    std::vector<std::string> options()
    {
        Elem results = call("<admin-get-options/>");
        std::vector<std::string> items;
        // Each item under "options" contributes option-name and option-value joined by "=", as in
        // "HTTP-Port=4100".
        ox_iterator it = ox_child_iterator(ox_elem_child(results.get(), "options"));
        while (ox_elem* item = ox_iterator_next(&it))
            items.push_back(std::string(ox_child_get_string(item, "option-name")) + "=" +
                            ox_child_get_string(item, "option-value"));
        return items;
    }

    tvx_test::TempDir dir;
    uint16_t http = 0;
    agent_t* agent = nullptr;
};

bool has(const std::vector<std::string>& items, const std::string& item)
{
    return std::find(items.begin(), items.end(), item) != items.end();
}

}  // namespace

TEST_F(AgentApiAdmin, GetCapabilitiesListsTheAgentApisInTableOrder)
{
    Elem results = call("<admin-get-capabilities/>");
    std::string expected = "<capabilities>";
    // agent_api_table ends at a spec with a null qs_name. The expected text lists every API in
    // table order, each with "/api/" in front.
    for (const qapi_spec_t* spec = agent_api_table; spec->qs_name; ++spec)
        expected += std::string("<admin-capability>/api/") + spec->qs_name + "</admin-capability>";
    expected += "</capabilities>";
    EXPECT_EQ(child_names(results.get()), std::vector<std::string>{"capabilities"});
    EXPECT_NE(compact(results.get()).find(expected), std::string::npos) << compact(results.get());
    // Pins the list at 21 entries, so a change in the table's size must update this count.
    EXPECT_EQ(child_names(ox_elem_child(results.get(), "capabilities")).size(), 21u);
}

TEST_F(AgentApiAdmin, GetOptionsMasksSetPasswordsAndLeavesUnsetOnesOut)
{
    // Table order of the export, every option but the two unset passwords.
    stab_t* exported = stab_new(nullptr);
    opt_export_options(agent->options, exported);
    std::vector<std::string> expected;
    stab_iter_t iter;
    for (const char* name = stab_first(exported, &iter); name; name = stab_next(exported, &iter)) {
        const std::string key = name;
        // The admin and diag passwords are unset at first and missing from the output.
        // Guest-Password is set, so it shows as eight asterisks.
        if (key == "Admin-Password" || key == "Diag-Password") continue;
        expected.push_back(key + "=" +
                           (key == "Guest-Password" ? "********" : stab_get(exported, name)));
    }
    stab_delete(exported);
    EXPECT_EQ(options(), expected);
    EXPECT_TRUE(has(expected, "HTTP-Port=" + std::to_string(http)));

    ASSERT_EQ(outcome(set_options({{"Admin-Password", "s3cret"}})), "passed");
    EXPECT_TRUE(has(options(), "Admin-Password=********"));
    EXPECT_FALSE(has(options(), "Diag-Password=********"));
    // The agent keeps a hash. The store holds the same hash, the plain text appears in neither,
    // and a login with the plain password maps to "builtin*admin".
    const std::string hash = agent->admin_password;
    EXPECT_EQ(stored("Admin-Password"), hash);
    EXPECT_EQ(hash.find("s3cret"), std::string::npos);
    EXPECT_EQ(take(agent_check_login(agent, "admin", "s3cret", "127.0.0.1")), "builtin*admin");

    // Everything read back and sent again changes nothing, passwords included.
    const std::string guest = agent->guest_password;
    std::vector<std::pair<std::string, std::string>> round_trip;
    // Splits at the first '=', so a value that contains '=' stays whole.
    for (const std::string& item : options())
        round_trip.emplace_back(item.substr(0, item.find('=')), item.substr(item.find('=') + 1));
    // Masks sent back leave the passwords alone: both hashes are unchanged, and guest still logs
    // in with "marble".
    ASSERT_EQ(outcome(set_options(round_trip)), "passed");
    EXPECT_EQ(agent->admin_password, hash);
    EXPECT_EQ(agent->guest_password, guest);
    EXPECT_EQ(stored("Admin-Password"), hash);
    EXPECT_EQ(take(agent_check_login(agent, "guest", "marble", "127.0.0.1")), "builtin*guest");
}

TEST_F(AgentApiAdmin, SetOptionsAppliesSeveralChangesAndStoresThem)
{
    // PLX-Name appears twice, to show that items are applied in order within one request.
    ASSERT_EQ(outcome(set_options({{"PLX-Name", "first.example.com"},
                                   {"PLX-Port", "9090"},
                                   {"Remote-Upgrade-Enabled", "yes"},
                                   {"PLX-Name", "mgr.example.com"}})),
              "passed");
    EXPECT_STREQ(agent->plx_name, "mgr.example.com");  // the later item wins
    EXPECT_EQ(agent->plx_port, 9090);
    EXPECT_EQ(agent->remote_upgrade_enabled, 1);
    EXPECT_EQ(stored("PLX-Name"), "mgr.example.com");
    EXPECT_EQ(stored("PLX-Port"), "9090");
    // The boolean "yes" is stored in its canonical form, "1".
    EXPECT_EQ(stored("Remote-Upgrade-Enabled"), "1");
    EXPECT_TRUE(has(options(), "PLX-Port=9090"));
}

TEST_F(AgentApiAdmin, SetOptionsRefusesInvalidItemsAndChangesNothing)
{
    const std::string port = std::to_string(http);
    // Each case is followed by checks that neither the agent nor the store changed. 8080 is the
    // PLX-Port the fresh agent starts with.
    const std::tuple<std::string, std::string> cases[] = {
        {set_options({{"HTTP-Port", "0"}}), "19004 HTTP-Port: \"0\" is not a valid port number.\n"},
        {set_options({{"Bogus", "1"}}), "19004 No option named \"Bogus\".\n"},
        // A valid item beside an invalid one is not applied either.
        {set_options({{"PLX-Port", "9999"}, {"HTTP-Port", "x"}}),
         "19004 HTTP-Port: \"x\" is not a valid number.\n"},
        {"<admin-set-options><options><admin-option-info><option-name>PLX-Port</option-name>"
         "</admin-option-info></options></admin-set-options>",
         "13115 Missing argument: option-value"},
    };
    for (const auto& [body, expected] : cases) {
        EXPECT_EQ(outcome(body), expected) << body;
        EXPECT_EQ(agent->http_port, http);
        EXPECT_EQ(agent->plx_port, 8080);
        EXPECT_EQ(stored("HTTP-Port"), port);
        EXPECT_EQ(stored("PLX-Port"), "8080");
    }
    // Every message, each on its own line.
    const std::string both = outcome(set_options({{"Bogus", "1"}, {"System-ID", "xyz"}}));
    EXPECT_NE(both.find("No option named \"Bogus\".\n"), std::string::npos) << both;
    EXPECT_NE(both.find("System-ID: must be 16 characters long.\n"), std::string::npos) << both;
}

TEST_F(AgentApiAdmin, SetOptionsReportsAFailedUpdateAndKeepsTheStore)
{
    TakenPort taken;
    // The port passes validation, but the listener can't move. The answer is 19005 with one line
    // per item. PLX-Port takes effect, but the store keeps 8080 because nothing is saved after a
    // failed update.
    const std::string result =
        outcome(set_options({{"HTTP-Port", std::to_string(taken.port)}, {"PLX-Port", "9091"}}));
    // rfind with position 0 only matches at the start, so this checks the prefix.
    EXPECT_EQ(result.rfind("19005 ", 0), 0u) << result;
    EXPECT_NE(result.find("Failed to change HTTP Port.\n"), std::string::npos) << result;
    EXPECT_NE(result.find("Changed Palomer Manager Port to 9091.\n"), std::string::npos) << result;
    EXPECT_EQ(agent->http_port, http);
    EXPECT_EQ(agent->plx_port, 9091);  // in effect, unsaved
    EXPECT_EQ(stored("PLX-Port"), "8080");
}

TEST_F(AgentApiAdmin, RoleAndUserMapOperations)
{
    const std::string role = "<role-name>Ops</role-name>";
    ASSERT_EQ(outcome("<admin-create-role>" + role + "</admin-create-role>"), "passed");
    // Ops inherits Monitoring User and gains two capabilities. The next call maps the built-in
    // user diag to Ops.
    ASSERT_EQ(outcome("<admin-modify-role>" + role +
                      "<add-inherit-roles><admin-role>Monitoring User</admin-role>"
                      "</add-inherit-roles><add-capabilities><x>/api/admin-list-plugins</x>"
                      "<x>/api/admin-get-user-map</x></add-capabilities></admin-modify-role>"),
              "passed");
    ASSERT_EQ(outcome("<admin-modify-user-role-mapping><user-name>diag</user-name>" + role +
                      "</admin-modify-user-role-mapping>"),
              "passed");
    // The next capability check sees the new grants.
    EXPECT_EQ(agent_check_capability(agent, "/api/admin-list-plugins", "builtin*diag"), 0);
    // diag gets system-get-info through the inherited Monitoring User. admin-get-role-table comes
    // from neither role, so it is refused with 13003.
    EXPECT_EQ(agent_check_capability(agent, "/api/system-get-info", "builtin*diag"), 0);
    EXPECT_EQ(agent_check_capability(agent, "/api/admin-get-role-table", "builtin*diag"), 13003);
    EXPECT_EQ(outcome("<admin-get-user-map/>", "builtin*diag"), "passed");

    const std::string roles = compact(call("<admin-get-role-table/>").get());
    EXPECT_NE(roles.find("<defined-roles><admin-role-info><role-name>Ops</role-name><inherit-roles>"
                         "<admin-role>Monitoring User</admin-role></inherit-roles>"
                         "<grant-capabilities><admin-capability>/api/admin-list-plugins"
                         "</admin-capability><admin-capability>/api/admin-get-user-map"
                         "</admin-capability></grant-capabilities></admin-role-info>"
                         "</defined-roles>"),
              std::string::npos)
        << roles;
    const std::string map = compact(call("<admin-get-user-map/>").get());
    for (const char* entry :
         {"<admin-user-map-info><user-name>diag</user-name><role-name>Ops</role-name>",
          "<admin-user-map-info><user-name>guest</user-name><role-name>Monitoring User</role-name>",
          "<admin-user-map-info><user-name>admin</user-name><role-name>Management "
          "User</role-name>"})
        EXPECT_NE(map.find(entry), std::string::npos) << map;

    // The changes are stored at once.
    char *caps = nullptr, *off_roles = nullptr, *user_map = nullptr, *stored_roles = nullptr;
    // The four stored strings are heap copies, and each is taken so none leaks. Stored roles read
    // "name:inherited roles:capabilities", with capabilities separated by commas.
    ASSERT_TRUE(acl_store_load(AGENT_ACL_KEY, &caps, &off_roles, &user_map, &stored_roles));
    EXPECT_EQ(take(stored_roles),
              "Ops:Monitoring User:/api/admin-list-plugins,/api/admin-get-user-map");
    EXPECT_NE(take(user_map).find("diag:Ops"), std::string::npos);
    take(caps);
    take(off_roles);

    // Destroying the role removes diag's grant at once.
    ASSERT_EQ(outcome("<admin-destroy-role>" + role + "</admin-destroy-role>"), "passed");
    EXPECT_EQ(agent_check_capability(agent, "/api/admin-list-plugins", "builtin*diag"), 13003);
}

TEST_F(AgentApiAdmin, RoleOperationErrors)
{
    ASSERT_EQ(outcome("<admin-create-role><role-name>Ops</role-name></admin-create-role>"),
              "passed");
    const auto modify = [](const std::string& lists) {
        return "<admin-modify-role><role-name>Ops</role-name>" + lists + "</admin-modify-role>";
    };
    // Role names match regardless of case, so "ops" duplicates "Ops". Naming the same item in both
    // an add and a remove list is a conflict. ';' in names and capabilities, and ':' in user
    // names, are refused.
    const std::tuple<std::string, std::string> cases[] = {
        {"<admin-create-role><role-name>ops</role-name></admin-create-role>",
         "19008 Role already exists"},
        {"<admin-create-role><role-name>Bad;Name</role-name></admin-create-role>",
         "19006 Role name contains an invalid character"},
        {"<admin-destroy-role><role-name>Nobody</role-name></admin-destroy-role>",
         "19007 Role not found"},
        {"<admin-modify-role><role-name>Nobody</role-name></admin-modify-role>",
         "19007 Role not found"},
        {modify("<add-inherit-roles><r>Nobody</r></add-inherit-roles>"), "19007 Role not found"},
        {modify("<add-inherit-roles><r>Monitoring User</r></add-inherit-roles>"
                "<remove-inherit-roles><r>Monitoring User</r></remove-inherit-roles>"),
         "19009 Conflicting arguments"},
        {modify("<add-capabilities><c>/api/a;b</c></add-capabilities>"),
         "19011 Capability contains invalid characters"},
        {modify("<add-capabilities><c>/api/a</c></add-capabilities>"
                "<remove-capabilities><c>/api/a</c></remove-capabilities>"),
         "19009 Conflicting arguments"},
        {"<admin-modify-user-role-mapping><user-name>bob</user-name><role-name>Nobody</role-name>"
         "</admin-modify-user-role-mapping>",
         "19007 Role not found"},
        {"<admin-modify-user-role-mapping><user-name>bob:x</user-name><role-name>Ops</role-name>"
         "</admin-modify-user-role-mapping>",
         "19006 User name contains an invalid character"},
        {"<admin-modify-default-roles-enabled><no-default-acls>maybe</no-default-acls>"
         "</admin-modify-default-roles-enabled>",
         "13115 Invalid boolean value: maybe"},
    };
    // After every refused request, Ops still has no inherited roles and no capabilities.
    for (const auto& [body, expected] : cases) EXPECT_EQ(outcome(body), expected) << body;
    const std::string roles = compact(call("<admin-get-role-table/>").get());
    EXPECT_NE(roles.find("<defined-roles><admin-role-info><role-name>Ops</role-name>"
                         "</admin-role-info></defined-roles>"),
              std::string::npos)
        << roles;
}

TEST_F(AgentApiAdmin, RoleTableWithTheDefaultSwitches)
{
    // With the default switches, five children in this order.
    Elem results = call("<admin-get-role-table/>");
    EXPECT_EQ(child_names(results.get()),
              (std::vector<std::string>{"default-roles", "defined-roles", "no-default-acls",
                                        "non-default-roles", "non-default-capabilities"}));
    const std::string table = compact(results.get());
    for (const char* part :
         {"<admin-role-info><role-name>Unauthenticated User</role-name></admin-role-info>",
          "<admin-role-info><role-name>Management User</role-name><inherit-roles><admin-role>"
          "Authenticated User</admin-role></inherit-roles><grant-capabilities><admin-capability>"
          "/api/admin-list-plugins</admin-capability>",
          "<no-default-acls>false</no-default-acls>"})
        EXPECT_NE(table.find(part), std::string::npos) << part << "\n" << table;

    // Disables one default role and one default capability. They then show up under the
    // non-default lists, and guest is refused xxx-echo.
    ASSERT_EQ(outcome("<admin-modify-default-roles-enabled><no-default-acls>false</no-default-acls>"
                      "<disable-default-roles><r>Authenticated User</r></disable-default-roles>"
                      "<disable-default-capabilities><c>/api/xxx-echo</c>"
                      "</disable-default-capabilities></admin-modify-default-roles-enabled>"),
              "passed");
    const std::string switched = compact(call("<admin-get-role-table/>").get());
    EXPECT_NE(switched.find("<non-default-roles><admin-role>Authenticated User</admin-role>"
                            "</non-default-roles><non-default-capabilities><admin-capability>"
                            "/api/xxx-echo</admin-capability></non-default-capabilities>"),
              std::string::npos)
        << switched;
    EXPECT_EQ(agent_check_capability(agent, "/api/xxx-echo", "builtin*guest"), 13003);

    // Setting no-default-acls to true drops the non-default lists from the table and refuses guest
    // even xxx-noop.
    ASSERT_EQ(outcome("<admin-modify-default-roles-enabled><no-default-acls>true</no-default-acls>"
                      "</admin-modify-default-roles-enabled>"),
              "passed");
    Elem none = call("<admin-get-role-table/>");
    EXPECT_EQ(child_names(none.get()),
              (std::vector<std::string>{"default-roles", "defined-roles", "no-default-acls"}));
    EXPECT_EQ(ox_child_get_string(none.get(), "no-default-acls"), std::string("true"));
    EXPECT_EQ(agent_check_capability(agent, "/api/xxx-noop", "builtin*guest"), 13003);
}

TEST_F(AgentApiAdmin, ListPluginsInLoadOrder)
{
    // With no plugins loaded, an empty "plugins" element is still returned.
    EXPECT_EQ(compact(call("<admin-list-plugins/>").get()),
              "<results status=\"passed\"><plugins/></results>");

    // The last part, 65535, shows that version numbers print as unsigned values: "2.7.1.65535".
    static const uint16_t version[] = {2, 7, 1, 65535};
    agent_plugin_inst_t first{};
    first.name = const_cast<char*>("plugin_one");
    first.entries.get_version = [] { return version; };
    first.entries.get_release = [] { return "2.7"; };
    // second copies first's entries and differs only in name, so the listing order comes from the
    // array alone.
    agent_plugin_inst_t second = first;
    second.name = const_cast<char*>("plugin_two");
    ASSERT_EQ(array_append(agent->plugins, &first), 0);
    ASSERT_EQ(array_append(agent->plugins, &second), 0);
    const std::string listed = compact(call("<admin-list-plugins/>").get());
    array_remove(agent->plugins, &first);  // the agent must not unload them
    array_remove(agent->plugins, &second);
    EXPECT_EQ(listed,
              "<results status=\"passed\"><plugins><admin-plugin-info><plugin-name>plugin_one"
              "</plugin-name><plugin-version>2.7.1.65535</plugin-version><plugin-release>2.7"
              "</plugin-release></admin-plugin-info><admin-plugin-info><plugin-name>plugin_two"
              "</plugin-name><plugin-version>2.7.1.65535</plugin-version><plugin-release>2.7"
              "</plugin-release></admin-plugin-info></plugins></results>");
}

TEST_F(AgentApiAdmin, WhoAmI)
{
    // A built-in account is reported without the "builtin*" prefix and flagged true. Other names,
    // such as "HOST\bob", come back as given and flagged false.
    EXPECT_EQ(compact(call("<admin-who-am-i/>", "builtin*guest").get()),
              "<results status=\"passed\"><user-name>guest</user-name>"
              "<built-in-account>true</built-in-account></results>");
    EXPECT_EQ(compact(call("<admin-who-am-i/>", "HOST\\bob").get()),
              "<results status=\"passed\"><user-name>HOST\\bob</user-name>"
              "<built-in-account>false</built-in-account></results>");
}

TEST_F(AgentApiAdmin, TracesNeverShowPasswordValues)
{
    // Mixes a named password, a password name in another case, an item with no name, and an
    // unrelated API. All three secret values must be hidden while the other values stay.
    const std::string request =
        "<tarvex><admin-set-options><options>" + option("Admin-Password", "pw-admin") +
        option("HTTP-Port", "4100") + option("diag-password", "pw-misspelt") +
        "<admin-option-info><option-value>pw-unnamed</option-value></admin-option-info>"
        "</options></admin-set-options><xxx-echo><input-string>hello</input-string></xxx-echo>"
        "</tarvex>";
    Elem root(ox_xml_parse_string(request.c_str(), -1, nullptr));
    ASSERT_NE(root, nullptr);
    // The masked text is freed with ox_free, and a null result counts as empty.
    char* masked = qapi_masked_request(agent->api_server, root.get());
    const std::string text = masked ? masked : "";
    ox_free(masked);
    for (const char* secret : {"pw-admin", "pw-misspelt", "pw-unnamed"})
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
    EXPECT_NE(text.find("<option-name>Admin-Password</option-name><option-value>********"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("<option-value>4100</option-value>"), std::string::npos) << text;
    EXPECT_NE(text.find("<input-string>hello</input-string>"), std::string::npos) << text;
}

// Every handler fails cleanly, without a crash or a leak, when no memory can
// be had.
TEST_F(AgentApiAdmin, HandlersFailCleanlyWithoutMemory)
{
    // Each handler is paired with a small input it accepts.
    const std::tuple<qapi_handler_fn, std::string> cases[] = {
        {api_admin_create_role, "<i><role-name>Ops</role-name></i>"},
        {api_admin_destroy_role, "<i><role-name>Ops</role-name></i>"},
        {api_admin_get_capabilities, "<i/>"},
        {api_admin_get_options, "<i/>"},
        {api_admin_get_role_table, "<i/>"},
        {api_admin_get_user_map, "<i/>"},
        {api_admin_list_plugins, "<i/>"},
        {api_admin_modify_default_roles_enabled,
         "<i><no-default-acls>0</no-default-acls><enable-default-roles><r>Monitoring User</r>"
         "</enable-default-roles></i>"},
        {api_admin_modify_role, "<i><role-name>Ops</role-name></i>"},
        {api_admin_modify_user_role_mapping,
         "<i><user-name>bob</user-name><role-name>Ops</role-name></i>"},
        {api_admin_set_options, "<i><options>" + option("PLX-Port", "9999") + "</options></i>"},
        {api_admin_who_am_i, "<i/>"},
    };
    // The context is built by hand with the agent as its handler context, and the handlers are
    // called directly rather than through qapi_execute.
    ox_apicontext* context = ox_apicontext_new(agent->api_server, "builtin*cmdline");
    ASSERT_NE(context, nullptr);
    context->ac_handler_context = agent;
    for (const auto& [handler, input_text] : cases) {
        Elem input(ox_xml_parse_string(input_text.c_str(), -1, nullptr));
        // Results start as "passed", so a status of 0 afterwards shows that the handler marked a
        // failure.
        Elem results(ox_results_new("passed", nullptr, -1));
        ASSERT_TRUE(input && results);
        {
            // Allocations fail only within this block, so parsing the inputs and checking the
            // results allocate normally.
            tvx_test::FailingAllocations failing;
            handler(context, input.get(), results.get());
        }
        // Failed; the reason and number need memory of their own.
        EXPECT_EQ(ox_results_status(results.get()), 0) << input_text;
    }
    ox_apicontext_free(context);
    // PLX-Port is still 8080, so set_options applied nothing while allocations failed.
    EXPECT_EQ(agent->plx_port, 8080);
}
