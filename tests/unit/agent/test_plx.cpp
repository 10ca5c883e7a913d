// Registration: resolving the server without DNS, the notify request, the
// cycle, and stopping while asleep or during a stalled notify.  The DNS
// service search itself runs end to end through resolv_wrapper.
#include "plx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/pool.h"
#include "runtime/testpoint.h"
#include "scripted_peer.h"
#include "support.h"

using tvx_test::ScriptedPeer;

namespace {

// The agent fields the thread reads, and the lock they are read under.
class FakeAgent {
public:
    // Copies the name, or leaves it null. http_port 4092 is the port the notify request reports.
    FakeAgent(const char* name, uint16_t port)
    {
        agent.state_lock = zthread_rmutex_new();
        agent.plx_name = name ? pstrdup(nullptr, name, AC_HERE) : nullptr;
        agent.plx_port = port;
        agent.http_port = 4092;
    }
    ~FakeAgent()
    {
        pool_free(nullptr, agent.plx_name);
        zthread_rmutex_delete(agent.state_lock);
    }
    // As an option update does: the old name freed under the lock.
    void set_name(const char* name)
    {
        AgentStateLock lock(&agent);
        pool_free(nullptr, agent.plx_name);
        agent.plx_name = pstrdup(nullptr, name, AC_HERE);
    }
    agent_t agent{};
};

// Cycles every second while the object lives.
class FastCycles {
public:
    // Writes a plx-notify interval testpoint file and sets the environment variable before
    // testpoint_start reads it. The destructor stops testpoints before unsetting the variable.
    FastCycles()
    {
        tvx_test::write_file(dir_.file("tp"), "testpoint -m plx-notify -n interval -e 1 -r 1\n");
        setenv("TARVEX_TESTPOINTS", dir_.file("tp").c_str(), 1);
        testpoint_start("unit", 0);
    }
    ~FastCycles()
    {
        testpoint_stop();
        unsetenv("TARVEX_TESTPOINTS");
    }

private:
    tvx_test::TempDir dir_;
};

// Returns the wall time f takes, measured on the steady clock.
double seconds_of(const std::function<void()>& f)
{
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void answer_ok(int fd, const std::string&)
{
    ScriptedPeer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
}

}  // namespace

TEST(Plx, ResolveWithoutServiceSearch)
{
    struct Case {
        const char* name;
        const char* fqdn;
        bool found;
        const char* host;
    } cases[] = {
        {"", "host.corp.example", false, ""},
        {"pm", "", false, ""},
        {"mgr.corp.example", "host.corp.example", true, "mgr.corp.example"},
        {"10.0.0.1", "host.corp.example", true, "10.0.0.1"},
        {"fe80::1", "host.corp.example", true, "fe80::1"},
        // A one-label host name has no domain to search.
        {"pm", "host", true, "pm"},
    };
    for (const Case& c : cases) {
        plx_server_t server;
        EXPECT_EQ(plx_resolve(c.name, 8080, c.fqdn, &server, nullptr), c.found) << c.name;
        if (c.found) {
            EXPECT_EQ(server.host, c.host);
            EXPECT_EQ(server.port, 8080);
        }
    }
}

TEST(Plx, NotifyUrl)
{
    plx_server_t server;
    server.host = "palomermanager";
    server.port = 8080;
    // The host is always put in brackets, even when it is a name and not an address.
    EXPECT_EQ(plx_notify_url(server, 4092),
              "http://[palomermanager]:8080/plx/host/notify?port=4092");
}

TEST(Plx, StopWhileSleepingIsImmediate)
{
    ScriptedPeer peer(answer_ok);
    FakeAgent fake("127.0.0.1", peer.port);
    ASSERT_TRUE(plx_register_start(&fake.agent));
    EXPECT_FALSE(plx_register_start(&fake.agent));  // already running
    // Waits up to three seconds for the first request, so the thread is asleep between cycles when
    // stopped.
    for (int i = 0; i < 300 && peer.requests().empty(); ++i) ::usleep(10000);
    // Stop must return within a second. Exactly one request was sent, with this exact text.
    EXPECT_LT(seconds_of([] { plx_register_stop(); }), 1.0);
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(peer.requests()[0], "GET /plx/host/notify?port=4092 HTTP/1.1\r\nHost: 127.0.0.1:" +
                                      std::to_string(peer.port) + "\r\n\r\n");
}

TEST(Plx, OneRequestPerCycleWhateverTheStatus)
{
    FastCycles fast;
    ScriptedPeer peer([](int fd, const std::string&) {
        ScriptedPeer::write_all(fd, "HTTP/1.1 503 Busy\r\n\r\n");
    });
    FakeAgent fake("127.0.0.1", peer.port);
    ASSERT_TRUE(plx_register_start(&fake.agent));
    ::usleep(3500 * 1000);
    plx_register_stop();
    const size_t count = peer.requests().size();
    EXPECT_GE(count, 3u);
    EXPECT_LE(count, 4u);
}

TEST(Plx, OptionChangesDuringCycles)
{
    FastCycles fast;
    ScriptedPeer peer(answer_ok);
    FakeAgent fake("127.0.0.1", peer.port);
    ASSERT_TRUE(plx_register_start(&fake.agent));
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    bool flip = false;
    // Changes the name every millisecond while cycles run, so reads and frees of the name overlap
    // the thread's work.
    while (std::chrono::steady_clock::now() < end) {
        fake.set_name(flip ? "127.0.0.1" : "localhost");
        flip = !flip;
        ::usleep(1000);
    }
    fake.set_name("127.0.0.1");
    plx_register_stop();
    EXPECT_GE(peer.requests().size(), 1u);
}

TEST(Plx, StopEndsAStalledNotify)
{
    // The peer holds the connection for 60 seconds, but stop must still return within 1.5.
    ScriptedPeer peer([&](int, const std::string&) { peer.stall(60000); });
    FakeAgent fake("127.0.0.1", peer.port);
    ASSERT_TRUE(plx_register_start(&fake.agent));
    for (int i = 0; i < 300 && peer.requests().empty(); ++i) ::usleep(10000);
    EXPECT_LT(seconds_of([] { plx_register_stop(); }), 1.5);
}
