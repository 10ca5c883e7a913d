/*
 * Tests the agent object against a private configuration store. SetUp points TARVEX_REGISTRY at a
 * temporary directory and saves free HTTP and HTTPS ports, so agent_create opens real listeners
 * there. The tests then move ports and check both the listener set and the DTD address written
 * into API replies. They also check that creation with a taken port fails and closes what it
 * opened, and that an unusable stored certificate is replaced. Two standalone tests cover URL
 * building, and feature names and bits on a hand-built agent_t.
 */
#include "agent.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <tuple>

#include "base/pool.h"
#include "base/stab.h"
#include "core_opts.h"
#include "http/https_util.h"
#include "persist.h"
#include "platform/regstore.h"
#include "support.h"

namespace {

using tvx_test::free_port;
using tvx_test::take;
using tvx_test::TakenPort;

// Collects the port of every listener of the agent's API daemon. It returns a set, so comparisons
// don't depend on listener order.
std::set<unsigned> listener_ports(agent_t* agent)
{
    std::set<unsigned> ports;
    httpd_t* httpd = qapid_get_httpd(agent->api_daemon);
    for (int i = 0; i < httpd_listener_count(httpd); ++i)
        ports.insert(httpd_listener_port(httpd, i));
    return ports;
}

// The DTD address the API server writes into its replies.
std::string dtd_of_reply(agent_t* agent)
{
    // Runs a no-op API as the command-line user straight through the API server, with no HTTP
    // involved.
    const std::string reply =
        take(qapi_execute(agent->api_server, "builtin*cmdline",
                          "<tarvex version=\"1.3\"><xxx-noop/></tarvex>", nullptr));
    // The address lies between "SYSTEM '" (8 characters) and the next quote. Without the marker
    // the whole reply is returned, so a failing find shows it.
    const size_t start = reply.find("SYSTEM '");
    if (start == std::string::npos) return reply;
    return reply.substr(start + 8, reply.find('\'', start + 8) - start - 8);
}

// Each test gets its own store with free ports configured.
class AgentTest : public testing::Test {
protected:
    // The variable is set first, so the saved configuration lands in this test's own directory.
    void SetUp() override
    {
        ::setenv("TARVEX_REGISTRY", dir.path().c_str(), 1);
        http = free_port();
        https = free_port();
        stab_t* config = stab_new("HTTP-Port", std::to_string(http).c_str(), "HTTPS-Port",
                                  std::to_string(https).c_str(), nullptr);
        ASSERT_TRUE(persist_config_save(AGENT_CONFIG_KEY, config));
        stab_delete(config);
    }
    void TearDown() override { ::unsetenv("TARVEX_REGISTRY"); }
    tvx_test::TempDir dir;
    uint16_t http = 0;
    uint16_t https = 0;
};

}  // namespace

TEST_F(AgentTest, PortChangesMoveListenersAndTheDtdAddress)
{
    agent_t* agent = agent_create();
    ASSERT_NE(agent, nullptr);
    EXPECT_EQ(agent->running, 1);
    // One listener per configured port.
    EXPECT_EQ(listener_ports(agent), (std::set<unsigned>{http, https}));
    EXPECT_NE(dtd_of_reply(agent).find(":" + std::to_string(http) + "/tarvex_agent.dtd"),
              std::string::npos);

    // Setting the port already in use returns true and changes nothing.
    EXPECT_TRUE(agent_set_http_port(agent, http));  // same port: nothing to do
    const uint16_t moved = free_port();
    ASSERT_TRUE(agent_set_http_port(agent, moved));
    EXPECT_EQ(agent->http_port, moved);
    EXPECT_EQ(listener_ports(agent), (std::set<unsigned>{moved, https}));
    EXPECT_NE(dtd_of_reply(agent).find(":" + std::to_string(moved) + "/tarvex_agent.dtd"),
              std::string::npos);

    // A port someone else holds: the old listeners stay.
    {
        // TakenPort holds a port for this block only. Moving HTTPS onto it fails and leaves
        // https_port and both listeners as they were.
        TakenPort taken;
        EXPECT_FALSE(agent_set_https_port(agent, taken.port));
        EXPECT_EQ(agent->https_port, https);
        EXPECT_EQ(listener_ports(agent), (std::set<unsigned>{moved, https}));
    }
    const uint16_t secure = free_port();
    ASSERT_TRUE(agent_set_https_port(agent, secure));
    EXPECT_EQ(listener_ports(agent), (std::set<unsigned>{moved, secure}));

    // A new stored certificate is picked up by the reload.
    char* fresh = https_self_signed_certificate("reloaded", nullptr, nullptr);
    // The reload copies the newly stored certificate into agent->certificate and keeps the same
    // ports.
    ASSERT_TRUE(persist_cert_save(AGENT_CERT_KEY, fresh));
    ASSERT_TRUE(agent_reload_certificate(agent));
    EXPECT_STREQ(agent->certificate, fresh);
    EXPECT_EQ(listener_ports(agent), (std::set<unsigned>{moved, secure}));
    pool_default_free(fresh);
    agent_destroy(agent);
}

TEST_F(AgentTest, CreationFailsCleanlyWhenAPortIsTaken)
{
    TakenPort taken;
    stab_t* config = stab_new("HTTPS-Port", std::to_string(taken.port).c_str(), nullptr);
    ASSERT_TRUE(persist_config_save(AGENT_CONFIG_KEY, config));
    stab_delete(config);
    EXPECT_EQ(agent_create(), nullptr);
    // The HTTP listener the failed agent had opened is closed again.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Binding the HTTP port from SetUp succeeds only if the failed agent closed the listener it
    // had opened there.
    address.sin_port = htons(http);
    EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(s);
}

TEST_F(AgentTest, UnusableStoredCertificateIsReplaced)
{
    ASSERT_TRUE(persist_cert_save(AGENT_CERT_KEY, "not a certificate"));
    agent_t* agent = agent_create();
    ASSERT_NE(agent, nullptr);
    EXPECT_EQ(https_validate_certificate(agent->certificate, nullptr), 1);
    // The replacement is stored as well: loading the key returns the agent's certificate.
    EXPECT_EQ(take(persist_cert_load(AGENT_CERT_KEY)), agent->certificate);
    agent_destroy(agent);
}

TEST(Agent, BuildUrl)
{
    stab_t* query = stab_new("a", "1 2", nullptr);
    // The passed port (81) always replaces any port in the host, IPv6 brackets are kept, and query
    // values are form-encoded, so "1 2" becomes "1+2".
    const std::tuple<const char*, const char*, stab_t*, const char*> cases[] = {
        {"example.com", "/x", nullptr, "http://example.com:81/x"},
        {"example.com:9999", "/x", nullptr, "http://example.com:81/x"},
        {"[::1]:4092", "/x", nullptr, "http://[::1]:81/x"},
        {"h", "/p", query, "http://h:81/p?a=1+2"},
    };
    for (const auto& [host, path, q, expected] : cases)
        EXPECT_EQ(take(agent_build_url("http", host, 81, path, q)), expected) << host;
    stab_delete(query);
    // A null host uses the machine's host name. The buffer is zeroed, and one byte is held back so
    // the name stays terminated.
    char name[1024] = "";
    ::gethostname(name, sizeof name - 1);
    EXPECT_EQ(take(agent_build_url("https", nullptr, 1, "/", nullptr)),
              std::string("https://") + name + ":1/");
}

TEST(Agent, FeatureNamesAndBits)
{
    // Only the lock and the name table are set, which is what the feature calls here use.
    agent_t agent{};
    agent.state_lock = zthread_rmutex_new();
    agent.feature_names = stab_new(nullptr);
    EXPECT_EQ(agent_feature_list(&agent), nullptr);
    agent_toggle_feature_name(&agent, "lun", 1);
    agent_toggle_feature_name(&agent, "fcp", 1);
    agent_toggle_feature_name(&agent, "iscsi", 0);
    const std::string list = take(agent_feature_list(&agent));
    // The order of names in the list isn't fixed, so both orders pass. Turning off "iscsi", which
    // was never added, has no effect.
    EXPECT_TRUE(list == "lun, fcp" || list == "fcp, lun") << list;
    agent_toggle_feature_name(&agent, "LUN", 0);  // names ignore case
    EXPECT_EQ(take(agent_feature_list(&agent)), "fcp");
    // 0x5 sets bits 0 and 2. Clearing 0x4 then leaves 0x1.
    agent_set_features(&agent, 0x5, 1);
    agent_set_features(&agent, 0x4, 0);
    EXPECT_EQ(agent.features, 0x1u);
    stab_delete(agent.feature_names);
    zthread_rmutex_delete(agent.state_lock);
}
