// The registration thread: resolve the management server, notify it, sleep
// until the next cycle.  The stop flag is set and signalled under the
// thread's mutex and tested under it before every wait, so a stop is never
// missed; it also ends a notify in flight and a DNS search between queries.
#include "plx.h"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "http/http_client.h"
#include "platform/dns_srv.h"
#include "platform/sysinfo.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"
#include "runtime/testpoint.h"
#include "runtime/zthread.h"

namespace {

// The default handed to the "plx-notify"/"interval" test point lookup; cycle_interval raises any
// result below 1 to 1.
constexpr int kDefaultInterval = 3600;
// Connect and status read of one notify.
constexpr int kNotifyTimeout = 30;

// The one registration state, held in g_plx; a non-null thread means started, and
// plx_register_start refuses a second start. The address of stop is also passed to
// http_client_open and to the DNS search, so both can end early.
struct Registration {
    zthread_s* thread = nullptr;
    zthread_cond_s* cond = nullptr;
    zthread_mutex_s* mutex = nullptr;
    int stop = 0;                        // written under mutex, read atomically too
    http_socket_t* in_flight = nullptr;  // the notify's connection, under mutex
    agent_t* agent = nullptr;
};

Registration g_plx;

// Every message of the thread is a debug message, silent unless the test
// point "plx-notify"/"debug" is switched on.
void plx_log(int level, const char* format, ...) AC_PRINTF(2, 3);
void plx_log(int level, const char* format, ...)
{
    // The test point works as a switch: a zero result drops the message before any formatting.
    if (!testpoint_hitn(0, "plx-notify", "debug", __FILE__, __LINE__)) return;
    va_list args;
    va_start(args, format);
    tvx_vlog(level, format, args);
    va_end(args);
}

bool stop_requested()
{
    // A relaxed poll, used between DNS queries and before a notify; the test that decides whether
    // to wait is made under the mutex in register_thread.
    return __atomic_load_n(&g_plx.stop, __ATOMIC_RELAXED) != 0;
}

int64_t monotonic_seconds()
{
    using namespace std::chrono;
    // The steady clock keeps a wall-clock change from delaying or hurrying the next cycle.
    return duration_cast<seconds>(steady_clock::now().time_since_epoch()).count();
}

int cycle_interval()
{
    const int seconds =
        testpoint_hitn(kDefaultInterval, "plx-notify", "interval", __FILE__, __LINE__);
    // For example, a test value of 0 or -5 becomes 1, so the wait stays positive.
    return seconds < 1 ? 1 : seconds;
}

// The agent's domain: the text after the first dot of its name.
std::string domain_of(const std::string& fqdn)
{
    // For example, "host.lab.example.com" gives "lab.example.com"; a name without a dot gives an
    // empty domain, which search_service rejects.
    const size_t dot = fqdn.find('.');
    return dot == std::string::npos ? std::string() : fqdn.substr(dot + 1);
}

bool search_service(const std::string& name, const std::string& domain, plx_server_t* server,
                    const int* stop)
{
    if (domain.find('.') == std::string::npos) {
        plx_log(TVX_LOG_ERR, "Couldn't get domain of the agent.\n");
        return false;
    }
    // Walks up one label at a time and stops before a single-label suffix: for "lab.example.com"
    // it queries "<name>._tcp.lab.example.com", then "<name>._tcp.example.com", but never
    // "._tcp.com".
    for (std::string suffix = domain; suffix.find('.') != std::string::npos;
         suffix = suffix.substr(suffix.find('.') + 1)) {
        // Checked before each query, so a stop ends the search between queries.
        if (stop && __atomic_load_n(stop, __ATOMIC_RELAXED)) return false;
        const std::string query = name + "._tcp." + suffix;
        plx_log(TVX_LOG_DEBUG, "Querying DNS for %s.\n", query.c_str());
        dns_srv_record_t record{};
        int error = 0;
        const int rc = dns_srv_first(query.c_str(), &record, &error);
        // A failed query is logged and, like an empty answer (rc 0), moves on to the next shorter
        // suffix.
        if (rc < 0) {
            plx_log(TVX_LOG_ERR, "DnsQuery_A failed : error code=%d.\n", error);
            continue;
        }
        if (rc == 0) continue;
        // The first record of the first suffix that answers is used.
        server->host = record.ds_target;
        server->port = record.ds_port;
        server->weight = record.ds_weight;
        server->priority = record.ds_priority;
        plx_log(TVX_LOG_DEBUG, "Found PLX server %s listening on port %u.\n", server->host.c_str(),
                unsigned{server->port});
        return true;
    }
    return false;
}

// Registers the connection as in flight, so a stop can end it; false when
// the stop came first.
bool begin_in_flight(http_socket_t* connection)
{
    // Publishing the connection and reading stop under the mutex plx_register_stop takes means
    // either the stop sees the connection and ends it, or this sees the stop and skips the
    // request.
    zthread_mutex_lock(g_plx.mutex);
    g_plx.in_flight = connection;
    const bool go = !g_plx.stop;
    zthread_mutex_unlock(g_plx.mutex);
    return go;
}

void end_in_flight()
{
    zthread_mutex_lock(g_plx.mutex);
    // Cleared before http_close, so a stop never reaches a closed connection.
    g_plx.in_flight = nullptr;
    zthread_mutex_unlock(g_plx.mutex);
}

void notify(const plx_server_t& server, uint16_t http_port)
{
    const std::string url = plx_notify_url(server, http_port);
    http_socket_t* connection = nullptr;
    // Passing the stop flag lets a stop end the connect as well, before the connection is
    // published.
    const int rc = http_client_open(server.host.c_str(), server.port, 0, 0, kNotifyTimeout,
                                    &g_plx.stop, &connection);
    if (rc != 0) {
        plx_log(TVX_LOG_ERR, "Unable to open socket for %s (%d). Error: %d\n", server.host.c_str(),
                int{server.port}, rc);
        return;
    }
    // end_in_flight runs either way, because begin_in_flight publishes the connection even when it
    // returns false.
    if (begin_in_flight(connection)) {
        const int status = http_get_request(connection, url.c_str(), nullptr, nullptr);
        if (status == 200)
            plx_log(TVX_LOG_DEBUG, "Contacted %s successfully.\n", url.c_str());
        else
            plx_log(TVX_LOG_ERR, "Error %d while contacting %s.\n", status, url.c_str());
    }
    end_in_flight();
    http_close(connection);
}

// Name and ports are copied under the agent's lock: an option change may
// replace them at any time.
void read_settings(std::string* name, uint16_t* port, uint16_t* http_port)
{
    agent_t* agent = g_plx.agent;
    AgentStateLock lock(agent);
    *name = agent->plx_name ? agent->plx_name : "";
    *port = agent->plx_port;
    *http_port = agent->http_port;
}

void run_cycle()
{
    std::string name;
    uint16_t port = 0;
    uint16_t http_port = 0;
    read_settings(&name, &port, &http_port);
    char fqdn[256] = "";
    // With an empty name the fqdn stays empty, and plx_resolve returns false at its name check
    // before any lookup.
    if (!name.empty()) sysinfo_fqdn(fqdn, sizeof fqdn);
    plx_server_t server;
    // Resolving can still succeed after a stop ended the DNS search early, so the flag is tested
    // again.
    if (plx_resolve(name, port, fqdn, &server, &g_plx.stop) && !stop_requested())
        notify(server, http_port);
}

int register_thread(void*)
{
    plx_log(TVX_LOG_INFO, "PLX register thread created.\n");
    int64_t next_due = 0;
    zthread_mutex_lock(g_plx.mutex);
    while (!g_plx.stop) {
        zthread_mutex_unlock(g_plx.mutex);
        int64_t now = monotonic_seconds();
        // next_due starts at 0, so the first cycle runs at once. It is counted from the cycle's
        // start: interval 3600 and a cycle at t=100 that takes 40 s give next_due 3700 and a wait
        // of 3560 s.
        if (now >= next_due) {
            run_cycle();
            next_due = now + cycle_interval();
        }
        zthread_mutex_lock(g_plx.mutex);
        now = monotonic_seconds();
        // Testing stop under the mutex before waiting means a stop, which is set and signalled
        // under the same mutex, cannot fall between the test and the wait. An early wakeup just
        // loops and waits out the rest.
        if (!g_plx.stop && now < next_due)
            zthread_cond_timedwait(g_plx.cond, g_plx.mutex,
                                   static_cast<long>(next_due - now) * 1000);
    }
    zthread_mutex_unlock(g_plx.mutex);
    return 0;
}

void delete_objects()
{
    // Handles a partly created set: either object may still be null.
    if (g_plx.cond) zthread_cond_delete(g_plx.cond);
    if (g_plx.mutex) zthread_mutex_delete(g_plx.mutex);
    g_plx.cond = nullptr;
    g_plx.mutex = nullptr;
}

}  // namespace

bool plx_resolve(const std::string& name, uint16_t port, const std::string& fqdn,
                 plx_server_t* server, const int* stop)
{
    if (name.empty()) {
        plx_log(TVX_LOG_INFO, "User-supplied value of PLX name is empty.\n");
        return false;
    }
    if (fqdn.empty()) {
        plx_log(TVX_LOG_ERR, "Couldn't get fully-qualified domain name of localhost.\n");
        return false;
    }
    // Only a bare name (no dot or colon) is looked up as a DNS SRV service. Any other name, or a
    // search that finds nothing, is used directly as host with the configured port.
    if (name.find_first_of(".:") == std::string::npos &&
        search_service(name, domain_of(fqdn), server, stop))
        return true;
    server->host = name;
    server->port = port;
    server->weight = server->priority = 0;
    plx_log(TVX_LOG_INFO, "Using PLX server %s and port %u.\n", name.c_str(), unsigned{port});
    return true;
}

std::string plx_notify_url(const plx_server_t& server, uint16_t http_port)
{
    return "http://[" + server.host + "]:" + std::to_string(server.port) +
           "/plx/host/notify?port=" + std::to_string(http_port);
}

bool plx_register_start(agent_t* agent)
{
    if (g_plx.thread) {
        plx_log(TVX_LOG_ERR, "Thread already created.\n");
        return false;
    }
    g_plx.agent = agent;
    // Cleared so that starting again after a stop runs the loop.
    g_plx.stop = 0;
    g_plx.cond = zthread_cond_new();
    if (!g_plx.cond) {
        plx_log(TVX_LOG_ERR, "Failed to create PLX register condition variable.\n");
        return false;
    }
    g_plx.mutex = zthread_mutex_new();
    if (!g_plx.mutex) {
        plx_log(TVX_LOG_ERR, "Failed to create PLX mutex.\n");
        delete_objects();
        return false;
    }
    g_plx.thread = zthread_create(register_thread, nullptr);
    if (!g_plx.thread) {
        plx_log(TVX_LOG_ERR, "Failed to create PLX register thread.\n");
        delete_objects();
        return false;
    }
    msgs_log(TVX_LOG_INFO, "Initialized PLX register thread.\n");
    return true;
}

void plx_register_stop(void)
{
    if (!g_plx.thread) return;
    plx_log(TVX_LOG_INFO, "Waiting for cleanup of PLX register thread.\n");
    zthread_mutex_lock(g_plx.mutex);
    // The atomic store lets the relaxed readers outside the mutex see the stop. Ending the
    // in-flight connection cuts a notify short.
    __atomic_store_n(&g_plx.stop, 1, __ATOMIC_RELAXED);
    if (g_plx.in_flight) http_socket_set_stop(g_plx.in_flight, 1);
    zthread_cond_signal(g_plx.cond);
    zthread_mutex_unlock(g_plx.mutex);
    // The thread uses the mutex and condition until it exits, so they are deleted only after the
    // join.
    zthread_join(g_plx.thread, nullptr);
    g_plx.thread = nullptr;
    delete_objects();
    g_plx.agent = nullptr;
    plx_log(TVX_LOG_INFO, "PLX register cleanup done.\n");
}
