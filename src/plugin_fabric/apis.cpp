/*
 * Implements the fabric APIs, which report FCP and iSCSI adapters, ports and initiators and list,
 * create, delete and expand virtual disks. Each handler reads its input element and calls the
 * matching fcp_, iscsi_ or vdisk_ source. On success, Output turns the returned lists of string
 * tables into child elements of results. Failures reach results by one of three paths:
 * source_failed for a source error, input_failed for bad input, and api_util_mem_alloc_error when
 * an element or request table cannot be built. kFabricApis ties each API name to its handler and
 * to the table that declares its input and output elements.
 */
#include "apis.h"

#include <cerrno>
#include <charconv>
#include <string>
#include <vector>

#include "fcp.h"
#include "iscsi.h"
#include "runtime/msgs.h"
#include "vdisk.h"
#include "xml/api_util.h"

namespace fabric {

namespace {

// Fails the call with a source's error: its own text, else the text of the
// number ("Access denied" for 19003).
void source_failed(ox_elem* results, const SourceError& error)
{
    // A source that gives no error number is reported as API_ERR_INTERNAL. errno is set to the API
    // error number, not to a system one.
    const int number = error.number ? error.number : API_ERR_INTERNAL;
    errno = number;
    // The reason is the source's own text when it has one, then the fixed text for 19003, and
    // otherwise whatever api_util_reason_string returns.
    const char* reason = !error.text.empty() ? error.text.c_str()
                         : number == 19003   ? "Access denied"
                                             : api_util_reason_string();
    ox_results_set_failed(results, number, reason);
}

// Invalid input: logged at level 7, failed with 13115.
void input_failed(ox_elem* results, const char* reason, const std::string& log_text)
{
    // Callers end log_text with a newline, since it is printed as given.
    msgs_log(7, "%s", log_text.c_str());
    errno = API_ERR_INVALID_INPUT;
    ox_results_set_failed(results, API_ERR_INVALID_INPUT, reason);
}

// Builds output elements; the first failure marks the results failed
// through api_util_mem_alloc_error and every later step does nothing.
class Output {
public:
    // results receives the failure mark when a step fails.
    explicit Output(ox_elem* results) : results_(results) {}
    bool ok() const { return ok_; }

    // Returns the new child, or null once any step has failed. A null parent from a failed step is
    // never used, because every later call returns before touching it.
    ox_elem* element(ox_elem* parent, const char* name)
    {
        if (!ok_) return nullptr;
        ox_elem* child = ox_elem_new(name);
        // fail returns nullptr, which serves here as the null element and in the bool members as
        // false.
        if (!child) return fail("ox_elem_new");
        return ox_child_add(parent, child);
    }
    // A null value is written as an empty element. False means this step or an earlier one failed.
    bool text(ox_elem* parent, const char* name, const char* value)
    {
        return ok_ && (ox_child_add_string(parent, name, value ? value : "") ||
                       fail("ox_child_add_string"));
    }
    // A key missing from the table gives an empty element, so the element still appears.
    bool key(ox_elem* parent, const char* name, stab_t* table, const char* key)
    {
        return text(parent, name, stab_get_def(table, key, ""));
    }
    // Unlike key, a missing key writes nothing and counts as success, so && chains go on.
    bool optional_key(ox_elem* parent, const char* name, stab_t* table, const char* key)
    {
        const char* value = stab_get_def(table, key, nullptr);
        return !value || text(parent, name, value);
    }
    bool u32(ox_elem* parent, const char* name, uint32_t value)
    {
        return ok_ && (ox_child_add_uint32(parent, name, value) || fail("ox_child_add_uint32"));
    }
    bool flag(ox_elem* parent, const char* name, int value)
    {
        return ok_ && (ox_child_add_bool(parent, name, value) || fail("ox_child_add_bool"));
    }

private:
    // Marks the builder failed and reports through api_util_mem_alloc_error with operation. Later
    // steps then do nothing, so the report is made once per Output.
    std::nullptr_t fail(const char* operation)
    {
        ok_ = false;
        api_util_mem_alloc_error(results_, operation);
        return nullptr;
    }
    ox_elem* results_;
    bool ok_ = true;
};

// Each item of these lists is a string table.
stab_t* table_at(array_t* list, int index)
{
    return static_cast<stab_t*>(list_item(list, index));
}

// ---- FCP ------------------------------------------------------------------------

void add_port(Output& out, ox_elem* ports, stab_t* port)
{
    ox_elem* info = out.element(ports, "fcp-adapter-port-info");
    // The && chain stops at the first failed step, and element order in the output follows this
    // order.
    out.key(info, "os-device-name", port, "port os device name") &&
        out.key(info, "wwnn", port, "port wwnn") && out.key(info, "wwpn", port, "port wwpn") &&
        out.key(info, "port-type", port, "port type") &&
        out.key(info, "port-state", port, "port state") &&
        out.key(info, "supported-speed", port, "port max speed") &&
        out.key(info, "negotiated-speed", port, "port current speed");
}

// Lists every FCP adapter with its ports; each adapter table must carry an "hba ports" list.
void fcp_adapter_list_handler(ox_apicontext*, ox_elem*, ox_elem* results)
{
    SourceError error;
    ArrayPtr adapters = fcp_adapter_list(&error);
    // On source failure, results get the error and no output elements.
    if (!adapters) return source_failed(results, error);
    Output out(results);
    ox_elem* list = out.element(results, "fcp-adapters");
    // The loop ends as soon as a step has failed.
    for (int i = 0; out.ok() && i < list_size(adapters.get()); ++i) {
        stab_t* a = table_at(adapters.get(), i);
        ox_elem* info = out.element(list, "fcp-adapter-info");
        out.key(info, "name", a, "hba name") && out.key(info, "driver-name", a, "hba driver name") &&
            out.key(info, "model", a, "hba model") &&
            out.key(info, "model-description", a, "hba model description") &&
            out.key(info, "serial-number", a, "hba serial number") &&
            out.key(info, "hardware-version", a, "hba hardware version") &&
            out.key(info, "driver-version", a, "hba driver version") &&
            out.key(info, "firmware-version", a, "hba firmware version");
        ox_elem* ports = out.element(info, "fcp-adapter-ports");
        array_t* port_list = table_list(a, "hba ports");
        AC_ASSERT(port_list != nullptr);
        for (int p = 0; out.ok() && p < list_size(port_list); ++p)
            add_port(out, ports, table_at(port_list, p));
    }
}

// Reports counters for one port when port-name is given, and otherwise for every port the source
// returns.
void fcp_port_details_handler(ox_apicontext*, ox_elem* input, ox_elem* results)
{
    const char* port_name = ox_child_get_string(input, "port-name");
    SourceError error;
    ArrayPtr ports = fcp_port_statistics(port_name, &error);
    if (!ports) return source_failed(results, error);
    // The first table's "port stats error", or "" when it has none.
    const char* first_error = stab_get_def(table_at(ports.get(), 0), "port stats error", "");
    // With a named port, a stats error on the first entry fails the whole call with that text;
    // otherwise entries with errors are skipped below.
    if (port_name && list_size(ports.get()) > 0 && *first_error) {
        errno = API_ERR_INTERNAL;
        return ox_results_set_failed(results, API_ERR_INTERNAL, first_error);
    }
    // Pairs of output element name and source key, written in this order for each port.
    static const char* const kCounters[][2] = {
        {"seconds-since-reset", "port seconds since reset"},
        {"tx-frames", "port TX frames"},
        {"tx-words", "port TX words"},
        {"rx-frames", "port RX frames"},
        {"rx-words", "port RX words"},
        {"lip-count", "port LIP count"},
        {"nos-count", "port NOS count"},
        {"error-frames", "port error frames"},
        {"dumped-frames", "port dumped frames"},
        {"link-failure-count", "port link failure count"},
        {"loss-of-sync-count", "port loss of sync count"},
        {"loss-of-signal-count", "port loss of signal count"},
        {"primitive-seq-protocol-error-count", "port primitive sequence protocol error count"},
        {"invalid-tx-word-count", "port invalid TX word count"},
        {"invalid-crc-count", "port invalid CRC count"},
    };
    Output out(results);
    ox_elem* list = out.element(results, "fcp-ports");
    for (int i = 0; out.ok() && i < list_size(ports.get()); ++i) {
        stab_t* port = table_at(ports.get(), i);
        // Ports whose statistics failed are left out of the list.
        if (*stab_get_def(port, "port stats error", "")) continue;
        ox_elem* info = out.element(list, "fcp-port-info");
        out.key(info, "wwpn", port, "port wwpn");
        // Return values are ignored here, because after a failure every remaining step returns at
        // once.
        for (const auto& counter : kCounters) out.key(info, counter[0], port, counter[1]);
    }
}

// ---- iSCSI ----------------------------------------------------------------------

void iscsi_adapter_list_handler(ox_apicontext*, ox_elem*, ox_elem* results)
{
    SourceError error;
    // Only a source failure changes results here.
    if (!iscsi_adapter_list(&error)) source_failed(results, error);
}

void iscsi_port_details_handler(ox_apicontext*, ox_elem* input, ox_elem* results)
{
    SourceError error;
    // A missing mac-address passes null to the source.
    if (!iscsi_port_details(ox_child_get_string(input, "mac-address"), &error))
        source_failed(results, error);
}

// Adds one iSCSI initiator with its target portals, iSNS servers and initiator portals. Each of
// these lists gets its element even when it is empty.
void add_initiator(Output& out, ox_elem* list, stab_t* t)
{
    ox_elem* info = out.element(list, "iscsi-initiator-info");
    // is-hba is "false" only when "integrated tcp" reads 1, and "true" for any other value.
    out.key(info, "iscsi-nodename", t, "nodename") && out.key(info, "iscsi-aliasname", t, "aliasname") &&
        out.key(info, "driver-name", t, "driver name") &&
        out.key(info, "driver-version", t, "driver version") &&
        out.key(info, "status", t, "print status") &&
        out.text(info, "is-hba", stab_getu(t, "integrated tcp") == 1 ? "false" : "true") &&
        out.key(info, "model-description", t, "vendor model") &&
        out.key(info, "vendor-name", t, "vendor ID") &&
        out.key(info, "firmware-version", t, "firmware version") &&
        out.key(info, "instance-name", t, "instance name");
    ox_elem* targets = out.element(info, "target-portal-list-entries");
    array_t* target_list = table_list(t, "target portals");
    for (int i = 0; out.ok() && i < list_size(target_list); ++i) {
        stab_t* p = table_at(target_list, i);
        ox_elem* e = out.element(targets, "target-portal-list-entry-info");
        // The portal's TCP port is written as an unsigned 32-bit number.
        out.key(e, "ip-address", p, "target portal addr") &&
            out.u32(e, "ip-port", stab_getu(p, "target portal tcp port")) &&
            out.key(e, "iscsi-nodename", p, "target nodename") &&
            out.key(e, "iscsi-alias", p, "target alias");
    }
    ox_elem* isns = out.element(info, "isns-server-list-entries");
    array_t* isns_list = table_list(t, "isns servers");
    for (int i = 0; out.ok() && i < list_size(isns_list); ++i) {
        ox_elem* e = out.element(isns, "isns-server-list-entry-info");
        out.key(e, "ip-address", table_at(isns_list, i), "isns server addr");
    }
    ox_elem* portals = out.element(info, "initiator-portal-list-entries");
    array_t* portal_list = table_list(t, "initiator portals");
    for (int i = 0; out.ok() && i < list_size(portal_list); ++i) {
        stab_t* p = table_at(portal_list, i);
        ox_elem* e = out.element(portals, "initiator-portal-list-entry-info");
        out.key(e, "ip-address", p, "initiator portal print addr") &&
            out.key(e, "initiator-port", p, "initiator port");
    }
}

// Lists every iSCSI initiator from the source under one "iscsi-initiators" element.
void iscsi_initiator_list_handler(ox_apicontext*, ox_elem*, ox_elem* results)
{
    SourceError error;
    ArrayPtr initiators = iscsi_initiator_list(&error);
    if (!initiators) return source_failed(results, error);
    Output out(results);
    ox_elem* list = out.element(results, "iscsi-initiators");
    for (int i = 0; out.ok() && i < list_size(initiators.get()); ++i)
        add_initiator(out, list, table_at(initiators.get(), i));
}

// ---- virtual disks --------------------------------------------------------------

void add_disk(Output& out, ox_elem* list, stab_t* d)
{
    ox_elem* info = out.element(list, "vdisk-info");
    // Read up front because filer-name is written only when present and nonempty; the || makes its
    // absence count as success in the chain.
    const char* filer_name = stab_get_def(d, "vdisk filer name", nullptr);
    out.key(info, "type", d, "vdisk type") && out.key(info, "unc-path", d, "vdisk UNC path") &&
        out.key(info, "filer-path", d, "vdisk filer path") &&
        (!filer_name || !*filer_name || out.text(info, "filer-name", filer_name)) &&
        out.key(info, "serial-number", d, "vdisk serial number") &&
        out.flag(info, "is-read-only", stab_getb(d, "vdisk read only")) &&
        out.flag(info, "is-snapshot", stab_getb(d, "vdisk snapshot")) &&
        out.key(info, "size", d, "vdisk disk size") &&
        out.flag(info, "is-shared", stab_getb(d, "vdisk shared")) &&
        out.u32(info, "scsi-port-number", stab_getu(d, "vdisk SCSI port number")) &&
        out.u32(info, "bus-number", stab_getu(d, "vdisk bus number")) &&
        out.u32(info, "target-id", stab_getu(d, "vdisk target ID")) &&
        out.u32(info, "lun-id", stab_getu(d, "vdisk LUN")) &&
        out.flag(info, "is-tandem-src", stab_getb(d, "vdisk tandem source")) &&
        out.key(info, "backed-by-snap-path", d, "vdisk backed by snap path");
    ox_elem* mounts = out.element(info, "mounts");
    array_t* mount_list = table_list(d, "vdisk mounts");
    // Every disk table must carry a mount list, even an empty one.
    AC_ASSERT(mount_list != nullptr);
    for (int i = 0; out.ok() && i < list_size(mount_list); ++i) {
        ox_elem* mount = out.element(mounts, "mount-info");
        // Mount list items are plain strings, each written as one "mount" element.
        out.text(mount, "mount", static_cast<const char*>(list_item(mount_list, i)));
    }
    // These two are written only when the source gave them, after the mounts.
    out.optional_key(info, "initiator-type", d, "initiator type") &&
        out.optional_key(info, "initiator-port-name", d, "initiator port name");
}

// Lists every virtual disk under one "vdisks" element.
void vdisk_list_handler(ox_apicontext*, ox_elem*, ox_elem* results)
{
    SourceError error;
    ArrayPtr disks = vdisk_list(&error);
    if (!disks) return source_failed(results, error);
    Output out(results);
    ox_elem* list = out.element(results, "vdisks");
    for (int i = 0; out.ok() && i < list_size(disks.get()); ++i)
        add_disk(out, list, table_at(disks.get(), i));
}

// Writes the cluster fields straight into results, then one element for each node and each group.
void vdisk_system_info_handler(ox_apicontext*, ox_elem*, ox_elem* results)
{
    SourceError error;
    StabPtr info = vdisk_system_info(&error);
    if (!info) return source_failed(results, error);
    stab_t* t = info.get();
    Output out(results);
    out.flag(results, "is-clustered", stab_getb(t, "sysinfo clustered")) &&
        out.key(results, "cluster-name", t, "sysinfo cluster name") &&
        out.key(results, "file-version", t, "sysinfo file version");
    ox_elem* nodes = out.element(results, "cluster-nodes");
    array_t* node_list = table_list(t, "sysinfo nodes");
    AC_ASSERT(node_list != nullptr);
    for (int i = 0; out.ok() && i < list_size(node_list); ++i) {
        stab_t* n = table_at(node_list, i);
        ox_elem* e = out.element(nodes, "cluster-node-info");
        // The drive letter mask is written as an unsigned 32-bit number.
        out.key(e, "node-name", n, "node name") && out.flag(e, "is-mpio-installed", stab_getb(n, "node MPIO")) &&
            out.u32(e, "drive-mask", stab_getu(n, "node drive letter mask"));
    }
    ox_elem* groups = out.element(results, "cluster-groups");
    array_t* group_list = table_list(t, "sysinfo groups");
    AC_ASSERT(group_list != nullptr);
    for (int i = 0; out.ok() && i < list_size(group_list); ++i) {
        stab_t* g = table_at(group_list, i);
        ox_elem* e = out.element(groups, "cluster-group-info");
        out.key(e, "group-name", g, "group name") && out.flag(e, "is-active", stab_getb(g, "group active"));
    }
}

// Lists CIFS shares for the hosts named in input; the names are copied into strings before the
// source is called.
void vdisk_cifs_share_list_handler(ox_apicontext*, ox_elem* input, ox_elem* results)
{
    ox_elem* hostnames = ox_elem_child(input, "hostnames");
    // A missing hostnames element fails as invalid input, while an empty one passes an empty host
    // list to the source.
    if (!hostnames) {
        errno = API_ERR_INVALID_INPUT;
        return ox_results_set_failed(results, API_ERR_INVALID_INPUT, "No hostnames supplied");
    }
    std::vector<std::string> hosts;
    ox_iterator it = ox_child_iterator(hostnames);
    // Each child must name a host, and the first that does not fails the call.
    while (ox_elem* child = ox_iterator_next(&it)) {
        const char* name = ox_child_get_string(child, "hostname");
        // An entry without a name is bad input, not a memory shortage.
        if (!name) {
            errno = API_ERR_INVALID_INPUT;
            return ox_results_set_failed(results, API_ERR_INVALID_INPUT, "No hostnames supplied");
        }
        hosts.emplace_back(name);
    }
    SourceError error;
    ArrayPtr share_hosts = vdisk_cifs_shares(hosts, &error);
    if (!share_hosts) return source_failed(results, error);
    Output out(results);
    ox_elem* list = out.element(results, "cifs-share-infos");
    for (int i = 0; out.ok() && i < list_size(share_hosts.get()); ++i) {
        stab_t* h = table_at(share_hosts.get(), i);
        ox_elem* info = out.element(list, "cifs-share-info");
        out.key(info, "cifs-name", h, "host name");
        // Each host table must carry its share list.
        array_t* shares = table_list(h, "host shares");
        AC_ASSERT(shares != nullptr);
        for (int s = 0; out.ok() && s < list_size(shares); ++s) {
            ox_elem* share = out.element(info, "cifs-share");
            // Both values come from the same share table.
            out.key(share, "share-name", table_at(shares, s), "share name") &&
                out.key(share, "share-path", table_at(shares, s), "share path");
        }
    }
}

// The initiators of a create request as tables; false with the input
// failure reported.
bool collect_initiators(ox_elem* initiators, array_t* list, ox_elem* results)
{
    // Each initiator needs a hostname and a portname; the first one missing stops the loop and
    // fails the call.
    ox_iterator it = ox_child_iterator(initiators);
    while (ox_elem* child = ox_iterator_next(&it)) {
        const char* host = ox_child_get_string(child, "hostname");
        if (!host) {
            input_failed(results, "No hostname specified for initiator", "No hostname for vdisk-create\n");
            return false;
        }
        const char* port = ox_child_get_string(child, "portname");
        if (!port) {
            input_failed(results, "No portname specified for initiator", "No portname for vdisk-create\n");
            return false;
        }
        const char* type = ox_child_get_string(child, "initiator-type");
        // initiator-type defaults to "FCP". The arguments are key and value pairs closed by
        // nullptr.
        StabPtr t(stab_new("initiator host name", host, "initiator type", type ? type : "FCP",
                           "initiator port name", port, nullptr));
        // A failed append is reported as a memory failure, not as bad input.
        if (!table_list_append(list, std::move(t))) {
            api_util_mem_alloc_error(results, "vinitiator");
            return false;
        }
    }
    // Every child either adds a table or returns, so an empty list means the initiators element
    // had no children.
    if (list_size(list) == 0) {
        input_failed(results, "initiators not specified", "No initiators for vdisk-create\n");
        return false;
    }
    return true;
}

// Checks the create inputs in order and builds the request table; null
// when the results have been marked failed.
StabPtr create_request(ox_elem* input, ox_elem* results)
{
    const char* type = ox_child_get_string(input, "type");
    // input_failed returns nothing, so the comma makes nullptr the return value.
    if (!type) return input_failed(results, "No type specified for vdisk", "No type specified for vdisk-create\n"), nullptr;
    // Only "LUN" and "FCP" pass, and the request built below records "vdisk type" as "LUN" for
    // both.
    if (std::string_view(type) != "LUN" && std::string_view(type) != "FCP")
        return input_failed(results, "Invalid type specified for vdisk",
                            std::string("Invalid type specified for vdisk-create: ") + type + "\n"), nullptr;
    const char* unc = ox_child_get_string(input, "unc-path");
    if (!unc) return input_failed(results, "No UNC path specified for vdisk", "No UNC path specified for vdisk-create\n"), nullptr;
    const char* drive = ox_child_get_string(input, "drive-letter");
    if (!drive)
        return input_failed(results, "No drive letter specified for vdisk",
                            "No drive letter specified for vdisk-create\n"), nullptr;
    uint32_t size = 0;
    // The size must be a nonzero whole number that fits in 32 bits; see parse_size.
    if (!parse_size(ox_child_get_string(input, "size"), &size))
        return input_failed(results, "Invalid size specified for vdisk", "Invalid vdisk size for vdisk-create\n"), nullptr;
    ox_elem* initiators = ox_elem_child(input, "initiators");
    if (!initiators)
        return input_failed(results, "No initiators specified for vdisk",
                            "No initiators specified for vdisk-create\n"), nullptr;
    // An absent "shared" counts as false.
    const bool shared = ox_child_get_bool(input, "shared", 0) != 0;
    const char* group = ox_child_get_string(input, "cluster-group");
    // A shared disk needs a cluster group; for an unshared disk the group is not used.
    if (shared && !group)
        return input_failed(results, "No cluster group specified for shared vdisk",
                            "No cluster group specified for vdisk-create\n"), nullptr;
    ArrayPtr list = table_list_new();
    // The initiators are gathered only after every scalar input has been checked, so scalar errors
    // are reported first.
    if (!list) return api_util_mem_alloc_error(results, "initiators"), nullptr;
    if (!collect_initiators(initiators, list.get(), results)) return nullptr;
    StabPtr request(stab_new("vdisk type", "LUN", "vdisk UNC path", unc, "vdisk mount", drive, nullptr));
    // The stab_add calls report success with 0. Any failure, or a failed attach of the initiator
    // list, is reported as a memory failure.
    if (!request || stab_addl(request.get(), "vdisk disk size", size) != 0 ||
        stab_addb(request.get(), "vdisk shared", shared) != 0 ||
        (shared && stab_add(request.get(), "group name", group) != 0) ||
        !table_attach_list(request.get(), "vdisk initiators", std::move(list)))
        return api_util_mem_alloc_error(results, "vdisk create request"), nullptr;
    return request;
}

// create_request has already marked results when it returns null, so nothing more is written here.
void vdisk_create_handler(ox_apicontext*, ox_elem* input, ox_elem* results)
{
    StabPtr request = create_request(input, results);
    if (!request) return;
    SourceError error;
    if (!vdisk_create(request.get(), &error)) source_failed(results, error);
}

void vdisk_delete_handler(ox_apicontext*, ox_elem* input, ox_elem* results)
{
    const char* unc = ox_child_get_string(input, "unc-path");
    if (!unc) return input_failed(results, "No UNC path specified for delete", "No UNC path for vdisk-delete\n");
    // A request with one entry, keyed by the UNC path.
    StabPtr request(stab_new("vdisk UNC path", unc, nullptr));
    if (!request) return api_util_mem_alloc_error(results, "vdisk delete request");
    SourceError error;
    if (!vdisk_delete(request.get(), &error)) source_failed(results, error);
}

void vdisk_expand_handler(ox_apicontext*, ox_elem* input, ox_elem* results)
{
    const char* unc = ox_child_get_string(input, "unc-path");
    if (!unc) return input_failed(results, "No UNC path specified for expand", "No UNC path for vdisk-expand\n");
    uint32_t size = 0;
    // Uses the same size rules as vdisk-create.
    if (!parse_size(ox_child_get_string(input, "size"), &size))
        return input_failed(results, "Invalid size specified for expand", "Invalid size for vdisk-expand\n");
    StabPtr request(stab_new("vdisk UNC path", unc, nullptr));
    // The new size goes in under "vdisk disk expand size".
    if (!request || stab_addlu(request.get(), "vdisk disk expand size", size) != 0)
        return api_util_mem_alloc_error(results, "vdisk expand request");
    SourceError error;
    if (!vdisk_expand(request.get(), &error)) source_failed(results, error);
}

// ---- declarations ---------------------------------------------------------------

constexpr unsigned kIn = 0, kOptional = QAPI_ELEM_OPTIONAL, kOut = QAPI_ELEM_OUTPUT,
                   kInteger = QAPI_ELEM_INTEGER, kBoolean = QAPI_ELEM_BOOLEAN,
                   kBooleanOut = QAPI_ELEM_BOOLEAN | QAPI_ELEM_OUTPUT;

// Each declaration table ends with an all-null entry. Output elements carry kOut, and required
// string inputs carry no flag.
const qapi_elem_decl_t kAdapterListDecls[] = {
    {"fcp-adapters", "fcp-adapter-info[]", kOut, 0}, {nullptr, nullptr, 0, 0}};
const qapi_elem_decl_t kPortDetailsDecls[] = {
    {"port-name", "string", kOptional, 0}, {"fcp-ports", "fcp-port-info[]", kOut, 0}, {nullptr, nullptr, 0, 0}};
const qapi_elem_decl_t kIscsiAdapterDecls[] = {
    {"iscsi-adapters", "iscsi-adapter-info[]", kOut, 0}, {nullptr, nullptr, 0, 0}};
const qapi_elem_decl_t kIscsiInitiatorDecls[] = {
    {"iscsi-initiators", "iscsi-initiator-info[]", kOut, 0}, {nullptr, nullptr, 0, 0}};
const qapi_elem_decl_t kIscsiPortDecls[] = {{"mac-address", "string", kOptional, 0},
                                            {"iscsi-ports", "iscsi-port-info[]", kOut, 0},
                                            {nullptr, nullptr, 0, 0}};
const qapi_elem_decl_t kCifsDecls[] = {{"hostnames", "hostname-info[]", kIn, 0},
                                       {"cifs-share-infos", "cifs-share-info[]", kOut, 0},
                                       {nullptr, nullptr, 0, 0}};
const qapi_elem_decl_t kCreateDecls[] = {
    {"cluster-group", "string", kOptional, 0}, {"drive-letter", "string", kIn, 0},
    {"initiators", "initiator-info[]", kIn, 0}, {"shared", "boolean", kBoolean, 0},
    {"size", "integer", kInteger, 0},          {"type", "string", kIn, 0},
    {"unc-path", "string", kIn, 0},            {nullptr, nullptr, 0, 0}};
const qapi_elem_decl_t kDeleteDecls[] = {{"unc-path", "string", kIn, 0}, {nullptr, nullptr, 0, 0}};
const qapi_elem_decl_t kExpandDecls[] = {
    {"size", "integer", kInteger, 0}, {"unc-path", "string", kIn, 0}, {nullptr, nullptr, 0, 0}};
const qapi_elem_decl_t kVdiskListDecls[] = {{"vdisks", "vdisk-info[]", kOut, 0}, {nullptr, nullptr, 0, 0}};
const qapi_elem_decl_t kSystemInfoDecls[] = {{"cluster-groups", "cluster-group-info[]", kOut, 0},
                                             {"cluster-name", "string", kOut, 0},
                                             {"cluster-nodes", "cluster-node-info[]", kOut, 0},
                                             {"file-version", "string", kOut, 0},
                                             {"is-clustered", "boolean", kBooleanOut, 0},
                                             {nullptr, nullptr, 0, 0}};

}  // namespace

// Accepts only plain decimal digits. "10" gives 10, while null, "0", "+5", " 5", "10k" and values
// above 4294967295 are rejected and leave *size unchanged.
bool parse_size(const char* text, uint32_t* size)
{
    if (!text || *text < '0' || *text > '9') return false;
    // end marks the terminator, so stop equals end only when every character was read as a digit.
    const char* end = text + std::char_traits<char>::length(text);
    uint32_t value = 0;
    const auto [stop, ec] = std::from_chars(text, end, value);
    if (ec != std::errc() || stop != end || value == 0) return false;
    *size = value;
    return true;
}

// Every fabric API gets the same fixed fields around its name, handler and declarations.
#define FABRIC_API(name, handler, decls) {"agent", name, handler, "administrator", 0, -1, 0, decls}

// The registration table, whose all-null entry marks its end.
const qapi_spec_t kFabricApis[] = {
    FABRIC_API("fcp-adapter-list", fcp_adapter_list_handler, kAdapterListDecls),
    FABRIC_API("fcp-port-details", fcp_port_details_handler, kPortDetailsDecls),
    FABRIC_API("iscsi-adapter-list", iscsi_adapter_list_handler, kIscsiAdapterDecls),
    FABRIC_API("iscsi-initiator-list", iscsi_initiator_list_handler, kIscsiInitiatorDecls),
    FABRIC_API("iscsi-port-details", iscsi_port_details_handler, kIscsiPortDecls),
    FABRIC_API("vdisk-cifs-share-list", vdisk_cifs_share_list_handler, kCifsDecls),
    FABRIC_API("vdisk-create", vdisk_create_handler, kCreateDecls),
    FABRIC_API("vdisk-delete", vdisk_delete_handler, kDeleteDecls),
    FABRIC_API("vdisk-expand", vdisk_expand_handler, kExpandDecls),
    FABRIC_API("vdisk-list", vdisk_list_handler, kVdiskListDecls),
    FABRIC_API("vdisk-system-info-get", vdisk_system_info_handler, kSystemInfoDecls),
    {nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
};

}  // namespace fabric
