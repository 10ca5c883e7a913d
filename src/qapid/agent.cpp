/*
 * Builds, runs and tears down the agent object. agent_create allocates a zeroed agent_t and runs a
 * fixed chain of steps: the legacy store move, tables and locks, the ACL, plugins and options,
 * cluster addresses, the auth caches, the API server and daemon, the page handlers, the
 * certificate, the plugin start and finally the listeners. The chain stops at the first failure
 * and hands the partly built object to agent_destroy. The state lock guards the ports, the running
 * flag, the certificate, the features and the system id, and the listener, port and certificate
 * calls take it again while it is already held. Port changes made before start_listening are only
 * stored; later ones move live listeners and put the old ones back when the new port fails.
 */
#include "agent.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "agent_api_table.h"
#include "agent_version.h"
#include "api_admin.h"
#include "auth.h"
#include "base/array.h"
#include "base/pool.h"
#include "base/stab.h"
#include "base/str.h"
#include "core_opts.h"
#include "gui.h"
#include "http/https_util.h"
#include "persist.h"
#include "platform/regstore.h"
#include "platform/sysinfo.h"
#include "plugins.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"
#include "static_files.h"
#include "upgrade.h"

namespace {

// Registry key under the local machine hive whose subkeys are enumerated as cluster resources.
constexpr const char* kClusterResourcesKey = "Cluster\\Resources";
// Written as the first line of every discovery body.
constexpr int64_t kKilnMagic = 7956850551791839595LL;

int64_t now_microseconds()
{
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

array_t* new_string_array(const char* what)
{
    array_t* array = array_new(pool_default_free);
    if (!array) msgs_log_no_memory(what);
    return array;
}

httpd_t* agent_httpd(agent_t* agent)
{
    // This is null until create_api_server has made the daemon, so every registration step that
    // uses it has to run after that step.
    return agent->api_daemon ? qapid_get_httpd(agent->api_daemon) : nullptr;
}

// ---- Steps of the creation that belong to pages and upgrades.

bool register_web_pages(agent_t* agent)
{
    return gui_register_pages(agent) != 0;
}

bool register_upgrade_handler(agent_t* agent)
{
    return upgrade_register(agent_httpd(agent), agent);
}

bool register_static_files(agent_t* agent)
{
    return static_files_register(agent_httpd(agent)) != 0;
}

// ---- Capabilities and cluster addresses -------------------------------------

bool fill_capabilities(agent_t* agent)
{
    // agent_api_table ends at the first spec with a null name. Each spec adds "/api/" plus its
    // name, so a spec named "status" gives "/api/status".
    for (const qapi_spec_t* spec = agent_api_table; spec->qs_name; ++spec) {
        char* capability = str_sprintf("/api/%s", spec->qs_name);
        if (!capability || array_append(agent->all_capabilities, capability) != 0) {
            pool_default_free(capability);
            msgs_log_no_memory("caps list");
            return false;
        }
    }
    return true;
}

// Adds the "Address" of one cluster resource, when it has one.
bool read_resource_address(reg_key_t* resources, const char* name, array_t* addresses)
{
    // Every failure here except running out of memory is logged and skipped, so one bad resource
    // never stops creation. Only a failed append returns false.
    reg_key_t* resource = nullptr;
    int rc = reg_open_subkey(resources, name, &resource);
    if (rc != REG_OK) {
        msgs_log(TVX_LOG_ERR, "Failed to open cluster resource %s (%d)\n", name, rc);
        return true;
    }
    char* address = nullptr;
    rc = reg_query_string(resource, "Address", nullptr, &address);
    reg_close_key(resource);
    if (rc == REG_ERR_NOT_FOUND) return true;
    if (rc != REG_OK) {
        msgs_log(TVX_LOG_ERR, "Failed to read address property of resource %s: %d (%d)\n", name, rc,
                 rc);
        return true;
    }
    if (array_append(addresses, address) != 0) {
        pool_default_free(address);
        msgs_log_no_memory("clus_addrs");
        return false;
    }
    msgs_log(TVX_LOG_INFO, "Found address %s for resource %s.\n", address, name);
    return true;
}

bool read_cluster_addresses(agent_t* agent)
{
    // The array exists even when no cluster is found, and then it stays empty.
    agent->cluster_addresses = new_string_array("clus_addrs");
    if (!agent->cluster_addresses) return false;
    reg_key_t* resources = nullptr;
    // No resource list: this host is not part of a cluster.
    if (reg_open_key(REG_HKEY_LOCAL_MACHINE, kClusterResourcesKey, &resources) != REG_OK)
        return true;
    bool ok = true;
    // Walks the subkeys by index until there are no more. ok turns false only when memory runs
    // out, which fails creation; an enumeration error keeps the addresses read so far.
    for (uint32_t index = 0; ok; ++index) {
        char* name = nullptr;
        const int rc = reg_enum_key(resources, index, nullptr, &name);
        if (rc == REG_ERR_NO_MORE_ITEMS) break;
        if (rc != REG_OK) {
            msgs_log(TVX_LOG_ERR, "Failed to open cluster resource enum (%d)\n", rc);
            break;  // keep what was read
        }
        ok = read_resource_address(resources, name, agent->cluster_addresses);
        pool_default_free(name);
    }
    reg_close_key(resources);
    return ok;
}

// ---- Listeners ------------------------------------------------------------------

const char* shown_address(const char* address)
{
    return address ? address : "*";
}

bool dtd_uri_update(agent_t* agent)
{
    char* uri = agent_build_url("http", nullptr, agent->http_port, AGENT_DTD_PATH, nullptr);
    if (!uri) {
        msgs_log_no_memory("dtd_uri");
        return false;
    }
    const bool ok = qapi_set_dtd_uri(agent->api_server, uri) == 0;
    if (!ok) msgs_log_no_memory("dtd_uri");
    pool_default_free(uri);
    return ok;
}

// Moves the listeners of one kind from *port to wanted; when the new port
// cannot be opened the old listeners come back, so the agent never ends up
// unreachable.
int move_listeners(agent_t* agent, uint16_t* port, uint16_t wanted, bool https)
{
    // The port and the running flag are read and changed under the state lock, which the listener
    // calls take again.
    AgentStateLock guard(agent);
    if (*port == wanted) return 1;
    // Before start_listening nothing listens, so the new port is only stored and gets used once
    // listening starts.
    if (!agent->running) {
        *port = wanted;
        return 1;
    }
    const char* certificate = https ? agent->certificate : nullptr;
    const uint16_t old = *port;
    if (!agent_remove_listeners(agent, old)) return 0;
    if (!agent_add_listeners(agent, wanted, certificate)) {
        // First removes whatever part of the new set did open, then reopens the old port's
        // listeners. It reports failure with *port unchanged.
        agent_remove_listeners(agent, wanted);
        agent_add_listeners(agent, old, certificate);
        return 0;
    }
    *port = wanted;
    // The DTD URI names only the plain HTTP port, so only an HTTP move rebuilds it. A failure
    // there returns 0 even though the listeners have already moved.
    if (!https) return dtd_uri_update(agent) ? 1 : 0;
    return 1;
}

// ---- Discovery page -----------------------------------------------------------------

std::string os_type()
{
    utsname names{};
    if (::uname(&names) != 0) return {};
    // Uses the kernel name from uname, cut to 31 characters; when uname fails it is empty, which
    // leaves the os-type value blank.
    return std::string(names.sysname).substr(0, 31);
}

// Answers GET /kiln with plain-text "key: value" lines: the magic number, system id, host name,
// four-part version, feature mask and OS type. A feature-list line is added only when some named
// feature is switched on.
void kiln_handler(httpd_request_t* request, void* context)
{
    auto* agent = static_cast<agent_t*>(context);
    // A nonzero guard result ends the handler here without building a body.
    if (agent_cluster_address_guard(agent, request)) return;
    char fqdn[128];
    agent_host_fqdn(fqdn, sizeof fqdn);
    char* features = agent_feature_list(agent);
    char* system_id = nullptr;
    {
        AgentStateLock guard(agent);
        // system_id is copied under the state lock, so the formatting below runs without holding
        // it. A null id becomes an empty string.
        system_id = PSTRDUP(nullptr, agent->system_id ? agent->system_id : "");
    }
    char* body =
        system_id
            ? str_sprintf("magic-number: %" PRId64
                          "\nsystem-id: %s\nsystem-name: %s\nversion: "
                          "%u.%u.%u.%u\nfeatures: %u\nos-type: %s%s%s\n",
                          kKilnMagic, system_id, fqdn, agent_version[0], agent_version[1],
                          agent_version[2], agent_version[3], agent->features, os_type().c_str(),
                          features ? "\nfeature-list: " : "", features ? features : "")
            : nullptr;
    pool_default_free(features);
    pool_default_free(system_id);
    // Any failure to build the body or set the header ends in a 500 response, and the body is
    // freed.
    if (!body || stab_add(request->rq_response_headers, "Content-Type", "text/plain") != 0) {
        pool_default_free(body);
        msgs_log_no_memory("discovery");
        httpd_error(request, 500, "Internal Server Error");
        return;
    }
    request->rq_response_body = body;
    request->rq_response_body_length = std::strlen(body);
    request->rq_body_owned = 1;
}

// ---- Creation steps ----------------------------------------------------------------

bool create_tables(agent_t* agent)
{
    agent->listen_addresses = new_string_array("ip address array");
    // listen_addresses starts with one null entry, logged as "*". Every add and remove loop walks
    // this array, so each port gets one listener per entry.
    if (!agent->listen_addresses || array_append(agent->listen_addresses, nullptr) != 0) {
        msgs_log_no_memory("ip address array");
        return false;
    }
    agent->state_lock = zthread_rmutex_new();
    agent->authz_lock = zthread_rmutex_new();
    // Both locks must exist before acl_new, which is given both of them.
    if (!agent->state_lock || !agent->authz_lock) {
        msgs_log_no_memory("agent locks");
        return false;
    }
    agent->all_capabilities = new_string_array("caps list");
    if (!agent->all_capabilities || !fill_capabilities(agent)) return false;
    agent->feature_names = stab_new(nullptr);
    if (!agent->feature_names) {
        msgs_log_no_memory("feature stab");
        return false;
    }
    // The user map, both role tables and the switched-off defaults.
    agent->acl = acl_new(agent->authz_lock, agent->state_lock, AGENT_ACL_KEY);
    return agent->acl != nullptr;
}

bool load_acl(agent_t* agent)
{
    if (!acl_load(agent->acl)) {
        msgs_log(TVX_LOG_ERR, "Failed to load the access control tables\n");
        return false;
    }
    agent_save_acl(agent);  // the stored form is always complete; a failure is no reason to stop
    return true;
}

bool create_options(agent_t* agent)
{
    // Plugins load before the options exist, so plugins_add_options can register their options
    // after the core ones.
    if (!load_plugins(agent)) return false;
    agent->options = opt_options_new();
    if (!agent->options) {
        msgs_log_no_memory("options");
        return false;
    }
    return core_opts_register(agent) && plugins_add_options(agent);
}

bool create_api_server(agent_t* agent)
{
    char* uri = agent_build_url("http", nullptr, agent->http_port, AGENT_DTD_PATH, nullptr);
    if (!uri) return false;
    msgs_log(TVX_LOG_INFO, "Server dtd URI: %s\n", uri);
    agent->api_server = qapi_server_new("agent", uri, agent_api_permission, agent, 1, 3);
    pool_default_free(uri);
    if (!agent->api_server) {
        msgs_log(TVX_LOG_ERR, "qapi_server_new() failed.\n");
        return false;
    }
    if (!qapi_add_handler_array(agent->api_server, agent_api_table, agent)) {
        msgs_log(TVX_LOG_ERR, "Error in qapi_add_handler_array\n");
        return false;
    }
    agent->api_daemon = qapid_new(agent->api_server, HTTP_METHOD_POST, AGENT_API_PATH, AGENT_REALM,
                                  agent_login_callback, agent);
    if (!agent->api_daemon) {
        msgs_log(TVX_LOG_ERR, "Failed to create the API daemon\n");
        return false;
    }
    qapi_set_secret_func(agent->api_server, api_admin_secret_element, agent);
    httpd_set_parallelism(agent_httpd(agent), AGENT_HTTP_PARALLELISM);
    return true;
}

bool register_handlers(agent_t* agent)
{
    // All three use agent_httpd, so they only work after create_api_server has made the daemon.
    if (!register_web_pages(agent) || !register_upgrade_handler(agent) ||
        !register_static_files(agent))
        return false;
    if (!httpd_register_handler(agent_httpd(agent), HTTP_METHOD_GET, "/kiln", kiln_handler,
                                agent)) {
        msgs_log(TVX_LOG_ERR, "Failed to register the discovery page\n");
        return false;
    }
    return true;
}

bool start_listening(agent_t* agent)
{
    AgentStateLock guard(agent);
    // running is set before the listeners open, so from here on port changes move live listeners.
    // The HTTPS listeners use the certificate that agent_ensure_certificate put in place earlier
    // in the chain.
    agent->running = 1;
    return agent_add_listeners(agent, agent->http_port, nullptr) &&
           agent_add_listeners(agent, agent->https_port, agent->certificate);
}

}  // namespace

agent_t* agent_create(void)
{
    // The allocation is zeroed, so every field the chain never reached is null or zero when
    // agent_destroy sees it.
    auto* agent = static_cast<agent_t*>(PZALLOC(nullptr, sizeof(agent_t)));
    if (!agent) {
        msgs_log_no_memory("agent");
        return nullptr;
    }
    agent->running = 0;
    agent->start_time = now_microseconds();
    // The steps run in order and stop at the first false. The auth caches are created inside the
    // chain, so a null result there also stops it.
    const bool created = persist_legacy_move() && create_tables(agent) && load_acl(agent) &&
                         create_options(agent) && read_cluster_addresses(agent) &&
                         agent_load_options(agent) &&
                         (agent->auth = auth_caches_new()) != nullptr && create_api_server(agent) &&
                         register_handlers(agent) && agent_ensure_certificate(agent) &&
                         plugins_start(agent) && start_listening(agent);
    if (!created) {
        if (agent->auth == nullptr && agent->options) msgs_log_no_memory("auth cache");
        msgs_log(TVX_LOG_ERR, "Failed to create the agent\n");
        agent_destroy(agent);
        return nullptr;
    }
    return agent;
}

void agent_destroy(agent_t* agent)
{
    if (!agent) return;
    // The servers go first, so no request is running when the rest goes.
    qapid_delete(agent->api_daemon);
    agent->api_daemon = nullptr;
    if (agent->api_server) qapi_server_free(agent->api_server);
    auth_caches_delete(agent->auth);
    acl_delete(agent->acl);  // authorization cache, roles, user map, switched-off defaults
    stab_delete(agent->feature_names);
    opt_options_delete(agent->options);
    // Each owned string field is freed in the same way.
    for (char* text :
         {agent->tracelog_modules, agent->system_id, agent->diag_password, agent->admin_password,
          agent->guest_password, agent->plx_name, agent->certificate})
        pool_default_free(text);
    array_delete(agent->cluster_addresses);
    array_delete(agent->plugins);
    array_delete(agent->all_capabilities);
    // The locks are deleted only after the ACL, which was created with them.
    zthread_rmutex_delete(agent->authz_lock);
    zthread_rmutex_delete(agent->state_lock);
    array_delete(agent->listen_addresses);
    pool_default_free(agent);
}

int64_t agent_uptime_microseconds(const agent_t* agent)
{
    // Counts from the start_time that agent_create recorded.
    return now_microseconds() - agent->start_time;
}

// ---- Listeners and certificate -------------------------------------------------------

int agent_add_listeners(agent_t* agent, unsigned port, const char* certificate)
{
    AgentStateLock guard(agent);
    // Adds one listener per listen address on port; passing a certificate makes each one an SSL
    // listener. The first failure returns 0 and leaves the listeners already added for earlier
    // addresses open, which move_listeners then removes.
    for (int i = 0; i < array_size(agent->listen_addresses); ++i) {
        const char* address = static_cast<const char*>(array_get(agent->listen_addresses, i));
        const char* kind = certificate ? "SSL " : "";
        msgs_log(TVX_LOG_INFO, "Adding %slistener on [%s]:%d\n", kind, shown_address(address),
                 static_cast<int>(port));
        if (!httpd_add_listener(agent_httpd(agent), address, port, certificate)) {
            msgs_log(TVX_LOG_ERR, "Failed to add %slistener on [%s]:%d\n", kind,
                     shown_address(address), static_cast<int>(port));
            return 0;
        }
    }
    return 1;
}

int agent_remove_listeners(agent_t* agent, unsigned port)
{
    AgentStateLock guard(agent);
    for (int i = 0; i < array_size(agent->listen_addresses); ++i) {
        const char* address = static_cast<const char*>(array_get(agent->listen_addresses, i));
        // Stops at the first address that cannot be removed, and the earlier ones stay removed.
        if (!httpd_remove_listener(agent_httpd(agent), address, port)) {
            msgs_log(TVX_LOG_ERR, "Failed to remove listener on [%s]:%d\n", shown_address(address),
                     static_cast<int>(port));
            return 0;
        }
    }
    return 1;
}

int agent_set_http_port(agent_t* agent, uint16_t port)
{
    return move_listeners(agent, &agent->http_port, port, false);
}

int agent_set_https_port(agent_t* agent, uint16_t port)
{
    return move_listeners(agent, &agent->https_port, port, true);
}

int agent_ensure_certificate(agent_t* agent)
{
    // Loads the stored certificate. When it is missing or fails validation, it is replaced by a
    // new self-signed one for this host's name, or "localhost" when the name is empty. The result
    // is stored back every time.
    AgentStateLock guard(agent);
    char* certificate = persist_cert_load(AGENT_CERT_KEY);
    if (certificate) {
        char* error = nullptr;
        if (!https_validate_certificate(certificate, &error)) {
            // An unusable stored certificate would keep the agent from
            // listening at all; a new one replaces it.
            msgs_log(TVX_LOG_ERR, "The stored certificate cannot be used: %s\n",
                     error ? error : "unknown reason");
            pool_default_free(certificate);
            certificate = nullptr;
        }
        pool_default_free(error);
    }
    if (!certificate) {
        char fqdn[128];
        agent_host_fqdn(fqdn, sizeof fqdn);
        certificate =
            https_self_signed_certificate(*fqdn ? fqdn : "localhost", "Host Agent", "Tarvex");
        if (!certificate) {
            msgs_log(TVX_LOG_ERR, "Failed to create a self-signed certificate\n");
            return 0;
        }
    }
    pool_default_free(agent->certificate);
    agent->certificate = certificate;
    // Saved even when it was loaded unchanged.
    persist_cert_save(AGENT_CERT_KEY, certificate);
    return 1;
}

int agent_reload_certificate(agent_t* agent)
{
    AgentStateLock guard(agent);
    // When the agent is not running there are no HTTPS listeners to swap.
    if (!agent->running) return 1;
    // These calls take the state lock again while it is already held here, so that lock has to be
    // re-entrant.
    if (!agent_ensure_certificate(agent)) return 0;
    if (!agent_remove_listeners(agent, agent->https_port)) return 0;
    return agent_add_listeners(agent, agent->https_port, agent->certificate);
}

char* agent_produce_csr(agent_t* agent)
{
    // The host name is read before the lock is taken, so the name lookup runs without holding the
    // lock.
    char fqdn[128];
    agent_host_fqdn(fqdn, sizeof fqdn);
    AgentStateLock guard(agent);
    return https_produce_csr(agent->certificate, *fqdn ? fqdn : "localhost", "Host Agent",
                             "Tarvex");
}

// ---- Access control ---------------------------------------------------------------------

int agent_save_acl(agent_t* agent)
{
    return acl_save(agent->acl);
}

void agent_invalidate_authorization_cache(agent_t* agent)
{
    acl_invalidate(agent->acl);
}

// ---- Features -------------------------------------------------------------------------------

void agent_set_features(agent_t* agent, uint32_t mask, int on)
{
    AgentStateLock guard(agent);
    // For example, with features 0b0101 and mask 0b0011, switching on gives 0b0111 and switching
    // off gives 0b0100.
    agent->features = on ? (agent->features | mask) : (agent->features & ~mask);
}

int agent_toggle_feature_name(agent_t* agent, const char* name, int on)
{
    // A switched-off name stays in the table stored as false, and agent_feature_list skips it.
    if (stab_addb(agent->feature_names, name, on ? 1 : 0) != 0) {
        msgs_log_no_memory("agent_toggle_feature_name");
        return 0;
    }
    return 1;
}

// Joins the switched-on names with ", " in the table's iteration order, for example "a, b".
// Returns null when none is on, and also when the copy fails.
char* agent_feature_list(agent_t* agent)
{
    std::string list;
    stab_iter_t iter{};
    for (const char* name = stab_first(agent->feature_names, &iter); name;
         name = stab_next(agent->feature_names, &iter)) {
        if (!stab_getb_def(agent->feature_names, name, 0)) continue;
        if (!list.empty()) list += ", ";
        list += name;
    }
    if (list.empty()) return nullptr;
    char* text = PSTRDUP(nullptr, list.c_str());
    if (!text) msgs_log_no_memory("feature list");
    return text;
}

// ---- Host and addresses ------------------------------------------------------------------

char* agent_build_url(const char* scheme, const char* host, unsigned port, const char* path,
                      stab_t* query)
{
    std::string name;
    if (host) {
        name = host;
        // For example, "[::1]:8080" gives "::1" and "host:443" gives "host". A "[" without a
        // closing "]" keeps everything after it.
        if (!name.empty() && name[0] == '[') {
            const size_t end = name.find(']');
            name = name.substr(1, end == std::string::npos ? std::string::npos : end - 1);
        } else if (const size_t colon = name.find(':'); colon != std::string::npos) {
            name.resize(colon);
        }
    } else {
        char buffer[1024] = "";
        // gethostname gets one byte less than the buffer, and the zero fill keeps the name
        // terminated. On failure, "localhost" is used.
        if (::gethostname(buffer, sizeof buffer - 1) != 0) std::strcpy(buffer, "localhost");
        name = buffer;
    }
    char* encoded = query ? stab_encode(query) : nullptr;
    if (query && !encoded) {
        msgs_log_no_memory("hostname");
        return nullptr;
    }
    const bool ipv6 = name.find(':') != std::string::npos;
    char* url = str_sprintf(ipv6 ? "%s://[%s]:%u%s%s%s" : "%s://%s:%u%s%s%s", scheme, name.c_str(),
                            port, path ? path : "", encoded ? "?" : "", encoded ? encoded : "");
    pool_default_free(encoded);
    if (!url) msgs_log_no_memory("hostname");
    return url;
}

void agent_host_fqdn(char* buffer, size_t size)
{
    // Nothing is written for a null or zero-size buffer.
    if (!buffer || size == 0) return;
    sysinfo_fqdn(buffer, size);
}
