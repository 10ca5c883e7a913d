// The SAN plugin: Fibre Channel adapters and ports, iSCSI initiators, and
// virtual disks, cluster membership and CIFS shares through the host
// storage-management service.  Its features are announced at start from
// what the host offers and withdrawn at stop.
#include <string>

#include "agent_plugin.h"
#include "api/html.h"
#include "apis.h"
#include "base/pool.h"
#include "hbaapi_util.h"
#include "iscsi.h"
#include "qlsvc_service.h"
#include "runtime/msgs.h"

namespace {

// One bit per source. stop clears all three bits and their names together, whatever start
// announced.
constexpr uint32_t kFeatureFcp = 2;
constexpr uint32_t kFeatureIscsi = 4;
constexpr uint32_t kFeatureLun = 8;

// The plugin's state: the agent while started.
struct plugin_fabric_s {
    // Set by start and cleared by stop. create zero-fills the block, so it is null before start.
    agent_s* pf_agent;
};

agent_services2_t services;

// get_version returns the four numbers and get_release returns the release text.
const struct {
    uint16_t numbers[4];
    char release[8];
} kVersion = {{2, 7, 0, 2203}, "2.7"};

// get_default_role_grants appends this after the management list. The leading ';' starts the
// monitoring role, which is granted only the list, details and info APIs.
constexpr const char* kMonitoringGrants =
    ";Monitoring User::/api/fcp-adapter-list,/api/fcp-port-details,/api/iscsi-adapter-list,"
    "/api/iscsi-port-details,/api/iscsi-initiator-list,/api/vdisk-list,"
    "/api/vdisk-system-info-get,/api/vdisk-cifs-share-list";

const uint16_t* get_version()
{
    return kVersion.numbers;
}

const char* get_release()
{
    return kVersion.release;
}

void* create()
{
    void* state = PZALLOC(nullptr, sizeof(plugin_fabric_s));
    if (!state) msgs_log_no_memory("plugin_fabric_s");
    return state;
}

int no_options(void*, opt_options_s*)
{
    return 1;
}

void announce(agent_s* agent, uint32_t bit, const char* name)
{
    // The bit and the name are set as a pair, so the feature mask and the feature names stay in
    // step.
    services.set_features(agent, bit, 1);
    services.set_feature_name(agent, name, 1);
}

int start(void* context, agent_s* agent)
{
    auto* self = static_cast<plugin_fabric_s*>(context);
    self->pf_agent = agent;
    // Each feature is announced only when its source answers at start; nothing rechecks it later.
    // API handlers are registered regardless, and their registration decides start's result.
    if (fabric::hbaapi_available()) announce(agent, kFeatureFcp, "FCP");
    if (fabric::iscsi_present()) announce(agent, kFeatureIscsi, "iSCSI");
    if (fabric::qlsvc_usable()) announce(agent, kFeatureLun, "LUN");
    return services.add_api_handlers(agent, fabric::kFabricApis, self);
}

int stop(void* context, agent_s* agent)
{
    auto* self = static_cast<plugin_fabric_s*>(context);
    // If the handlers cannot be removed, the features and the agent stay set and stop reports
    // failure.
    if (!services.remove_api_handlers(agent, fabric::kFabricApis)) return 0;
    services.set_features(agent, kFeatureFcp | kFeatureIscsi | kFeatureLun, 0);
    for (const char* name : {"FCP", "iSCSI", "LUN"}) services.set_feature_name(agent, name, 0);
    self->pf_agent = nullptr;
    return 1;
}

void destroy(void* context)
{
    pool_default_free(context);
}

int settings_form(void*, html_buffer_s*, int)
{
    return 1;
}

int about_details(void*, html_buffer_s* page)
{
    // Reads only the service's version record. When there is no record or no build string, the row
    // says it is not installed.
    const auto build = fabric::qlsvc_special_build();
    html_append_details_row(page, "Quillet Version", build ? build->c_str() : "Not Installed");
    return 1;
}

std::string api_capabilities()
{
    std::string text;
    // Walks kFabricApis up to the entry with a null name, building "/api/a,/api/b". The same list
    // grants the management role everything.
    for (const qapi_spec_t* api = fabric::kFabricApis; api->qs_name; ++api) {
        if (!text.empty()) text += ",";
        text += std::string("/api/") + api->qs_name;
    }
    return text;
}

char* get_all_capabilities()
{
    // The copy comes from the default pool, and the caller owns it.
    return PSTRDUP(nullptr, api_capabilities().c_str());
}

char* get_default_role_grants()
{
    return PSTRDUP(nullptr, ("Management User::" + api_capabilities() + kMonitoringGrants).c_str());
}

}  // namespace

AGENT_PLUGIN_EXPORT void plugin_main2(const agent_services2_t* offered, agent_plugin_ops_t* ops)
{
    // The table is copied, so the offered pointer need not outlive this call. Every operation the
    // plugin implements is filled in.
    services = *offered;
    ops->get_version = get_version;
    ops->get_release = get_release;
    ops->create = create;
    ops->add_options = no_options;
    ops->start = start;
    ops->stop = stop;
    ops->remove_options = no_options;
    ops->destroy = destroy;
    ops->settings_form = settings_form;
    ops->about_details = about_details;
    ops->get_all_capabilities = get_all_capabilities;
    ops->get_default_role_grants = get_default_role_grants;
}
