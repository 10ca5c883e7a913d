/*
 * Carries out the virtual-disk operations over the storage-management service. Each public
 * function first chooses the interface, builds a request table naming the method, opens a
 * ServiceObject and makes one call; vdisk_list also makes a GetInitiatorData call on the same
 * object for each LUN disk. Fields whose form depends on the interface, such as the size, go
 * through vdisk_layout and vdisk_put_size, and vdisk_decode_disk and vdisk_decode_system_info turn
 * replies into API tables. A failed result code is reported with the step's text for the chosen
 * interface, the code's message and 13114. Bad input gets 13115, and running out of memory is
 * logged and reported without text.
 */
#include "vdisk.h"

#include <strings.h>

#include <cassert>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "cifs.h"
#include "qlsvc_client.h"
#include "qlsvc_service.h"
#include "runtime/msgs.h"
#include "vdisk_records.h"
#include "xml/api_util.h"

namespace fabric {

namespace {

// What a failing step reports, on each interface: the text before the
// result code's message.
struct StepTexts {
    // Picked when the chosen interface is IVirtualDisk, that is when newer is false.
    const char* older;
    const char* newer;
};
// Some steps use the IVirtualDisk text on both interfaces, so the log names the same method
// whichever interface was chosen.
constexpr StepTexts kCreateObject = {"CoCreateInstance() failed: ",
                                     "CoCreateInstance() failed: "};
constexpr StepTexts kEnum = {"IVirtualDisk::EnumVirtualDisks() failed: ",
                             "IPluginSANSupport::EnumVirtualDisks() failed: "};
constexpr StepTexts kInitiatorData = {"IVirtualDisk::GetInitiatorData() failed: ",
                                      "IVirtualDisk::GetInitiatorData() failed: "};
constexpr StepTexts kCreate = {"IVirtualDisk::CreateVirtualDisk() failed: ",
                               "pIPluginSANSupport::CreateVirtualDisk() failed: "};
constexpr StepTexts kDelete = {"IVirtualDisk::DeleteVirtualDisk() failed: ",
                               "IPluginSANSupport::DeleteVirtualDisk() failed: "};
constexpr StepTexts kExpand = {"IVirtualDisk::ExpandVirtualDisk() failed: ",
                               "IVirtualDisk::ExpandVirtualDisk() failed: "};
constexpr StepTexts kSystemInfo = {"IVirtualDisk::GetVirtualDiskSystemInfo() failed: ",
                                   "IPluginSANSupport::GetVirtualDiskSystemInfo() failed: "};

// A failed result code: the step's text with the code's message, logged
// and returned (without the line end) with 13114.
void report(const QlsvcInterface& interface, const StepTexts& texts, uint32_t code,
            SourceError* error)
{
    // Example: on the newer interface a failed enumeration gives
    // "IPluginSANSupport::EnumVirtualDisks() failed: " followed by qlsvc_message of the code. That
    // message is the message library's text, the system's text or the code in decimal.
    std::string reason = std::string(interface.newer ? texts.newer : texts.older) + qlsvc_message(code);
    msgs_log(3, "%s\n", reason.c_str());
    // Every failed code becomes the internal error whatever its value, so the code survives only
    // in the text.
    error->number = API_ERR_INTERNAL;
    error->text = std::move(reason);
}

// Invalid parameters: logged, 13115.
void invalid(SourceError* error, std::string text)
{
    msgs_log(3, "%s\n", text.c_str());
    error->number = API_ERR_INVALID_INPUT;
    error->text = std::move(text);
}

// The purpose is only logged. The error carries 13114 with its text cleared, so the caller sees an
// internal error with no reason.
void no_memory(SourceError* error, const char* purpose)
{
    msgs_log_no_memory(purpose);
    error->number = API_ERR_INTERNAL;
    error->text.clear();
}

// The service object of one operation.
class ServiceObject {
public:
    // Keeps its own copy of the interface; the connection stays unopened until open is called.
    ServiceObject(const QlsvcInterface& interface) : interface_(interface) {}
    bool open(SourceError* error)
    {
        // The older interface is asked for by its version number (2 to 8) so that the service uses
        // that record layout; the newer one is opened with version 0.
        const uint32_t code =
            connection_.open(interface_.directory, interface_.newer ? "IPluginSANSupport" : "IVirtualDisk",
                             interface_.newer ? 0 : interface_.version);
        if (!qlsvc_failed(code)) return true;
        report(interface_, kCreateObject, code, error);
        return false;
    }
    // Every caller here opens first, and vdisk_list makes several calls on one connection.
    bool call(stab_t* request, const StepTexts& texts, QlsvcReply* reply, SourceError* error)
    {
        const uint32_t code = connection_.call(request, reply);
        if (!qlsvc_failed(code)) return true;
        report(interface_, texts, code, error);
        return false;
    }
    // A reply that succeeded but cannot be read is reported as malformed.
    void malformed(const StepTexts& texts, SourceError* error)
    {
        // A reply that cannot be read is reported under the step's text with the system message
        // for EPROTO, still as 13114.
        report(interface_, texts, qlsvc_from_errno(EPROTO), error);
    }
    const QlsvcInterface& interface() const { return interface_; }

private:
    QlsvcInterface interface_;
    QlsvcConnection connection_;
};

// The request is a case-sensitive table whose "method" entry names the service call, and callers
// add that method's parameters. A null result means no memory.
StabPtr method_request(const char* method)
{
    return StabPtr(stab_new2(STAB_CASE_SENSITIVE, "method", method, nullptr));
}

// Adds "initiator type" and "initiator port name" to a LUN disk from the
// initiator data of its SCSI port.
bool add_initiator_data(ServiceObject& object, stab_t* disk, SourceError* error)
{
    // The disk's SCSI port number, copied into the disk table by vdisk_decode_disk, selects which
    // initiator data the service returns.
    StabPtr request = method_request("GetInitiatorData");
    if (!request || stab_add(request.get(), "ScsiPort", stab_get_def(disk, "vdisk SCSI port number", nullptr)) != 0) {
        no_memory(error, "vdisk stab");
        return false;
    }
    QlsvcReply reply;
    if (!object.call(request.get(), kInitiatorData, &reply, error)) return false;
    uint32_t type = 0;
    // Only the first reply record is read. It must carry a numeric Type and a PortName, or the
    // step is reported as malformed.
    if (reply.records.empty() || !record_u32(reply.records[0].get(), "Type", &type) ||
        !stab_get_def(reply.records[0].get(), "PortName", nullptr)) {
        object.malformed(kInitiatorData, error);
        return false;
    }
    // Types other than 0 (FCP) and 1 (iSCSI) leave the disk without initiator fields rather than
    // failing the list.
    if (type > 1) return true;
    if (stab_add(disk, "initiator type", type == 0 ? "FCP" : "iSCSI") != 0 ||
        stab_add(disk, "initiator port name", stab_get_def(reply.records[0].get(), "PortName", nullptr)) != 0) {
        no_memory(error, "vdisk stab");
        return false;
    }
    return true;
}

// Every public operation starts here. On failure the error already holds 13012 or the service's
// reason.
bool choose(QlsvcInterface* interface, SourceError* error)
{
    return qlsvc_choose_interface(interface, error);
}

// ---- create ---------------------------------------------------------------------

// The initiators of the request, grouped by host name in order of first
// appearance, as "Group.N.Host" and "Group.N.Port.M.Type"/".Name".
bool put_initiators(stab_t* out, array_t* initiators, SourceError* error)
{
    // Callers must pass at least one initiator.
    assert(list_size(initiators) > 0);
    // A linear search keeps groups in order of first appearance. Example: initiators (A, FCP, p1),
    // (B, iSCSI, p2), (A, iSCSI, p3) give Group.0.Host=A with Port.0 Type 0 Name p1 and Port.1
    // Type 1 Name p3, and Group.1.Host=B with Port.0 Type 1 Name p2.
    std::vector<std::pair<std::string, size_t>> groups;  // host, ports so far
    for (int i = 0; i < list_size(initiators); ++i) {
        auto* initiator = static_cast<stab_t*>(list_item(initiators, i));
        // A missing host name counts as the empty name, so all such initiators share one group.
        const std::string host = stab_get_def(initiator, "initiator host name", "");
        const char* type_text = stab_get_def(initiator, "initiator type", "");
        unsigned type;
        // The type text is matched without regard to case and sent as 1 for iSCSI or 0 for FCP,
        // the same codes add_initiator_data maps back to names. Any other text fails the whole
        // request with 13115.
        if (strcasecmp(type_text, "iSCSI") == 0) {
            type = 1;
        } else if (strcasecmp(type_text, "FCP") == 0) {
            type = 0;
        } else {
            invalid(error, std::string("Invalid initiator type: ") + type_text);
            return false;
        }
        size_t group = 0;
        while (group < groups.size() && groups[group].first != host) ++group;
        // A new host gets its Group.N.Host entry before its first port, and its port counter
        // starts at 0.
        if (group == groups.size()) {
            groups.emplace_back(host, 0);
            if (stab_add(out, ("Group." + std::to_string(group) + ".Host").c_str(), host.c_str()) != 0) {
                no_memory(error, "vinitiators");
                return false;
            }
        }
        // The post-increment numbers each host's ports 0, 1, 2 in request order.
        const std::string port = "Group." + std::to_string(group) + ".Port." +
                                 std::to_string(groups[group].second++);
        if (stab_addu(out, (port + ".Type").c_str(), type) != 0 ||
            stab_add(out, (port + ".Name").c_str(), stab_get_def(initiator, "initiator port name", "")) != 0) {
            no_memory(error, "initiator portname");
            return false;
        }
    }
    return true;
}

bool create_parameters(stab_t* request, const RecordLayout& layout, stab_t* out, SourceError* error)
{
    assert(std::string(stab_get_def(request, "vdisk type", "")) == "LUN");
    // The size must be the whole text as a positive decimal. "1073741824" passes, while "1G",
    // "-5", "" or a value beyond int64 fail. That failure returns false without setting an error,
    // which vdisk_create turns into its generic parse message.
    const char* size_text = stab_get_def(request, "vdisk disk size", "");
    int64_t size = 0;
    const char* end = size_text + std::char_traits<char>::length(size_text);
    const auto [stop, ec] = std::from_chars(size_text, end, size);
    const bool shared = stab_getb_def(request, "vdisk shared", 0) != 0;
    if (ec != std::errc() || stop != end || size <= 0) return false;
    // Type 1 is always sent, the code type_name reads as LUN. The UNC path and mount default to
    // empty, and GroupName is sent only for a shared disk.
    if (stab_addu(out, "Type", 1) != 0 ||
        stab_add(out, "UncPath", stab_get_def(request, "vdisk UNC path", "")) != 0 ||
        stab_add(out, "DriveLetter", stab_get_def(request, "vdisk mount", "")) != 0 ||
        !vdisk_put_size(out, layout, static_cast<uint64_t>(size)) ||
        stab_addb(out, "Shared", shared) != 0 ||
        (shared && stab_add(out, "GroupName", stab_get_def(request, "group name", "")) != 0)) {
        no_memory(error, "createParam UNC PATH");
        return false;
    }
    // Every failure in put_initiators sets its own error, which vdisk_create then keeps.
    return put_initiators(out, table_list(request, "vdisk initiators"), error);
}

}  // namespace

ArrayPtr vdisk_list(SourceError* error)
{
    // Enumerates the disks, then decodes each record with the interface's layout. Any undecodable
    // record, failed call or failed append returns null and discards the list built so far.
    QlsvcInterface interface;
    if (!choose(&interface, error)) return nullptr;
    ServiceObject object(interface);
    if (!object.open(error)) return nullptr;
    StabPtr request = method_request("EnumVirtualDisks");
    QlsvcReply reply;
    if (!request) {
        no_memory(error, "vdisk list");
        return nullptr;
    }
    if (!object.call(request.get(), kEnum, &reply, error)) return nullptr;
    ArrayPtr list = table_list_new();
    if (!list) {
        no_memory(error, "vdisk list");
        return nullptr;
    }
    // The layout follows the chosen interface: version 2 records lack FilerName, and versions 2 to
    // 4 split the size into two words.
    const RecordLayout layout = vdisk_layout(interface);
    for (const StabPtr& record : reply.records) {
        StabPtr disk = vdisk_decode_disk(record.get(), layout);
        if (!disk) {
            object.malformed(kEnum, error);
            return nullptr;
        }
        const bool lun = std::string(stab_get_def(disk.get(), "vdisk type", "")) == "LUN";
        // A failed initiator lookup for any LUN disk drops the whole list, not just that disk.
        if (lun && !add_initiator_data(object, disk.get(), error)) return nullptr;
        if (!table_list_append(list.get(), std::move(disk))) {
            no_memory(error, "vdisk stab");
            return nullptr;
        }
    }
    return list;
}

bool vdisk_create(stab_t* request, SourceError* error)
{
    // The request is checked and built before the service object is opened, so bad parameters fail
    // with 13115 without connecting to the service.
    QlsvcInterface interface;
    if (!choose(&interface, error)) return false;
    StabPtr call = method_request("CreateVirtualDisk");
    if (!call) {
        no_memory(error, "createParam UNC PATH");
        return false;
    }
    if (!create_parameters(request, vdisk_layout(interface), call.get(), error)) {
        // create_parameters leaves the error unset only when it refused the size, so a number
        // still 0 here means bad input rather than a failure already reported.
        if (error->number == 0) invalid(error, "Failed to parse vdisk create parameters.");
        return false;
    }
    ServiceObject object(interface);
    QlsvcReply reply;  // the disk record returned is not read
    // The && order means call runs only after a successful open, and a failed open's error is what
    // the caller gets.
    return object.open(error) && object.call(call.get(), kCreate, &reply, error);
}

bool vdisk_delete(stab_t* request, SourceError* error)
{
    QlsvcInterface interface;
    if (!choose(&interface, error)) return false;
    StabPtr call = method_request("DeleteVirtualDisk");
    // Flags and Reserved are always sent as zero, and an absent UNC path is sent as empty text.
    if (!call || stab_add(call.get(), "UncPath", stab_get_def(request, "vdisk UNC path", "")) != 0 ||
        stab_add(call.get(), "Flags", "0") != 0 || stab_add(call.get(), "Reserved", "0") != 0) {
        no_memory(error, "vdisk_delete: UNC PATH");
        return false;
    }
    ServiceObject object(interface);
    QlsvcReply reply;
    return object.open(error) && object.call(call.get(), kDelete, &reply, error);
}

bool vdisk_expand(stab_t* request, SourceError* error)
{
    QlsvcInterface interface;
    if (!choose(&interface, error)) return false;
    uint64_t size = 0;
    // A missing, non-numeric or zero size all get the same "cannot be 0" text and 13115, before
    // any request is built.
    if (!record_u64(request, "vdisk disk expand size", &size) || size == 0) {
        msgs_log(3, "vdisk expand size cannot be 0.\n");
        error->number = API_ERR_INVALID_INPUT;
        error->text = "vdisk expand size cannot be 0.";
        return false;
    }
    StabPtr call = method_request("ExpandVirtualDisk");
    // The size is written in the interface's layout, so versions 2 to 4 get SizeHigh and SizeLow.
    if (!call || stab_add(call.get(), "UncPath", stab_get_def(request, "vdisk UNC path", "")) != 0 ||
        !vdisk_put_size(call.get(), vdisk_layout(interface), size)) {
        no_memory(error, "vdisk_expand: UNC PATH");
        return false;
    }
    ServiceObject object(interface);
    QlsvcReply reply;
    return object.open(error) && object.call(call.get(), kExpand, &reply, error);
}

StabPtr vdisk_system_info(SourceError* error)
{
    QlsvcInterface interface;
    if (!choose(&interface, error)) return nullptr;
    ServiceObject object(interface);
    StabPtr request = method_request("GetVirtualDiskSystemInfo");
    if (!request) {
        no_memory(error, "vdSysInfo");
        return nullptr;
    }
    QlsvcReply reply;
    if (!object.open(error) || !object.call(request.get(), kSystemInfo, &reply, error)) return nullptr;
    // An empty reply and an undecodable first record are both reported as malformed and yield
    // null.
    StabPtr info = reply.records.empty() ? nullptr : vdisk_decode_system_info(reply.records[0].get());
    if (!info) object.malformed(kSystemInfo, error);
    return info;
}

ArrayPtr vdisk_cifs_shares(const std::vector<std::string>& hosts, SourceError* error)
{
    // Only the platform is asked, but the call belongs to the service.
    QlsvcInterface interface;
    // Without a usable interface the shares are not listed at all, so this fails the same way as
    // the other operations.
    if (!choose(&interface, error)) return nullptr;
    return cifs_share_list(hosts, error);
}

}  // namespace fabric
