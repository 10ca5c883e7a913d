// The agent object: everything the running agent holds (servers, options,
// access control, login caches, plugins, listeners, certificate), how it is
// built and torn down, and the listener and certificate operations the
// option updates and the pages call.
//
// Locks: authz_lock before state_lock wherever both are held.  Listener
// operations, ports, the certificate and option changes hold state_lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "api/opt.h"
#include "api/qapid.h"
#include "api/role.h"
#include "http/httpd.h"
#include "runtime/zthread.h"

struct array_s;
typedef struct array_s array_t;
struct stab_s;
typedef struct stab_s stab_t;
struct auth_caches_s;

// Store keys (under HKEY_LOCAL_MACHINE).
#define AGENT_CONFIG_KEY "Software\\Tarvex\\Agent\\Config"
#define AGENT_CERT_KEY "Software\\Tarvex\\Agent\\Cert"
#define AGENT_ACL_KEY "Software\\Tarvex\\Agent\\Acl"
#define AGENT_LEGACY_ROOT "Software\\Brellin\\Agent"

#define AGENT_API_PATH "/apis/XMLrequest"
#define AGENT_REALM "Host Agent"
#define AGENT_DTD_PATH "/tarvex_agent.dtd"
#define AGENT_HTTP_PARALLELISM 8

typedef struct agent_s {
    qapi_server_t* api_server;
    qapid_t* api_daemon;
    opt_options_t* options;
    char* certificate;  // PEM key and certificate
    zthread_rmutex_s* state_lock;
    array_t* listen_addresses;  // one null entry: every address ("*")
    uint32_t features;
    stab_t* feature_names;
    // User map, default and defined roles, the switched-off defaults and
    // the authorization cache, sharing authz_lock and state_lock.
    acl_t* acl;
    zthread_rmutex_s* authz_lock;
    struct auth_caches_s* auth;  // login results and superuser flags
    int64_t start_time;          // microseconds since the epoch
    int running;                 // listeners may be touched
    array_t* all_capabilities;
    array_t* plugins;
    array_t* cluster_addresses;

    // Option values.
    char* guest_password;  // stored hashes, or null
    char* admin_password;
    char* diag_password;
    int remote_upgrade_enabled;
    uint16_t http_port;
    uint16_t https_port;
    char* plx_name;
    uint16_t plx_port;
    char* system_id;
    unsigned tracelog_verbosity;
    char* tracelog_modules;
} agent_t;

// Holds the agent's state_lock for a scope: options, plugins, capabilities,
// listeners and the certificate.
class AgentStateLock {
public:
    explicit AgentStateLock(agent_t* agent) : lock_(agent->state_lock)
    {
        zthread_rmutex_lock(lock_);
    }
    ~AgentStateLock() { zthread_rmutex_unlock(lock_); }
    AgentStateLock(const AgentStateLock&) = delete;
    AgentStateLock& operator=(const AgentStateLock&) = delete;

private:
    zthread_rmutex_s* lock_;
};

// Holds authz_lock, then state_lock, for a scope: roles, the user map and
// every change of the access control.
class AgentAclLock {
public:
    explicit AgentAclLock(agent_t* agent) : acl_(agent->acl) { acl_lock(acl_); }
    ~AgentAclLock() { acl_unlock(acl_); }
    AgentAclLock(const AgentAclLock&) = delete;
    AgentAclLock& operator=(const AgentAclLock&) = delete;

private:
    acl_t* acl_;
};

// Null on failure (logged; nothing is left behind).
agent_t* agent_create(void);
void agent_destroy(agent_t* agent);

// Microseconds since the agent object was created.
int64_t agent_uptime_microseconds(const agent_t* agent);

// ---- Listeners and certificate (callers need not hold state_lock) ----------

int agent_add_listeners(agent_t* agent, unsigned port, const char* certificate);
int agent_remove_listeners(agent_t* agent, unsigned port);
// Nonzero on success.  Before the agent runs only the value is stored.
int agent_set_http_port(agent_t* agent, uint16_t port);
int agent_set_https_port(agent_t* agent, uint16_t port);
// Makes sure a certificate exists (stored, or a new self-signed one that is
// then stored).  Nonzero on success.
int agent_ensure_certificate(agent_t* agent);
// After a new certificate was stored: reloads it and reopens the HTTPS
// listeners with it.  Nonzero on success.
int agent_reload_certificate(agent_t* agent);

// ---- Access control ----------------------------------------------------------

// Writes the ACL to the store.  Nonzero on success.
int agent_save_acl(agent_t* agent);
void agent_invalidate_authorization_cache(agent_t* agent);

// ---- Features -------------------------------------------------------------------

void agent_set_features(agent_t* agent, uint32_t mask, int on);
// Nonzero on success.
int agent_toggle_feature_name(agent_t* agent, const char* name, int on);
// Names switched on, joined by ", " (untracked heap string), or null when
// there are none or memory ran out.
char* agent_feature_list(agent_t* agent);

// ---- Host and addresses -------------------------------------------------------

// "%s://%s:%u%s%s%s" (or with "[host]" for IPv6); host null: this host's
// name; a "[...]" host is cut after "]", another at its first ":".  The
// query table is appended after "?".  Untracked heap string, or null.
char* agent_build_url(const char* scheme, const char* host, unsigned port, const char* path,
                      stab_t* query);
// The host's fully qualified name, lowercase, into buffer ("" when unknown).
void agent_host_fqdn(char* buffer, size_t size);

// True when it answered the request with 404 because the request arrived on
// one of the cluster's resource addresses.
bool agent_cluster_address_guard(agent_t* agent, httpd_request_t* request);

// A certificate signing request for the agent's key (untracked heap string).
char* agent_produce_csr(agent_t* agent);
