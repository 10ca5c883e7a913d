/*
 * Reads Fibre Channel adapters and their ports through the HBA API forwarders and turns them into
 * string tables. Both public operations run each_adapter, which checks the library binding, takes
 * the HBA lock with a bounded wait and visits every adapter index. Each visit opens its adapter
 * with adapter_open, and the Adapter's OpenAdapter closes the handle when the Adapter goes away;
 * port attributes are then read port by port. Any failure sets the SourceError and logs it, and
 * the whole list is dropped; only a failed statistics read stays in the result as a table carrying
 * its text.
 */
#include "fcp.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "hbaapi_util.h"
#include "runtime/msgs.h"
#include "runtime/testpoint.h"
#include "xml/api_util.h"

namespace fabric {

namespace {

// The adapter name has no size in the library's interface; give it room
// beyond the standard's 256 bytes, zeroed, and read no more than 256.
constexpr size_t kAdapterNameRead = 256;
constexpr size_t kAdapterNameBuffer = 1024;

// The text every memory failure hands back; the purpose passed to fail_memory only goes to the
// log.
constexpr const char* kNoMemory = "Not enough memory";

// A failure that ends an enumeration: logged at level 3 and handed back.
void fail(SourceError* error, int number, std::string text)
{
    // Logged before the text is moved into the error, since the move may leave text empty.
    msgs_log(3, "%s\n", text.c_str());
    error->number = number;
    error->text = std::move(text);
}

void fail_memory(SourceError* error, const char* purpose)
{
    msgs_log_no_memory(purpose);
    error->number = API_ERR_INTERNAL;
    error->text = kNoMemory;
}

std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* format, ...)
{
    char buffer[1024];
    va_list args;
    va_start(args, format);
    // Output longer than 1023 characters is cut off; vsnprintf always terminates the buffer, so
    // the result is the truncated text.
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

// An adapter opened by name for one step of an enumeration, closed when it
// goes out of scope.  Handle 0 is the library's "could not open".
class OpenAdapter {
public:
    // The adapter is opened in the constructor; callers must check is_open() before using
    // handle().
    explicit OpenAdapter(char* name) : handle_(HBA_OpenAdapter(name)) {}
    ~OpenAdapter()
    {
        // Only a nonzero handle is closed, so a failed open closes nothing.
        if (handle_ != 0) HBA_CloseAdapter(handle_);
    }
    OpenAdapter(const OpenAdapter&) = delete;
    OpenAdapter& operator=(const OpenAdapter&) = delete;
    bool is_open() const { return handle_ != 0; }
    HBA_HANDLE handle() const { return handle_; }

private:
    HBA_HANDLE handle_;
};

// Reads the adapter's name, opens it and reads its attributes.  On failure
// the error is set (and logged) and the result is false.
struct Adapter {
    std::string name;
    std::unique_ptr<OpenAdapter> open;
    // Filled by adapter_open; its NumberOfPorts bounds the port loops.
    HBA_ADAPTERATTRIBUTES attributes;
};

bool adapter_open(HBA_UINT32 index, Adapter* adapter, SourceError* error)
{
    // Zeroed, so the name stays terminated even when the library writes fewer bytes.
    std::vector<char> name(kAdapterNameBuffer, '\0');
    const HBA_STATUS status = HBA_GetAdapterName(index, name.data());
    if (status != HBA_STATUS_OK) {
        fail(error, API_ERR_INTERNAL,
             format("Failed to get adapter name: %s", hba_status_text(status)));
        return false;
    }
    // field_text stops at the first NUL within 256 bytes, so a longer name is cut to its first 256
    // bytes.
    adapter->name = field_text(name.data(), kAdapterNameRead);
    // Hand the library the name as we read it, terminated.
    std::memset(name.data() + kAdapterNameRead, 0, name.size() - kAdapterNameRead);
    std::memcpy(name.data(), adapter->name.c_str(), adapter->name.size() + 1);
    // Kept in the Adapter, so the handle stays open for the port and statistics calls and closes
    // when the Adapter is destroyed, also on every early return.
    adapter->open = std::make_unique<OpenAdapter>(name.data());
    if (!adapter->open->is_open()) {
        // Opening gives a handle, not a status: there is nothing more
        // precise to show than that it failed.
        fail(error, API_ERR_INTERNAL,
             format("Failed to open adapter %s: %s", adapter->name.c_str(), hba_status_text(1)));
        return false;
    }
    // The refresh comes before the attributes are read; its result is not checked.
    HBA_RefreshInformation(adapter->open->handle());
    // Zeroed first, so fields the library leaves untouched read as empty text.
    std::memset(&adapter->attributes, 0, sizeof adapter->attributes);
    const HBA_STATUS attributes =
        HBA_GetAdapterAttributes(adapter->open->handle(), &adapter->attributes);
    if (attributes != HBA_STATUS_OK) {
        fail(error, API_ERR_INTERNAL,
             format("Failed to get attributes for adapter %s: %s", adapter->name.c_str(),
                    hba_status_text(attributes)));
        return false;
    }
    return true;
}

bool port_attributes(const Adapter& adapter, HBA_UINT32 port, HBA_PORTATTRIBUTES* attributes,
                     SourceError* error)
{
    // Cleared first, as the adapter attributes are.
    std::memset(attributes, 0, sizeof *attributes);
    const HBA_STATUS status =
        HBA_GetAdapterPortAttributes(adapter.open->handle(), port, attributes);
    if (status == HBA_STATUS_OK) return true;
    fail(error, API_ERR_INTERNAL,
         format("Failed to get attributes for port %s[%u]: %s", adapter.name.c_str(), port,
                hba_status_text(status)));
    return false;
}

// Reads a fixed-size character array of a library record as text, bounded by the array's own size:
// FIELD(a, Model) reads at most sizeof a.Model bytes.
#define FIELD(record, name) field_text((record).name, sizeof (record).name)

bool add_text(stab_t* table, const char* key, const std::string& text)
{
    // Any nonzero result from stab_add is reported by the callers as a memory failure.
    return stab_add(table, key, text.c_str()) == 0;
}

StabPtr port_table(const HBA_PORTATTRIBUTES& port)
{
    StabPtr table = table_new();
    if (!table) return nullptr;
    // The && chain stops at the first key that cannot be added, and the partial table is then
    // dropped.
    const bool ok = add_text(table.get(), "port type", fcp_port_type_name(port.PortType)) &&
                    add_text(table.get(), "port max speed",
                             fcp_port_speed_name(port.PortSupportedSpeed)) &&
                    add_text(table.get(), "port current speed", fcp_port_speed_name(port.PortSpeed)) &&
                    add_text(table.get(), "port os device name", FIELD(port, OSDeviceName)) &&
                    add_text(table.get(), "port wwnn", fcp_wwn_text(port.NodeWWN)) &&
                    add_text(table.get(), "port wwpn", fcp_wwn_text(port.PortWWN)) &&
                    add_text(table.get(), "port state", fcp_port_state_name(port.PortState));
    // A null result makes table_list_append fail, which list_adapter reports as a memory failure.
    return ok ? std::move(table) : nullptr;
}

bool fill_adapter_table(stab_t* table, const Adapter& adapter)
{
    const HBA_ADAPTERATTRIBUTES& a = adapter.attributes;
    return add_text(table, "hba name", adapter.name) && add_text(table, "hba model", FIELD(a, Model)) &&
           add_text(table, "hba model description", FIELD(a, ModelDescription)) &&
           add_text(table, "hba driver name", FIELD(a, DriverName)) &&
           add_text(table, "hba serial number", FIELD(a, SerialNumber)) &&
           add_text(table, "hba hardware version", FIELD(a, HardwareVersion)) &&
           add_text(table, "hba driver version", FIELD(a, DriverVersion)) &&
           add_text(table, "hba firmware version", FIELD(a, FirmwareVersion));
}

// One adapter's table with its ports; false with the error set.
bool list_adapter(array_t* list, HBA_UINT32 index, SourceError* error)
{
    // The table is made before the adapter is opened, so a memory failure is reported without
    // touching the library.
    StabPtr table = table_new();
    if (!table) {
        fail_memory(error, "hba stab");
        return false;
    }
    Adapter adapter;
    if (!adapter_open(index, &adapter, error)) return false;
    ArrayPtr ports = table_list_new();
    // A failed fill and a missing ports array both count as memory failures; the purpose text says
    // which one happened.
    if (!fill_adapter_table(table.get(), adapter) || !ports) {
        fail_memory(error, !ports ? "ports array" : "hba stab");
        return false;
    }
    // A port whose attributes cannot be read ends the whole enumeration, not only this adapter.
    for (HBA_UINT32 port = 0; port < adapter.attributes.NumberOfPorts; ++port) {
        HBA_PORTATTRIBUTES attributes;
        if (!port_attributes(adapter, port, &attributes, error)) return false;
        if (!table_list_append(ports.get(), port_table(attributes))) {
            fail_memory(error, "port stab");
            return false;
        }
    }
    // The ports array goes into the table before the table joins the list, so on either failure
    // everything built for this adapter is freed.
    if (!table_attach_list(table.get(), "hba ports", std::move(ports)) ||
        !table_list_append(list, std::move(table))) {
        fail_memory(error, "hba stab");
        return false;
    }
    return true;
}

// Checks shared by both operations: the library and the lock.
bool enumeration_ready(SourceError* error)
{
    if (!hbaapi_available()) {
        // The text is left empty, so the handler names the number.
        error->number = API_ERR_NOT_SUPPORTED;
        return false;
    }
    return true;
}

constexpr const char* kLockFailed = "Failed to lock hbaapi lock";

// The wait for the HBA lock (the test point "hbaapi"/"lock-wait-ms" changes
// it).  A library call that hangs holds the lock; later callers give up
// instead of piling up on the API workers.
int lock_wait_ms()
{
    return testpoint_hitn(kHbaLockWaitMs, "hbaapi", "lock-wait-ms", AC_HERE);
}

// Statistics failures are logged once in the life of the process; every
// failing table still carries its text.
std::once_flag stats_failure_logged;

// The wwpn is added first, so even a table for a failed read names its port.
StabPtr statistics_table(const Adapter& adapter, HBA_UINT32 port, const std::string& wwpn)
{
    StabPtr table = table_new();
    if (!table || stab_add(table.get(), "port wwpn", wwpn.c_str()) != 0) return nullptr;
    HBA_PORTSTATISTICS s;
    std::memset(&s, 0, sizeof s);
    const HBA_STATUS status = HBA_GetPortStatistics(adapter.open->handle(), port, &s);
    if (status != HBA_STATUS_OK) {
        const std::string text = format("Failed to get statistics for port %s[%u]: %s",
                                        adapter.name.c_str(), port, hba_status_text(status));
        // The once_flag is shared by the whole process, so only the first failing port is ever
        // logged; later failures only carry their text in their tables.
        std::call_once(stats_failure_logged, [&] { msgs_log(3, "%s\n", text.c_str()); });
        if (stab_add(table.get(), "port stats error", text.c_str()) != 0) return nullptr;
        // A failed read still yields a table, so the enumeration goes on to the next port.
        return table;
    }
    // Each counter is stored as an integer with stab_addl, in this order; one failed add drops the
    // whole table.
    const struct {
        const char* key;
        HBA_INT64 value;
    } counters[] = {
        {"port seconds since reset", s.SecondsSinceLastReset},
        {"port TX frames", s.TxFrames},
        {"port TX words", s.TxWords},
        {"port RX frames", s.RxFrames},
        {"port RX words", s.RxWords},
        {"port LIP count", s.LIPCount},
        {"port NOS count", s.NOSCount},
        {"port error frames", s.ErrorFrames},
        {"port dumped frames", s.DumpedFrames},
        {"port link failure count", s.LinkFailureCount},
        {"port loss of sync count", s.LossOfSyncCount},
        {"port loss of signal count", s.LossOfSignalCount},
        {"port primitive sequence protocol error count", s.PrimitiveSeqProtocolErrCount},
        {"port invalid TX word count", s.InvalidTxWordCount},
        {"port invalid CRC count", s.InvalidCRCCount},
    };
    for (const auto& c : counters)
        if (stab_addl(table.get(), c.key, c.value) != 0) return nullptr;
    return table;
}

bool adapter_statistics(array_t* list, HBA_UINT32 index, const char* wwpn, SourceError* error)
{
    Adapter adapter;
    if (!adapter_open(index, &adapter, error)) return false;
    // Attributes are read for every port, since the WWN the filter needs comes from them; a wwpn
    // that matches no port gives no table and no error.
    for (HBA_UINT32 port = 0; port < adapter.attributes.NumberOfPorts; ++port) {
        HBA_PORTATTRIBUTES attributes;
        if (!port_attributes(adapter, port, &attributes, error)) return false;
        const std::string text = fcp_wwn_text(attributes.PortWWN);
        // The comparison is exact against fcp_wwn_text's lowercase digits: "10000000c9abcdef" does
        // not match "10000000C9ABCDEF".
        if (wwpn && text != wwpn) continue;
        if (!table_list_append(list, statistics_table(adapter, port, text))) {
            fail_memory(error, "port stab");
            return false;
        }
    }
    return true;
}

// One pass over the adapters under the HBA lock, each added to a new list by
// visit(list, index); the first failure ends the pass.
template <typename Visit>
ArrayPtr each_adapter(const char* what, SourceError* error, Visit visit)
{
    if (!enumeration_ready(error)) return nullptr;
    // The list is made before the lock is taken, so a memory failure never waits for the lock.
    ArrayPtr list = table_list_new();
    if (!list) {
        fail_memory(error, what);
        return nullptr;
    }
    // Held across every visit until the function returns; the HbaLock destructor releases it, also
    // on an early null return.
    HbaLock lock(lock_wait_ms());
    if (!lock.locked()) {
        fail(error, API_ERR_INTERNAL, kLockFailed);
        return nullptr;
    }
    // The count is read once under the lock; adapters that appear later are not visited.
    const HBA_UINT32 count = HBA_GetNumberOfAdapters();
    for (HBA_UINT32 index = 0; index < count; ++index)
        if (!visit(list.get(), index)) return nullptr;
    return list;
}

}  // namespace

ArrayPtr fcp_adapter_list(SourceError* error)
{
    // The error pointer is captured, so every visit reports into the caller's SourceError.
    return each_adapter("fcp adapter list", error, [error](array_t* list, HBA_UINT32 index) {
        return list_adapter(list, index, error);
    });
}

ArrayPtr fcp_port_statistics(const char* wwpn, SourceError* error)
{
    return each_adapter("fcp port list", error, [wwpn, error](array_t* list, HBA_UINT32 index) {
        return adapter_statistics(list, index, wwpn, error);
    });
}

// Any value without a case falls to the default text.
const char* fcp_port_type_name(HBA_PORTTYPE type)
{
    switch (type) {
    case 1: return "Unknown";
    case 2: return "Other";
    case 3: return "Not Present";
    case 5: return "Fabric";
    case 6: return "Public Loop";
    case 7: return "Loop Port";
    case 8: return "Fabric Port";
    case 9: return "Fabric Expansion Port";
    case 10: return "Generic Fabric Port";
    case 20: return "Private Loop";
    case 21: return "Point to Point";
    default: return "Unknowm";  // the name administrators' tools already match on
    }
}

const char* fcp_port_state_name(HBA_PORTSTATE state)
{
    switch (state) {
    case 1: return "Unknown";
    case 2: return "Operational";
    case 3: return "User Offline";
    case 4: return "Bypassed";
    case 5: return "In Diagnostics";
    case 6: return "Link Down";
    case 7: return "Port Error";
    case 8: return "Loopback";
    default: return "Unknown";
    }
}

const char* fcp_port_speed_name(HBA_PORTSPEED speed)
{
    switch (speed) {
    case 1: return "1 GBit/sec";
    case 2: return "2 GBit/sec";
    case 4: return "10 GBit/sec";
    case 5: return "Speed not established";
    default: return "Unknown";
    }
}

std::string fcp_wwn_text(const HBA_WWN& wwn)
{
    char text[17];
    for (int i = 0; i < 8; ++i)
        std::snprintf(text + 2 * i, 3, "%02x", static_cast<unsigned>(static_cast<uint8_t>(wwn.wwn[i])));
    return std::string(text, 16);
}

}  // namespace fabric
