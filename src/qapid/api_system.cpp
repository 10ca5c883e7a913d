// The agent's host-fact APIs (system information, version, API version,
// processor load, network interfaces) and its diagnostic APIs (no-op, echo,
// quit, crash).
#include "api_system.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <thread>

#include "agent.h"
#include "agent_version.h"
#include "base/pool.h"
#include "platform/sysinfo.h"
#include "platform/win32util.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"
#include "xml/api_util.h"
#include "xml/ox.h"

namespace {

constexpr int kErrAccessDenied = 19003;
constexpr int64_t kDefaultSampleMs = 1000;
// The sample is one wait of the worker; beyond a 32-bit count of
// milliseconds (about 24 days) it is no sensible request.
constexpr int64_t kMaxSampleMs = INT32_MAX;

agent_t* agent_of(ox_apicontext* context)
{
    AC_ASSERT(context != nullptr && context->ac_handler_context != nullptr);
    return static_cast<agent_t*>(context->ac_handler_context);
}

// A host fact that could not be read: the code the fact layer left in
// errno, with its short text.
void fail_with_current_error(ox_elem* results)
{
    const int code = errno;
    const char* reason = code == kErrAccessDenied ? "Access denied" : api_util_reason_string();
    ox_results_set_failed(results, code, reason);
}

void fail_with_result(qapid_result* result, ox_elem* results)
{
    qapid_result_to_elem(result, results);
    qapid_result_cleanup(result);
}

// Adds the outputs in order; the first one that cannot be added reports
// the shortage under its own name and stops the rest.
class Outputs {
public:
    explicit Outputs(ox_elem* parent, ox_elem* results) : parent_(parent), results_(results) {}

    Outputs& text(const char* name, const char* value)
    {
        if (ok_ && !ox_child_add_string(parent_, name, value ? value : "")) fail(name);
        return *this;
    }
    Outputs& integer(const char* name, int64_t value)
    {
        if (ok_ && !ox_child_add_int64(parent_, name, value)) fail(name);
        return *this;
    }
    ox_elem* element(const char* name)
    {
        if (!ok_) return nullptr;
        ox_elem* child = ox_elem_new(name);
        if (!child) {
            fail(name);
            return nullptr;
        }
        return ox_child_add(parent_, child);
    }
    bool ok() const { return ok_; }

private:
    void fail(const char* name)
    {
        ok_ = false;
        api_util_mem_alloc_error(results_, name);
    }

    ox_elem* parent_;
    ox_elem* results_;
    bool ok_ = true;
};

// The agent's own facts, copied so the outputs are written without locks.
struct AgentFacts {
    char version[80] = "";
    uint32_t features = 0;
    char* feature_list = nullptr;  // untracked heap string, or null
    char* system_id = nullptr;
    int64_t uptime = 0;

    AgentFacts() = default;
    AgentFacts(const AgentFacts&) = delete;
    AgentFacts& operator=(const AgentFacts&) = delete;
    ~AgentFacts()
    {
        pool_default_free(feature_list);
        pool_free(nullptr, system_id);
    }
};

// False when memory ran out (logged, results marked).
bool read_agent_facts(agent_t* agent, AgentFacts* facts, ox_elem* results)
{
    std::snprintf(facts->version, sizeof facts->version, "%u.%u.%u.%u", agent_version[0],
                  agent_version[1], agent_version[2], agent_version[3]);
    facts->feature_list = agent_feature_list(agent);
    facts->uptime = agent_uptime_microseconds(agent);
    zthread_rmutex_lock(agent->state_lock);
    facts->features = agent->features;
    facts->system_id = PSTRDUP(nullptr, agent->system_id ? agent->system_id : "");
    zthread_rmutex_unlock(agent->state_lock);
    if (!facts->system_id) {
        api_util_mem_alloc_error(results, "system-id");
        return false;
    }
    return true;
}

// The number of set bits of a dotted net mask; 0 for an unreadable one.
int64_t mask_bits(const char* netmask)
{
    in_addr mask{};
    if (::inet_pton(AF_INET, netmask, &mask) != 1) return 0;
    return std::popcount(static_cast<uint32_t>(mask.s_addr));
}

bool add_interface(ox_elem* list, const sysinfo_interface_t& entry, ox_elem* results)
{
    Outputs outputs(list, results);
    ox_elem* info = outputs.element("interface-info");
    if (!info) return false;
    Outputs fields(info, results);
    fields.text("name", entry.sif_name).text("physical-address", entry.sif_mac);
    ox_elem* address = fields.element("ipv4-address");
    if (!address) return false;
    Outputs ipv4(address, results);
    ipv4.text("address", entry.sif_address).integer("mask-bits", mask_bits(entry.sif_netmask));
    return ipv4.ok();
}

void stop_service_in_background()
{
    // The stop destroys the HTTP server this handler runs on; it must not
    // wait for that from here.
    try {
        std::thread([] { win32util_service_handler(WIN32UTIL_CONTROL_STOP); }).detach();
    } catch (const std::system_error& e) {
        // The runner's control thread takes the termination signal as the
        // same stop request.
        msgs_log(TVX_LOG_WARNING, "Cannot start the stop thread (%s); signalling the stop\n",
                 e.what());
        ::kill(::getpid(), SIGTERM);
    }
}

}  // namespace

void api_system_get_info(ox_apicontext* context, ox_elem*, ox_elem* results)
{
    agent_t* agent = agent_of(context);
    sysinfo_t host{};
    if (sysinfo_get(&host) != 0) {
        fail_with_current_error(results);
        return;
    }
    AgentFacts facts;
    if (!read_agent_facts(agent, &facts, results)) return;
    Outputs(results, results)
        .text("node-name", host.si_node_name)
        .text("domain-name", host.si_domain_name)
        .text("os-type", host.si_os_type)
        .text("os-release", host.si_os_release)
        .text("os-build", host.si_os_build)
        .text("machine", host.si_machine)
        .text("architecture", host.si_architecture)
        .text("extra-info", host.si_extra)
        .integer("uptime", host.si_uptime)
        .text("agent-release", agent_release)
        .text("agent-version", facts.version)
        .integer("agent-features", facts.features)
        .text("agent-feature-list", facts.feature_list)
        .integer("agent-uptime", facts.uptime)
        .text("system-id", facts.system_id);
}

void api_system_get_version(ox_apicontext*, ox_elem*, ox_elem* results)
{
    char version[256];
    std::snprintf(version, sizeof version, "Tarvex Host Agent %s", agent_release);
    Outputs(results, results).text("version", version);
}

void api_system_get_api_version(ox_apicontext*, ox_elem*, ox_elem* results)
{
    Outputs(results, results).integer("major-version", 1).integer("minor-version", 3);
}

void api_system_get_cpu_usage(ox_apicontext*, ox_elem* input, ox_elem* results)
{
    qapid_result result;
    qapid_result_init(&result);
    int64_t sample_ms = kDefaultSampleMs;
    int absent = 0;
    if (qapid_util_get_integer_opt(input, "sample-milliseconds", &sample_ms, &absent, &result) != 0)
        return fail_with_result(&result, results);
    // Zero would be a division by no time; a negative wait is none at all.
    if (sample_ms <= 0 || sample_ms > kMaxSampleMs) {
        msgs_log(TVX_LOG_DEBUG, "Invalid sample time for system-get-cpu-usage\n");
        qapid_result_set(&result, API_ERR_INVALID_INPUT, "Invalid sample-milliseconds");
        return fail_with_result(&result, results);
    }
    qapid_result_cleanup(&result);
    const double busy = sysinfo_cpu_busy(sample_ms);
    if (busy < 0) {
        fail_with_current_error(results);
        return;
    }
    // The small margin keeps an exact ratio such as 0.29 from truncating to
    // 28 through its binary rounding.
    const auto percent = static_cast<int64_t>(busy * 100.0 + 1e-9);
    Outputs(results, results).integer("cpu-busy-percent", percent > 100 ? 100 : percent);
}

void api_interface_list(ox_apicontext*, ox_elem*, ox_elem* results)
{
    sysinfo_interface_t* list = nullptr;
    size_t count = 0;
    if (sysinfo_interfaces(nullptr, &list, &count) != 0) {
        fail_with_current_error(results);
        return;
    }
    Outputs outputs(results, results);
    ox_elem* interfaces = outputs.element("interfaces");
    for (size_t i = 0; interfaces && i < count; ++i)
        if (!add_interface(interfaces, list[i], results)) break;
    pool_free(nullptr, list);
}

void api_xxx_noop(ox_apicontext*, ox_elem*, ox_elem*) {}

void api_xxx_echo(ox_apicontext*, ox_elem* input, ox_elem* results)
{
    qapid_result result;
    qapid_result_init(&result);
    char* text = nullptr;
    int absent = 0;
    if (qapid_util_get_string_opt(input, "input-string", &text, &absent, &result) == 0 && absent) {
        msgs_log(TVX_LOG_DEBUG, "No input-string for xxx-echo\n");
        qapid_result_set(&result, API_ERR_INVALID_INPUT, "No string to echo");
    }
    if (result.qr_errno == 0) qapid_util_add_string(results, "echoed-string", text, &result);
    if (result.qr_errno != 0) qapid_result_to_elem(&result, results);
    pool_free(nullptr, text);
    qapid_result_cleanup(&result);
}

// Stops the agent as a stop request would.  In console mode the console
// loop takes the termination signal as its stop; it goes to the process,
// not to this worker thread, so whichever thread may take it does.  In
// service mode the stop runs through the service runner's control handler.
void api_xxx_quit(ox_apicontext* context, ox_elem*, ox_elem*)
{
    msgs_log(TVX_LOG_INFO, "Stop requested through the API by %s\n",
             context && context->ac_user ? context->ac_user : "an unknown user");
    if (win32util_am_i_service())
        stop_service_in_background();
    else
        ::kill(::getpid(), SIGTERM);
}

// Ends the process at once, with no clean-up and no reply.  SIGKILL cannot
// be caught, so no handler runs, and it leaves no core image of the
// agent's memory (keys, password hashes) behind.
void api_xxx_crash(ox_apicontext* context, ox_elem*, ox_elem*)
{
    msgs_log(TVX_LOG_ERR, "Ending the process at once: crash requested through the API by %s\n",
             context && context->ac_user ? context->ac_user : "an unknown user");
    std::raise(SIGKILL);
}
