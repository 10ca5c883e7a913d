/*
 * Tests for the core option set. A fixture builds an agent with only a lock, an option set and a
 * message array, then registers the core options on it. Each test drives changes through set(),
 * which validates and then applies a one-entry table and returns the messages produced. The tests
 * check registration order and defaults, the exact text of each validation failure, the address
 * rules for the server name, password hashing and masking, and the message each accepted change
 * reports.
 */
#include "core_opts.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "api/opt.h"
#include "auth.h"
#include "base/array.h"
#include "base/pool.h"
#include "base/stab.h"
#include "password.h"

namespace {

// Copies every message into a std::string before emptying the array. Each call to set() therefore
// sees only the messages from its own validate and apply passes.
std::vector<std::string> drain(array_t* messages)
{
    std::vector<std::string> out;
    for (int i = 0; i < array_size(messages); ++i)
        out.emplace_back(static_cast<const char*>(array_get(messages, i)));
    array_empty(messages);
    return out;
}

// An agent holding only what the options touch; it never runs, so port
// changes just store the value.
class CoreOptsTest : public testing::Test {
protected:
    // The lock and the option set must exist before core_opts_register. The ASSERT ends the test
    // at once if registration fails.
    void SetUp() override
    {
        agent.state_lock = zthread_rmutex_new();
        agent.options = opt_options_new();
        messages = array_new(pool_default_free);
        ASSERT_TRUE(core_opts_register(&agent));
    }
    // Deletes the option set first, then frees the six string fields the options filled in, and
    // deletes the lock and message array last.
    void TearDown() override
    {
        opt_options_delete(agent.options);
        for (char* p : {agent.guest_password, agent.admin_password, agent.diag_password,
                        agent.plx_name, agent.system_id, agent.tracelog_modules})
            pool_default_free(p);
        zthread_rmutex_delete(agent.state_lock);
        array_delete(messages);
    }
    // Validates and applies one option as an administrator would.
    std::vector<std::string> set(const char* name, const char* value, int interactive = 1)
    {
        // The table holds a single name/value pair. Validation adds any error message before the
        // apply pass. A value that fails validation is not applied: after the port errors in
        // ValidationMessages, http_port still holds 4092. An interactive value of 0 applies the
        // value as a load would.
        stab_t* table = stab_new(name, value, nullptr);
        opt_validate_options(agent.options, table, messages);
        opt_set_options(agent.options, table, interactive, messages);
        stab_delete(table);
        return drain(messages);
    }
    // Zero-initialised, so every pointer field starts null until a registered option fills it.
    agent_t agent{};
    array_t* messages = nullptr;
};

}  // namespace

TEST_F(CoreOptsTest, DefaultsAndOrder)
{
    // The expected names in registration order, compared position by position below.
    const char* names[] = {
        "Guest-Password", "Admin-Password",     "Diag-Password",   "Remote-Upgrade-Enabled",
        "HTTP-Port",      "HTTPS-Port",         "PLX-Name",        "PLX-Port",
        "System-ID",      "Tracelog-Verbosity", "Tracelog-Modules"};
    ASSERT_EQ(array_size(agent.options->oo_options), 11);
    for (int i = 0; i < 11; ++i)
        EXPECT_STREQ(static_cast<opt_spec_t*>(array_get(agent.options->oo_options, i))->os_name,
                     names[i]);
    // The guest password is kept as a hash of the default, not as plain text, while the admin
    // password starts unset.
    EXPECT_TRUE(password_verify(agent.guest_password, CORE_OPTS_GUEST_DEFAULT));
    EXPECT_EQ(agent.admin_password, nullptr);
    EXPECT_EQ(agent.http_port, 4092);
    EXPECT_EQ(agent.https_port, 4093);
    EXPECT_EQ(agent.plx_port, 8080);
    EXPECT_STREQ(agent.plx_name, "palomermanager");
    ASSERT_NE(agent.system_id, nullptr);
    // The generated default passes its own validation. Applying an unchanged value reports
    // nothing, so zero messages also means the ID was left as it was.
    EXPECT_EQ(set("System-ID", agent.system_id).size(), 0u);  // its own default validates
    EXPECT_EQ(std::string(agent.system_id).find_first_not_of("0123456789abcdef"),
              std::string::npos);

    stab_t* exported = stab_new(nullptr);
    ASSERT_TRUE(opt_export_options(agent.options, exported));
    // All 11 options are exported. The unset admin password appears as "" and the false boolean as
    // "0".
    EXPECT_EQ(stab_size(exported), 11);  // unset texts export as empty text
    EXPECT_STREQ(stab_get(exported, "Admin-Password"), "");
    EXPECT_STREQ(stab_get(exported, "Remote-Upgrade-Enabled"), "0");
    stab_delete(exported);
}

TEST_F(CoreOptsTest, ValidationMessages)
{
    // Each bad value must give exactly one message with this exact text. "-1" and the eleven-digit
    // value fail as numbers, not as port numbers, so negative and overflowing input is rejected at
    // parsing.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"HTTP-Port", "0", "HTTP-Port: \"0\" is not a valid port number."},
        {"HTTP-Port", "70000", "HTTP-Port: \"70000\" is not a valid port number."},
        {"HTTPS-Port", "8o", "HTTPS-Port: \"8o\" is not a valid number."},
        {"PLX-Port", "-1", "PLX-Port: \"-1\" is not a valid number."},
        {"PLX-Port", "99999999999", "PLX-Port: \"99999999999\" is not a valid number."},
        {"Remote-Upgrade-Enabled", "maybe",
         "Remote-Upgrade-Enabled: \"maybe\" is not a recognized boolean."},
        {"System-ID", "0123", "System-ID: must be 16 characters long."},
        {"System-ID", "0123456789abcdeg", "System-ID: 'g' is not a valid character."},
        {"Tracelog-Verbosity", "129", "Tracelog-Verbosity: \"129\" is not in range [0-128]."},
        {"Tracelog-Verbosity", "x", "Tracelog-Verbosity: \"x\" is not a valid number."},
    };
    for (const auto& [name, value, message] : cases) {
        const auto got = set(name, value);
        ASSERT_EQ(got.size(), 1u) << name << "=" << value;
        EXPECT_EQ(got[0], message);
    }
    // 251 characters are rejected and 250 are accepted. The accepted value reports a single change
    // message, so the limit is 250.
    EXPECT_EQ(set("Tracelog-Modules", std::string(251, 'm').c_str()),
              std::vector<std::string>{"Tracelog-Modules: string too long."});
    EXPECT_EQ(set("Tracelog-Modules", std::string(250, 'm').c_str()).size(), 1u);  // "Changed ..."
    // None of the rejected HTTP-Port values reached the agent.
    EXPECT_EQ(agent.http_port, 4092);
}

TEST_F(CoreOptsTest, PlxNameRules)
{
    // Dotted quads need exactly four parts, each no greater than 255, and a bare number is
    // rejected. "1.2.3.x", IPv6 forms, blank text and padded text all pass. The validator is
    // called with null message and context pointers.
    const std::tuple<const char*, bool> cases[] = {
        {"1.2.3.4", true},    {"1.2.3", false},         {"1.2.3.4.5", false}, {"1.2.3.400", false},
        {"12345", false},     {"pm.example.com", true}, {"pm-1", true},       {"fe80::1", true},
        {"a:b", false},       {"::ffff:1.2.3.4", true}, {"   ", true},        {"", true},
        {" 10.0.0.1 ", true}, {"1.2.3.x", true},
    };
    for (const auto& [value, valid] : cases)
        EXPECT_EQ(core_opts_validate_plx_name("PLX-Name", value, nullptr, nullptr) != 0, valid)
            << "'" << value << "'";
    EXPECT_EQ(set("PLX-Name", "1.2.3")[0], "PLX-Name: \"1.2.3\" is not a valid address.");
    // Surrounding spaces are trimmed before the name is stored and reported.
    EXPECT_EQ(set("PLX-Name", " pm.example.com "),
              std::vector<std::string>{"Changed Palomer Manager server to pm.example.com."});
    EXPECT_STREQ(agent.plx_name, "pm.example.com");
    // A blank value clears the name to null instead of storing an empty string.
    EXPECT_EQ(set("PLX-Name", "  "), std::vector<std::string>{"Cleared Palomer Manager server."});
    EXPECT_EQ(agent.plx_name, nullptr);
}

TEST_F(CoreOptsTest, PasswordUpdates)
{
    char* before = agent.guest_password;
    // The mask text leaves the stored hash untouched (same pointer) and reports nothing.
    EXPECT_EQ(set("Guest-Password", AUTH_PASSWORD_MASK).size(), 0u);
    EXPECT_EQ(agent.guest_password, before);
    EXPECT_EQ(set("Guest-Password", "new-one"),
              std::vector<std::string>{"Changed monitoring API password."});
    EXPECT_TRUE(password_verify(agent.guest_password, "new-one"));
    // An empty password disables access by setting the field to null. A second empty value changes
    // nothing and reports nothing.
    EXPECT_EQ(set("Guest-Password", ""),
              std::vector<std::string>{"Disabled monitoring API access."});
    EXPECT_EQ(agent.guest_password, nullptr);
    EXPECT_EQ(set("Guest-Password", "").size(), 0u);  // nothing left to disable
    // Loading takes the stored hash as it is; empty text means none.
    EXPECT_EQ(set("Admin-Password", "c3PiryMjDLszj5k=", 0).size(), 0u);
    EXPECT_STREQ(agent.admin_password, "c3PiryMjDLszj5k=");
    set("Admin-Password", "", 0);
    EXPECT_EQ(agent.admin_password, nullptr);
}

TEST_F(CoreOptsTest, OtherUpdates)
{
    // Setting the current value reports nothing. Each real change below reports one message.
    EXPECT_EQ(set("HTTP-Port", "4092").size(), 0u);
    EXPECT_EQ(set("HTTP-Port", "8092"), std::vector<std::string>{"Changed HTTP Port to 8092."});
    EXPECT_EQ(agent.http_port, 8092);
    EXPECT_EQ(set("HTTPS-Port", "8093"), std::vector<std::string>{"Changed HTTPS Port to 8093."});
    EXPECT_EQ(set("PLX-Port", "81"),
              std::vector<std::string>{"Changed Palomer Manager Port to 81."});
    EXPECT_EQ(set("Remote-Upgrade-Enabled", "yes"),
              std::vector<std::string>{"Enabled remote upgrade."});
    // Uppercase hex is accepted and stored in the case it was given.
    EXPECT_EQ(set("System-ID", "00112233445566AA"),
              std::vector<std::string>{"Changed agent ID to \"00112233445566AA\"."});
    EXPECT_EQ(set("Tracelog-Verbosity", "16"),
              std::vector<std::string>{"Changed tracelog verbosity to 16."});
    EXPECT_EQ(set("Tracelog-Modules", "httpd, authentication"),
              std::vector<std::string>{"Changed tracelog modules to \"httpd, authentication\"."});
    set("Tracelog-Verbosity", "0");
    set("Tracelog-Modules", "");
    // Empty modules text is stored as an empty string, unlike PLX-Name, which becomes null when
    // cleared.
    EXPECT_STREQ(agent.tracelog_modules, "");
}
