#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "agent.h"
#include "auth.h"
#include "base/array.h"
#include "base/pool.h"
#include "base/stab.h"
#include "http/https_util.h"
#include "persist.h"
#include "plugins.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"
#include "support.h"

namespace {

using tvx_test::free_port;
using tvx_test::take;

// "passed", or the errno of the first failed call of a reply.
std::string outcome(const std::string& reply)
{
    std::smatch m;
    if (!std::regex_search(reply, m, std::regex("<results[^>]*status=\"(\\w+)\""))) return reply;
    if (m[1] == "passed") return "passed";
    std::regex_search(reply, m, std::regex("errno=\"(\\d+)\""));
    return m[1];
}

std::string call(agent_t* agent, const char* user, const std::string& body)
{
    return take(qapi_execute(agent->api_server, user,
                             ("<tarvex version=\"1.3\">" + body + "</tarvex>").c_str(), nullptr));
}

int count(array_t* strings, const std::string& wanted)
{
    int n = 0;
    for (int i = 0; i < array_size(strings); ++i)
        if (wanted == static_cast<const char*>(array_get(strings, i))) ++n;
    return n;
}

std::vector<std::string> plugin_names(agent_t* agent)
{
    std::vector<std::string> names;
    for (int i = 0; i < array_size(agent->plugins); ++i)
        names.push_back(static_cast<agent_plugin_inst_t*>(array_get(agent->plugins, i))->name);
    return names;
}

// Local accounts are never asked: every name is unknown.
int no_accounts(const char*, const char*, char**)
{
    return 3;
}

void noop_handler(ox_apicontext*, ox_elem*, ox_elem*) {}

// Each test runs in a directory of its own holding the plugins it installs,
// with its own store, log and trace of plugin entry calls.
class AgentPlugins : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // One certificate for all tests: generating a key per agent is slow.
        certificate_ = https_self_signed_certificate("localhost", "Host Agent", "Tarvex");
    }
    static void TearDownTestSuite() { pool_default_free(certificate_); }

    void SetUp() override
    {
        msgs_flush(1);
        syslog_force_directory(logs.path().c_str());
        ::setenv("TARVEX_REGISTRY", store.path().c_str(), 1);
        ::setenv("TVX_TESTPLUGIN_TRACE", work.file("trace").c_str(), 1);
        ASSERT_NE(certificate_, nullptr);
        ASSERT_TRUE(persist_cert_save(AGENT_CERT_KEY, certificate_));
        configure({});
        char here[PATH_MAX];
        ASSERT_NE(::getcwd(here, sizeof here), nullptr);
        previous_dir = here;
        ASSERT_EQ(::chdir(work.path().c_str()), 0);
    }
    void TearDown() override
    {
        EXPECT_EQ(::chdir(previous_dir.c_str()), 0);
        ::unsetenv("TARVEX_REGISTRY");
        ::unsetenv("TVX_TESTPLUGIN_TRACE");
        msgs_flush(1);
    }

    // Free ports plus the given options in the store.
    void configure(std::vector<std::pair<std::string, std::string>> values)
    {
        values.emplace_back("HTTP-Port", std::to_string(free_port()));
        values.emplace_back("HTTPS-Port", std::to_string(free_port()));
        stab_t* config = stab_new(nullptr);
        for (const auto& [name, value] : values) stab_add(config, name.c_str(), value.c_str());
        ASSERT_TRUE(persist_config_save(AGENT_CONFIG_KEY, config));
        stab_delete(config);
    }

    // Puts a built test plugin into the working directory under a name.
    void install(const std::string& plugin, const std::string& as = "")
    {
        const std::string source = std::string(TVX_TEST_PLUGIN_DIR) + "/" + plugin + ".so";
        const std::string target = work.file(as.empty() ? plugin + ".so" : as);
        ASSERT_EQ(::symlink(source.c_str(), target.c_str()), 0) << target;
    }

    std::string log() const { return tvx_test::read_file(logs.file("application.log")); }
    std::string trace() const { return tvx_test::read_file(work.file("trace")); }

    static char* certificate_;
    tvx_test::TempDir logs;
    tvx_test::TempDir store;
    tvx_test::TempDir work;
    std::string previous_dir;
};

char* AgentPlugins::certificate_ = nullptr;

}  // namespace

TEST_F(AgentPlugins, OnlyMatchingFilesAreLoadedAndBrokenOnesSkipped)
{
    for (const char* name : {"Plugin_testhello.so", "plugin-testhello.so", "plugin_testhello.so.1",
                             "plugin_testhello.SO", "plugin_.so", "plugin_test.hello.so"})
        install("plugin_testhello", name);
    install("plugin_testnoentry");
    install("plugin_testlegacy");
    tvx_test::write_file(work.file("plugin_broken.so"), "not a library");

    agent_t* agent = agent_create();
    ASSERT_NE(agent, nullptr);
    EXPECT_EQ(plugin_names(agent), std::vector<std::string>{"plugin_testlegacy"});
    EXPECT_EQ(trace().find("testhello"), std::string::npos) << trace();
    agent_destroy(agent);

    const std::string text = log();
    EXPECT_NE(text.find("Failed to get plugin entry point"), std::string::npos);
    EXPECT_NE(text.find("plugin_testnoentry exports neither plugin_main2 nor plugin_main"),
              std::string::npos);
    // The loader's own reason follows the failure, naming the file.
    EXPECT_TRUE(std::regex_search(text, std::regex("Failed to load plugin_broken library\n.*"
                                                   "\\./plugin_broken\\.so: ")))
        << text;
    EXPECT_NE(text.find("Loaded plugin_testlegacy"), std::string::npos);
}

TEST_F(AgentPlugins, SecondGenerationPluginIsBoundOptionedStartedAndServed)
{
    install("plugin_testhello");
    configure({{"Testplug-Greeting", "Howdy"}});
    agent_t* agent = agent_create();
    ASSERT_NE(agent, nullptr);
    ASSERT_EQ(array_size(agent->plugins), 1);
    auto* plugin = static_cast<agent_plugin_inst_t*>(array_get(agent->plugins, 0));
    EXPECT_EQ(plugin->interface_version, AGENT_PLUGIN_INTERFACE_2);
    EXPECT_STREQ(plugin->name, "plugin_testhello");
    EXPECT_NE(plugin->module, nullptr);
    EXPECT_NE(plugin->context, nullptr);
    const uint16_t* version = plugin->entries.get_version();
    EXPECT_EQ(std::vector<uint16_t>(version, version + 4), (std::vector<uint16_t>{1, 2, 3, 4}));
    EXPECT_STREQ(plugin->entries.get_release(), "1.2");
    EXPECT_STREQ(reinterpret_cast<const char*>(version + 4), "1.2");

    // Declared capabilities join the agent's, without duplicates.
    EXPECT_EQ(count(agent->all_capabilities, "/api/testplug-hello"), 1);
    EXPECT_EQ(count(agent->all_capabilities, "/api/xxx-noop"), 1);
    EXPECT_EQ(agent->features & 0x100u, 0x100u);
    EXPECT_EQ(take(agent_feature_list(agent)), "testplug");

    // The grant reaches the guest through the default user map; the option
    // was registered before the store was read.
    std::string reply = call(agent, "builtin*guest", "<testplug-hello/>");
    EXPECT_EQ(outcome(reply), "passed");
    EXPECT_NE(reply.find("<greeting>Howdy</greeting><may-manage>false</may-manage>"),
              std::string::npos)
        << reply;
    reply = call(agent, "builtin*admin", "<testplug-hello/>");
    EXPECT_NE(reply.find("<may-manage>true</may-manage>"), std::string::npos) << reply;
    EXPECT_EQ(outcome(call(agent, "", "<testplug-hello/>")), "13003");

    agent_destroy(agent);
    EXPECT_EQ(trace(),
              "testhello:create\ntesthello:add_options\ntesthello:start\n"
              "testhello:destroy\n");
}

TEST_F(AgentPlugins, SkippedPluginsKeepWhatTheyDeclaredBeforeTheFailure)
{
    install("plugin_testnocreate");
    install("plugin_testbadgrants");
    agent_t* agent = agent_create();
    ASSERT_NE(agent, nullptr);
    EXPECT_EQ(array_size(agent->plugins), 0);
    // A failed create comes after the grants and capabilities: both stay.
    EXPECT_EQ(count(agent->all_capabilities, "/api/testplug-nocreate"), 1);
    EXPECT_EQ(acl_check_role_capability(agent->acl, ROLE_MANAGEMENT_USER, "/api/testplug-nocreate"),
              ROLE_ACCESS_GRANTED);
    // Unusable grants come first: nothing else of that plugin is asked.
    EXPECT_EQ(count(agent->all_capabilities, "/api/testplug-badgrants"), 0);
    agent_destroy(agent);
    EXPECT_EQ(trace(), "testnocreate:create\n");  // nothing to destroy

    const std::string text = log();
    EXPECT_NE(text.find("Plugin plugin_testnocreate skipped: it could not create its context"),
              std::string::npos);
    EXPECT_NE(text.find("Malformed role table"), std::string::npos);
    EXPECT_NE(text.find("Plugin plugin_testbadgrants skipped: its default role grants are not a "
                        "valid role table"),
              std::string::npos);
}

TEST_F(AgentPlugins, FailedStartFailsTheAgentAndUnloadsEveryPlugin)
{
    install("plugin_testhello");
    install("plugin_teststartfail");
    EXPECT_EQ(agent_create(), nullptr);
    const std::string calls = trace();
    EXPECT_NE(calls.find("teststartfail:start"), std::string::npos) << calls;
    EXPECT_NE(calls.find("teststartfail:destroy"), std::string::npos) << calls;
    EXPECT_NE(calls.find("testhello:destroy"), std::string::npos) << calls;
    EXPECT_NE(log().find("Plugin plugin_teststartfail failed to start"), std::string::npos);
}

TEST_F(AgentPlugins, FirstGenerationPluginIsBoundThroughTheOlderTable)
{
    install("plugin_testlegacy");
    agent_t* agent = agent_create();
    ASSERT_NE(agent, nullptr);
    ASSERT_EQ(array_size(agent->plugins), 1);
    auto* plugin = static_cast<agent_plugin_inst_t*>(array_get(agent->plugins, 0));
    EXPECT_EQ(plugin->interface_version, AGENT_PLUGIN_INTERFACE_1);
    EXPECT_EQ(plugin->entries.get_all_capabilities, nullptr);
    EXPECT_EQ(plugin->entries.get_default_role_grants, nullptr);
    EXPECT_STREQ(plugin->entries.get_release(), "0.9");
    // Its start granted the API to the guest through the agent.
    EXPECT_EQ(count(agent->all_capabilities, "/api/testplug-legacy"), 1);

    std::string reply = call(agent, "builtin*guest", "<testplug-legacy/>");
    EXPECT_EQ(outcome(reply), "passed") << reply;
    EXPECT_NE(reply.find("<admin-allowed>false</admin-allowed><reason>Builtin user guest is not "
                         "allowed to execute admin-get-role-table"),
              std::string::npos)
        << reply;
    reply = call(agent, "builtin*admin", "<testplug-legacy/>");
    EXPECT_NE(reply.find("<admin-allowed>true</admin-allowed>"), std::string::npos) << reply;
    agent_destroy(agent);
    EXPECT_EQ(trace(), "testlegacy:create\ntestlegacy:start\ntestlegacy:destroy\n");
}

TEST_F(AgentPlugins, ServiceTablesReachTheAgent)
{
    agent_t* agent = agent_create();
    ASSERT_NE(agent, nullptr);
    auth_caches_set_hooks(agent->auth, no_accounts, nullptr);
    const agent_services2_t* s2 = plugins_services2();
    const agent_services1_t* s1 = plugins_services1();

    static const qapi_elem_decl_t decls[] = {{nullptr, nullptr, 0, 0}};
    static const qapi_spec_t table[] = {
        {"agent", "testsvc-noop", noop_handler, "monitoring", 0, -1, 0, decls},
        {nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
    };
    ASSERT_TRUE(s2->add_api_handlers(agent, table, nullptr));
    EXPECT_EQ(outcome(call(agent, "builtin*cmdline", "<testsvc-noop/>")), "passed");
    ASSERT_TRUE(s1->remove_api_handlers(agent, table));
    EXPECT_EQ(outcome(call(agent, "builtin*cmdline", "<testsvc-noop/>")), "13001");
    EXPECT_FALSE(s2->remove_api_handlers(agent, table));
    EXPECT_NE(log().find("Error in qapi_remove_handler_array"), std::string::npos);

    s2->set_features(agent, 0x3, 1);
    s1->set_features(agent, 0x1, 0);
    EXPECT_EQ(agent->features, 0x2u);
    EXPECT_TRUE(s2->set_feature_name(agent, "lun", 1));
    EXPECT_EQ(take(agent_feature_list(agent)), "lun");
    EXPECT_EQ(s2->get_api_daemon(agent), agent->api_daemon);
    EXPECT_EQ(s1->get_api_daemon(agent), agent->api_daemon);

    EXPECT_EQ(take(s2->check_login(agent, "guest", "marble", "127.0.0.1")), "builtin*guest");
    EXPECT_EQ(s2->check_login(agent, "guest", "wrong", "127.0.0.1"), nullptr);
    EXPECT_EQ(s1->check_login(agent, "guest", "marble", "127.0.0.1"), 1);
    EXPECT_EQ(s1->check_login(agent, "guest", "wrong", "127.0.0.1"), 0);

    EXPECT_EQ(s2->check_capability(agent, "/api/xxx-noop", "builtin*guest"), 0);
    EXPECT_EQ(s2->check_capability(agent, "/api/admin-get-role-table", "builtin*guest"), 13003);
    char reason[QAPI_REASON_SIZE] = "";
    EXPECT_EQ(s1->check_api_permission(agent, "admin-get-role-table", "builtin*guest", reason),
              13003);
    EXPECT_STREQ(reason, "Builtin user guest is not allowed to execute admin-get-role-table\n");

    // The older generation grants APIs to the built-in users' roles.
    EXPECT_EQ(s2->check_capability(agent, "/api/testsvc-noop", "builtin*admin"), 13003);
    ASSERT_TRUE(s1->set_api_capability(agent, "admin", "testsvc-noop", 1));
    EXPECT_EQ(s2->check_capability(agent, "/api/testsvc-noop", "builtin*admin"), 0);
    EXPECT_EQ(s2->check_capability(agent, "/api/testsvc-noop", "builtin*guest"), 13003);
    EXPECT_EQ(count(agent->all_capabilities, "/api/testsvc-noop"), 1);
    ASSERT_TRUE(s1->set_api_capability(agent, "admin", "testsvc-noop", 0));
    EXPECT_EQ(s2->check_capability(agent, "/api/testsvc-noop", "builtin*admin"), 13003);
    agent_destroy(agent);

    // A plugin registering its APIs before the API server exists is told so.
    agent_t early{};
    EXPECT_FALSE(s2->add_api_handlers(&early, table, nullptr));
    EXPECT_NE(log().find("Error in qapi_add_handler_array"), std::string::npos);
}
