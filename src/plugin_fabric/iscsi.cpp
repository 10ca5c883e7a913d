/*
 * Builds the iSCSI initiator list from sysfs and the iSCSI configuration directory. It gives one
 * table per iscsi_host entry, holding the initiator name, driver details, the host's own portal,
 * the target portals of the sessions below it and the iSNS servers from iscsid.conf. Both roots
 * are read from the environment again on every call. Sessions and connections are tied to a host
 * by whether their resolved sysfs path lies below its device. The adapter list and port details
 * always answer not supported.
 */
#include "iscsi.h"

#include <cstdlib>
#include <set>

#include "iscsi_sysfs.h"
#include "runtime/msgs.h"
#include "xml/api_util.h"

namespace fabric {

namespace {

std::string root_from(const char* variable, const char* fallback)
{
    const char* value = std::getenv(variable);
    // An empty variable counts as unset, so TARVEX_SYSFS_ROOT="" gives /sys.
    return value && *value ? value : fallback;
}

std::string sysfs_root()
{
    return root_from("TARVEX_SYSFS_ROOT", "/sys");
}

std::string iscsi_dir()
{
    return root_from("TARVEX_ISCSI_DIR", "/etc/iscsi");
}

std::vector<ClassEntry> iscsi_hosts()
{
    return sysfs_class_entries(sysfs_root() + "/class/iscsi_host", "host");
}

bool add(stab_t* table, const char* key, const std::string& value)
{
    return stab_add(table, key, value.c_str()) == 0;
}

const char* print_status(const std::string& status)
{
    // Maps the numbers host_status produces; an empty status, from an unreadable state, prints as
    // Unknown.
    if (status == "0") return "Working";
    if (status == "1") return "Degraded";
    if (status == "2") return "Critical";
    if (status == "3") return "Failed";
    return "Unknown";
}

// The scsi_host state as the initiator's status number; empty when it
// cannot be read.
std::string host_status(const std::string& scsi_host)
{
    const auto state = sysfs_read_value(scsi_host + "/state");
    if (!state) return {};
    if (*state == "running") return "0";
    if (*state == "recovery") return "1";
    // Any other state text counts as failed ("3").
    return "3";
}

std::string driver_version(const std::string& driver)
{
    // The driver name becomes a path component, so an empty name, one with a slash or one starting
    // with a dot is not looked up; an unreadable or empty version also gives Unknown.
    if (driver.empty() || driver.find('/') != std::string::npos || driver[0] == '.')
        return "Unknown";
    const auto version = sysfs_read_value(sysfs_root() + "/module/" + driver + "/version");
    return version && !version->empty() ? *version : "Unknown";
}

bool fill_host(stab_t* table, const ClassEntry& host, const std::string& nodename)
{
    const std::string scsi_host = sysfs_root() + "/class/scsi_host/" + host.name;
    // An unreadable proc_name leaves the driver empty, which gives driver version Unknown and
    // integrated tcp "0".
    const std::string driver = sysfs_read_value(scsi_host + "/proc_name").value_or("");
    const std::string status = host_status(scsi_host);
    // The alias, firmware, serial and vendor keys are always added with empty values.
    return add(table, "nodename", nodename) && add(table, "aliasname", "") &&
           add(table, "instance name", host.name) && add(table, "driver name", driver) &&
           add(table, "driver version", driver_version(driver)) &&
           add(table, "integrated tcp", driver == "iscsi_tcp" ? "1" : "0") &&
           add(table, "status", status) && add(table, "print status", print_status(status)) &&
           add(table, "firmware version", "") && add(table, "serial number", "") &&
           add(table, "vendor model", "") && add(table, "vendor ID", "") &&
           add(table, "vendor version", "");
}

ArrayPtr initiator_portals(const ClassEntry& host)
{
    ArrayPtr list = table_list_new();
    if (!list) return nullptr;
    const auto raw = sysfs_read_value(host.path + "/ipaddress");
    // No address, an empty one or the literal "(null)" gives an empty list rather than an error;
    // only memory failures return null.
    if (!raw || raw->empty() || *raw == "(null)") return list;
    const auto address = iscsi_print_address(*raw);
    if (!address) return list;
    StabPtr table = table_new();
    if (!table || !add(table.get(), "initiator portal print addr", *address) ||
        !add(table.get(), "initiator port", "0") || !table_list_append(list.get(), std::move(table)))
        return nullptr;
    return list;
}

// A connection's address and port: the persistent ones (where the session
// logged in), else the current ones.
bool connection_portal(const ClassEntry& connection, std::string* address, std::string* port)
{
    // Tries persistent_address, then address; the port comes from the file with the same prefix
    // and is empty when unreadable.
    for (const char* prefix : {"persistent_", ""}) {
        const auto raw = sysfs_read_value(connection.path + "/" + prefix + "address");
        if (!raw || raw->empty() || *raw == "(null)") continue;
        const auto printed = iscsi_print_address(*raw);
        if (!printed) continue;
        *address = *printed;
        *port = sysfs_read_value(connection.path + "/" + prefix + "port").value_or("");
        return true;
    }
    return false;
}

bool add_target_portal(array_t* list, std::set<std::string>* seen, const std::string& address,
                       const std::string& port, const ClassEntry& session)
{
    // Keyed on address alone, so a second port at the same address is dropped too.
    if (!seen->insert(address).second) return true;  // listed once, with its first target
    const std::string target = sysfs_read_value(session.path + "/targetname").value_or("");
    std::string alias = sysfs_read_value(session.path + "/targetalias").value_or("");
    // An alias of "(null)" is stored as empty text.
    if (alias == "(null)") alias.clear();
    StabPtr table = table_new();
    return table && add(table.get(), "target portal addr", address) &&
           add(table.get(), "target portal tcp port", port) &&
           add(table.get(), "target nodename", target) && add(table.get(), "target alias", alias) &&
           table_list_append(list, std::move(table));
}

ArrayPtr target_portals(const ClassEntry& host, const std::vector<ClassEntry>& sessions,
                        const std::vector<ClassEntry>& connections)
{
    ArrayPtr list = table_list_new();
    if (!list) return nullptr;
    std::set<std::string> seen;
    // Sessions are matched under the host's device and connections under their session's device;
    // entries of other hosts are skipped.
    const std::string host_device = sysfs_device_of(host);
    for (const ClassEntry& session : sessions) {
        if (!sysfs_below(session.real, host_device)) continue;
        const std::string session_device = sysfs_device_of(session);
        for (const ClassEntry& connection : connections) {
            if (!sysfs_below(connection.real, session_device)) continue;
            std::string address, port;
            if (!connection_portal(connection, &address, &port)) continue;
            // Only a memory failure ends the scan; a connection without a usable address is
            // skipped.
            if (!add_target_portal(list.get(), &seen, address, port, session)) return nullptr;
        }
    }
    return list;
}

ArrayPtr isns_servers(const std::vector<std::string>& addresses)
{
    ArrayPtr list = table_list_new();
    if (!list) return nullptr;
    for (const std::string& address : addresses) {
        StabPtr table = table_new();
        if (!table || !add(table.get(), "isns server addr", address) ||
            !table_list_append(list.get(), std::move(table)))
            return nullptr;
    }
    return list;
}

}  // namespace

bool iscsi_available()
{
    // Only a readable initiatorname file is needed here; iscsi_present also needs at least one
    // iscsi_host.
    return sysfs_read_file(iscsi_dir() + "/initiatorname.iscsi").has_value();
}

bool iscsi_present()
{
    return iscsi_available() && !iscsi_hosts().empty();
}

ArrayPtr iscsi_initiator_list(SourceError* error)
{
    const auto name_file = sysfs_read_file(iscsi_dir() + "/initiatorname.iscsi");
    const auto hosts = iscsi_hosts();
    // Missing configuration or no hosts reports not supported with empty text, for the handler to
    // name.
    if (!name_file || hosts.empty()) {
        error->number = API_ERR_NOT_SUPPORTED;
        return nullptr;
    }
    const auto nodename = iscsi_initiator_name(*name_file);
    if (!nodename) {
        msgs_log(3, "No InitiatorName in %s/initiatorname.iscsi\n", iscsi_dir().c_str());
        error->number = API_ERR_INTERNAL;
        return nullptr;
    }
    // A missing iscsid.conf is parsed as empty text, which gives no iSNS servers.
    const auto isns = iscsi_isns_addresses(sysfs_read_file(iscsi_dir() + "/iscsid.conf").value_or(""));
    // Sessions and connections are listed once and shared by every host's target portals.
    const auto sessions = sysfs_class_entries(sysfs_root() + "/class/iscsi_session", "session");
    const auto connections =
        sysfs_class_entries(sysfs_root() + "/class/iscsi_connection", "connection");
    ArrayPtr list = table_list_new();
    if (!list) {
        msgs_log_no_memory("iscsi initiator list");
        error->number = API_ERR_INTERNAL;
        return nullptr;
    }
    for (const ClassEntry& host : hosts) {
        StabPtr table = table_new();
        // Each sub-list is built inside the call; a null one from a memory failure makes
        // table_attach_list fail, and the whole result is dropped as a memory failure.
        if (!table || !fill_host(table.get(), host, *nodename) ||
            !table_attach_list(table.get(), "initiator portals", initiator_portals(host)) ||
            !table_attach_list(table.get(), "target portals",
                               target_portals(host, sessions, connections)) ||
            !table_attach_list(table.get(), "isns servers", isns_servers(isns)) ||
            !table_list_append(list.get(), std::move(table))) {
            msgs_log_no_memory("iscsi initiator");
            error->number = API_ERR_INTERNAL;
            return nullptr;
        }
    }
    return list;
}

ArrayPtr iscsi_adapter_list(SourceError* error)
{
    // Always not supported, whatever the host has.
    error->number = API_ERR_NOT_SUPPORTED;
    return nullptr;
}

ArrayPtr iscsi_port_details(const char*, SourceError* error)
{
    error->number = API_ERR_NOT_SUPPORTED;
    return nullptr;
}

}  // namespace fabric
