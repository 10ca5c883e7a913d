/*
 * Tests the agent's system API handlers by sending XML requests through a real API server built on
 * a small hand-filled agent record, then reading the reply back into flat name/content pairs. The
 * fixture builds the agent and server for each test. `call` wraps one request element, executes it
 * and parses the reply. `FakeHost` points the host-fact readers at a temporary /proc and
 * os-release, so outputs such as uptime and kernel release have known values. Other tests call
 * handlers directly under failing allocations, or catch the quit and crash signals.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent.h"
#include "agent_api_table.h"
#include "agent_version.h"
#include "api_system.h"
#include "base/pool.h"
#include "base/stab.h"
#include "platform/sysinfo.h"
#include "runtime/zthread.h"
#include "support.h"
#include "xml/ox.h"

namespace {

using tvx_test::ScopedEnv;
using tvx_test::TempDir;
using tvx_test::write_file;

int64_t now_microseconds()
{
    timeval now{};
    ::gettimeofday(&now, nullptr);
    // The seconds are widened to 64 bits before the multiply, so the count of microseconds since
    // the epoch cannot overflow a 32-bit time_t product.
    return int64_t{now.tv_sec} * 1000000 + now.tv_usec;
}

int permit_all(const char*, const char*, void*, char*)
{
    // Returns 0 whatever it is asked; the server is built with it so that each call from the tests
    // reaches its handler.
    return 0;
}

// One call's results: status, errno, reason and the outputs in order.
struct Results {
    std::string status;
    // -1 stays when no reply could be read, which keeps a missing errno apart from a real 0.
    int error = -1;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> outputs;  // name, content
    // The raw reply XML, kept so that failed assertions can print it.
    std::string reply;
};

Results results_of(ox_elem* results)
{
    Results r;
    // A missing status attribute becomes an empty string, so comparisons fail instead of
    // dereferencing null.
    r.status = ox_attr_get(results, "status") ? ox_attr_get(results, "status") : "";
    r.error = ox_results_errno(results);
    if (const char* reason = ox_results_reason(results)) r.reason = reason;
    // Every child element becomes one output, in document order; the same walk is used on nested
    // elements such as interface-info.
    ox_iterator it = ox_child_iterator(results);
    while (ox_elem* child = ox_iterator_next(&it))
        r.outputs.emplace_back(ox_elem_name(child), ox_elem_get_content(child));
    return r;
}

std::vector<std::string> names_of(const Results& r)
{
    std::vector<std::string> names;
    for (const auto& output : r.outputs) names.push_back(output.first);
    return names;
}

std::string output(const Results& r, const std::string& name)
{
    for (const auto& o : r.outputs)
        if (o.first == name) return o.second;
    // Returns a marker rather than an empty string, so an absent output never equals an expected
    // empty value like a missing system-id.
    return "<missing " + name + ">";
}

// A minimal agent (the fields these APIs read) behind an API server with
// the agent's API table, as agent_create registers it.
class AgentApiSystem : public ::testing::Test {
protected:
    AgentApiSystem()
    {
        agent_.state_lock = zthread_rmutex_new();
        agent_.feature_names = stab_new(nullptr);
        // Only names mapped to a nonzero value should appear in agent-feature-list: LUN and
        // Walker, not Cluster.
        stab_addb(agent_.feature_names, "LUN", 1);
        stab_addb(agent_.feature_names, "Cluster", 0);
        stab_addb(agent_.feature_names, "Walker", 1);
        // 0x80000005 is 2147483653 in decimal, which the info test expects printed unsigned.
        agent_.features = 0x80000005u;
        agent_.system_id = PSTRDUP(nullptr, "4f2a9c");
        // Started five seconds ago, so agent-uptime must come back as at least 5000000
        // microseconds.
        agent_.start_time = now_microseconds() - 5000000;
        server_ =
            qapi_server_new("agent", "http://host/tarvex_agent.dtd", permit_all, nullptr, 1, 3);
        // Registers the agent's handler table with &agent_ as the handler context, which the
        // direct-call test reproduces by hand.
        qapi_add_handler_array(server_, agent_api_table, &agent_);
    }
    ~AgentApiSystem() override
    {
        qapi_server_free(server_);
        pool_free(nullptr, agent_.system_id);
        stab_delete(agent_.feature_names);
        zthread_rmutex_delete(agent_.state_lock);
    }

    // Runs one API call through the API server, output checks included.
    Results call(const std::string& api_element)
    {
        // Each request is wrapped in the protocol root element with version 1.3.
        const std::string request = "<tarvex version=\"1.3\">" + api_element + "</tarvex>";
        char* reply = qapi_execute(server_, "builtin*admin", request.c_str(), nullptr);
        Results r;
        // With no reply, the returned Results has an empty status and error -1, so every status
        // check in the caller fails.
        if (!reply) return r;
        r.reply = reply;
        pool_free(nullptr, reply);
        ox_elem* root = ox_xml_parse_string(r.reply.c_str(), -1, nullptr);
        if (ox_elem* results = root ? ox_elem_child(root, "results") : nullptr) {
            // The raw text is moved out before results_of overwrites r, then put back, so the
            // reply survives for diagnostic output.
            std::string text = std::move(r.reply);
            r = results_of(results);
            r.reply = std::move(text);
        }
        ox_elem_free(root);
        return r;
    }

    agent_t agent_{};
    qapi_server_t* server_ = nullptr;
};

// A prepared /proc and os-release for the host facts.
struct FakeHost {
    // dir is declared first, so it exists before the two environment settings point into it.
    TempDir dir;
    ScopedEnv proc{SYSINFO_PROC_ROOT_ENV, dir.path()};
    ScopedEnv os_release{SYSINFO_OS_RELEASE_ENV, dir.file("os-release")};
    FakeHost()
    {
        // An uptime of 86400.25 seconds should be reported as 86400.25 × 1000000 = 86400250000
        // microseconds.
        write_file(dir.file("uptime"), "86400.25 1000.00\n");
        ::mkdir(dir.file("sys").c_str(), 0700);
        ::mkdir(dir.file("sys/kernel").c_str(), 0700);
        // The release 6.1.0-18-amd64 is split after its second dot: os-release "6.1" and os-build
        // "0-18-amd64".
        write_file(dir.file("sys/kernel/osrelease"), "6.1.0-18-amd64\n");
        write_file(dir.file("os-release"), "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    }
};

TEST_F(AgentApiSystem, SystemGetInfoOutputsInOrder)
{
    FakeHost host;
    const Results r = call("<system-get-info/>");
    ASSERT_EQ("passed", r.status) << r.reply;
    const std::vector<std::string> expected = {
        "node-name",          "domain-name",   "os-type",
        "os-release",         "os-build",      "machine",
        "architecture",       "extra-info",    "uptime",
        "agent-release",      "agent-version", "agent-features",
        "agent-feature-list", "agent-uptime",  "system-id",
    };
    // The check is of order as well as of names, so inserting or reordering an output breaks this
    // test.
    EXPECT_EQ(expected, names_of(r));

    sysinfo_t facts;
    // Node, domain and machine come from the real host, so they are compared against sysinfo_get
    // rather than fixed strings.
    ASSERT_EQ(0, sysinfo_get(&facts));
    EXPECT_EQ(facts.si_node_name, output(r, "node-name"));
    EXPECT_EQ(facts.si_domain_name, output(r, "domain-name"));
    EXPECT_EQ("Linux", output(r, "os-type"));
    EXPECT_EQ("6.1", output(r, "os-release"));
    EXPECT_EQ("0-18-amd64", output(r, "os-build"));
    EXPECT_EQ(facts.si_machine, output(r, "machine"));
    EXPECT_EQ(facts.si_machine, output(r, "architecture"));
    EXPECT_EQ("Debian GNU/Linux 12 (bookworm)", output(r, "extra-info"));
    EXPECT_EQ("86400250000", output(r, "uptime"));
    EXPECT_EQ("2.7", output(r, "agent-release"));
    EXPECT_EQ(std::to_string(agent_version[0]) + "." + std::to_string(agent_version[1]) + "." +
                  std::to_string(agent_version[2]) + "." + std::to_string(agent_version[3]),
              output(r, "agent-version"));
    EXPECT_EQ("2147483653", output(r, "agent-features"));  // the whole 32-bit mask
    EXPECT_EQ("4f2a9c", output(r, "system-id"));

    const std::string list = output(r, "agent-feature-list");
    // The feature table's iteration order is not fixed, so both orders are accepted.
    EXPECT_TRUE(list == "LUN, Walker" || list == "Walker, LUN") << list;
    const int64_t agent_uptime = std::stoll(output(r, "agent-uptime"));
    EXPECT_GE(agent_uptime, 5000000);
    // The upper bound allows a minute of slow test execution beyond the five seconds set by the
    // fixture.
    EXPECT_LT(agent_uptime, 5000000 + 60000000);
}

TEST_F(AgentApiSystem, SystemGetInfoWithoutFeaturesOrSystemId)
{
    FakeHost host;
    // Setting both names to 0 empties the feature list without removing them from the table.
    stab_addb(agent_.feature_names, "LUN", 0);
    stab_addb(agent_.feature_names, "Walker", 0);
    pool_free(nullptr, agent_.system_id);
    agent_.system_id = nullptr;
    const Results r = call("<system-get-info/>");
    ASSERT_EQ("passed", r.status) << r.reply;
    EXPECT_EQ("", output(r, "agent-feature-list"));
    EXPECT_EQ("", output(r, "system-id"));
}

TEST_F(AgentApiSystem, SystemGetInfoFailsWhenTheHostFactsCannotBeRead)
{
    TempDir empty;
    // An empty proc root lacks every file the host facts need; the failure must come with no
    // partial outputs.
    ScopedEnv proc(SYSINFO_PROC_ROOT_ENV, empty.path());
    const Results r = call("<system-get-info/>");
    EXPECT_EQ("failed", r.status);
    EXPECT_EQ(13114, r.error);
    EXPECT_EQ("Internal error", r.reason);
    EXPECT_TRUE(r.outputs.empty());
}

TEST_F(AgentApiSystem, VersionsAndDiagnostics)
{
    struct Case {
        const char* request;
        std::vector<std::pair<std::string, std::string>> outputs;
    };
    const Case cases[] = {
        {"<system-get-version/>", {{"version", "Tarvex Host Agent 2.7"}}},
        {"<system-get-api-version/>", {{"major-version", "1"}, {"minor-version", "3"}}},
        {"<xxx-noop/>", {}},
        {"<xxx-echo><input-string>a &amp; b</input-string></xxx-echo>",
         {{"echoed-string", "a & b"}}},
        {"<xxx-echo><input-string/></xxx-echo>", {{"echoed-string", ""}}},
    };
    for (const Case& c : cases) {
        const Results r = call(c.request);
        EXPECT_EQ("passed", r.status) << c.request << r.reply;
        EXPECT_EQ(c.outputs, r.outputs) << c.request;
    }
}

TEST_F(AgentApiSystem, RefusedInputs)
{
    struct Case {
        const char* request;
        int error;
        const char* reason;
    };
    const Case cases[] = {
        {"<xxx-echo/>", 13115, "No string to echo"},
        {"<system-get-cpu-usage><sample-milliseconds>0</sample-milliseconds>"
         "</system-get-cpu-usage>",
         13115, "Invalid sample-milliseconds"},
        // A negative wait is no wait at all, and more than a 32-bit count
        // of milliseconds no sensible one.
        {"<system-get-cpu-usage><sample-milliseconds>-5</sample-milliseconds>"
         "</system-get-cpu-usage>",
         13115, "Invalid sample-milliseconds"},
        {"<system-get-cpu-usage><sample-milliseconds>2147483648</sample-milliseconds>"
         "</system-get-cpu-usage>",
         13115, "Invalid sample-milliseconds"},
    };
    for (const Case& c : cases) {
        const Results r = call(c.request);
        EXPECT_EQ("failed", r.status) << c.request;
        EXPECT_EQ(c.error, r.error) << c.request;
        EXPECT_EQ(c.reason, r.reason) << c.request;
    }
}

TEST_F(AgentApiSystem, CpuUsageIsAWholePercentOfTheSample)
{
    const auto start = std::chrono::steady_clock::now();
    const Results r = call(
        "<system-get-cpu-usage><sample-milliseconds>100</sample-milliseconds>"
        "</system-get-cpu-usage>");
    // The call blocks for the whole sample, so at least 100 ms must pass.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    ASSERT_EQ("passed", r.status) << r.reply;
    ASSERT_EQ(1u, r.outputs.size());
    EXPECT_EQ("cpu-busy-percent", r.outputs[0].first);
    const int percent = std::stoi(r.outputs[0].second);
    EXPECT_GE(percent, 0);
    EXPECT_LE(percent, 100);

    TempDir empty;
    // The environment override lasts to the end of the test, so only the second call sees the
    // empty proc root.
    ScopedEnv proc(SYSINFO_PROC_ROOT_ENV, empty.path());
    const Results failed = call(
        "<system-get-cpu-usage><sample-milliseconds>1</sample-milliseconds>"
        "</system-get-cpu-usage>");
    EXPECT_EQ(13114, failed.error);
    EXPECT_EQ("Internal error", failed.reason);
}

TEST_F(AgentApiSystem, InterfaceListHoldsLoopback)
{
    const Results r = call("<interface-list/>");
    ASSERT_EQ("passed", r.status) << r.reply;
    ASSERT_EQ(std::vector<std::string>{"interfaces"}, names_of(r));

    // The reply is parsed again because Results keeps only the top-level outputs, not the
    // interface-info elements under them.
    ox_elem* root = ox_xml_parse_string(r.reply.c_str(), -1, nullptr);
    ASSERT_NE(nullptr, root);
    ox_elem* list = ox_elem_child(ox_elem_child(root, "results"), "interfaces");
    bool loopback = false;
    ox_iterator it = ox_child_iterator(list);
    while (ox_elem* info = ox_iterator_next(&it)) {
        EXPECT_STREQ("interface-info", ox_elem_name(info));
        EXPECT_EQ((std::vector<std::string>{"name", "physical-address", "ipv4-address"}),
                  names_of(results_of(info)));
        ox_elem* ipv4 = ox_elem_child(info, "ipv4-address");
        EXPECT_EQ((std::vector<std::string>{"address", "mask-bits"}), names_of(results_of(ipv4)));
        // Every interface must have the same three outputs and two address fields, but values are
        // checked only for the one named lo.
        if (std::string(ox_child_get_string(info, "name")) != "lo") continue;
        loopback = true;
        EXPECT_STREQ("00:00:00:00:00:00", ox_child_get_string(info, "physical-address"));
        EXPECT_STREQ("127.0.0.1", ox_child_get_string(ipv4, "address"));
        EXPECT_STREQ("8", ox_child_get_string(ipv4, "mask-bits"));
    }
    // The test needs at least one lo entry; a host without loopback fails here.
    EXPECT_TRUE(loopback) << r.reply;
    ox_elem_free(root);
}

// With no memory at all even the reason cannot be stored; what matters is
// that the call is failed, with no half-written outputs, and nothing breaks.
TEST_F(AgentApiSystem, OutputsThatCannotBeAllocatedFailTheCall)
{
    FakeHost host;
    // Handlers are called directly, bypassing the server, so the context is built here with the
    // handler context that registration would set.
    ox_apicontext* context = ox_apicontext_new(server_, "builtin*admin");
    ASSERT_NE(nullptr, context);
    context->ac_handler_context = &agent_;
    ox_elem* input = ox_elem_new("any");
    for (auto handler : {api_system_get_version, api_system_get_api_version, api_system_get_info,
                         api_interface_list, api_xxx_echo}) {
        ox_elem* results = ox_results_new("passed", nullptr, -1);
        ASSERT_NE(nullptr, results);
        {
            // Allocations fail only inside this block, so the checks and frees below run with
            // memory working again.
            tvx_test::FailingAllocations failing;
            handler(context, input, results);
        }
        // A status of 0 with no children is the failed, output-free result the comment above the
        // test requires.
        EXPECT_EQ(0, ox_results_status(results));
        EXPECT_FALSE(ox_elem_has_children(results));
        ox_elem_free(results);
    }
    ox_elem_free(input);
    ox_apicontext_free(context);
}

// sig_atomic_t is the type the C standard lets a signal handler write; volatile makes the polling
// loop reread it.
volatile sig_atomic_t terminations = 0;

void count_termination(int)
{
    terminations = terminations + 1;
}

TEST_F(AgentApiSystem, QuitInConsoleModeSendsTheTerminationSignal)
{
    struct sigaction mine {};
    struct sigaction old {};
    mine.sa_handler = count_termination;
    sigemptyset(&mine.sa_mask);
    // The previous handler is saved so it can be restored once the signal has arrived.
    ASSERT_EQ(0, sigaction(SIGTERM, &mine, &old));
    terminations = 0;
    const Results r = call("<xxx-quit/>");
    // Delivery of the signal may lag the reply, so the loop polls for up to about 500 ms.
    for (int i = 0; i < 500 && terminations == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The handler is restored before the expectations, so it does not outlive this test even if
    // they fail.
    sigaction(SIGTERM, &old, nullptr);
    EXPECT_EQ("passed", r.status);
    // Exactly one signal is expected, not merely some.
    EXPECT_EQ(1, terminations);
}

TEST_F(AgentApiSystem, CrashEndsTheProcessAtOnce)
{
    // The threadsafe style runs the death test in a freshly started copy of the test binary rather
    // than a bare fork, since this process may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The process must be killed by SIGKILL; the empty pattern accepts any output.
    EXPECT_EXIT(call("<xxx-crash/>"), ::testing::KilledBySignal(SIGKILL), "");
}

}  // namespace
