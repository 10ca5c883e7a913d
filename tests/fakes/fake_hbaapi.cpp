// A fake HBA API library for the SAN plugin's tests: adapters, ports,
// statuses and delays from a configuration file, with counters of opens,
// closes and concurrent calls.  The file is named by FAKE_HBAAPI_CONFIG and
// read by HBA_LoadLibrary and fake_hba_reload; one directive per line:
//
//   load_status N        status of HBA_LoadLibrary
//   delay_ms N           every adapter call sleeps this long
//   adapter NAME [model=.. serial=.. driver=.. driver_version=.. firmware=..
//           hardware=.. description=.. name_status=N attrs_status=N
//           open_fail=1 long_name=1 full_fields=1]
//   port [wwnn=HEX16 wwpn=HEX16 type=N state=N speed=N supported=N
//         osdev=.. attrs_status=N stats_status=N stats_base=N]
//   adapters N           N more adapters "fake-K", each with two ports
//
// A port belongs to the adapter above it.  Values have no spaces ("%20"
// stands for one).
#include <time.h>

#include <hbaapi.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Exports the fake's entry points with C linkage and default visibility, so the plugin can find
// them under their plain HBA API names.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// One configured port. Its defaults apply when a "port" line omits a key, and default_port sets
// the WWNs before configure_port overrides them.
struct Port {
    HBA_WWN wwnn{}, wwpn{};
    HBA_UINT32 type = 5, state = 2, speed = 2, supported = 2;
    std::string osdev = "/dev/fc0";
    // A nonzero status is returned instead of data for this port, by HBA_GetAdapterPortAttributes
    // or HBA_GetPortStatistics respectively.
    HBA_STATUS attrs_status = 0, stats_status = 0;
    // First of the fifteen statistics counters; each later counter is one more than the one before
    // it.
    long long stats_base = 1;
};

// One configured adapter. Its position in State::adapters is its index for HBA_GetAdapterName, and
// that position plus one is its handle.
struct Adapter {
    std::string name;
    // Keys from the "adapter" line that are not flags. put_field looks them up by key, and a
    // missing key falls back to a fixed default.
    std::map<std::string, std::string> fields;
    HBA_STATUS name_status = 0, attrs_status = 0;
    // full_fields fills every fixed-size text field with letters and no terminator; long_name
    // makes the adapter's name 256 'N' characters.
    bool open_fail = false, long_name = false, full_fields = false;
    std::vector<Port> ports;
};

// Process-wide state shared by all entry points. Only load_config takes the mutex; the counters
// are atomics, so tests can read them while calls run.
struct State {
    std::mutex lock;
    std::vector<Adapter> adapters;
    HBA_STATUS load_status = 0;
    int delay_ms = 0;
    std::atomic<int> opens{0}, closes{0}, active{0}, max_active{0}, calls{0};
};

// A function-local static, so the state is built on first use by any entry point.
State& state()
{
    static State s;
    return s;
}

std::string decode(std::string v)
{
    // Each search starts again from the front, and an inserted space cannot form a new "%20", so
    // the loop ends; "Fake%20adapter" becomes "Fake adapter".
    for (size_t p; (p = v.find("%20")) != std::string::npos;) v.replace(p, 3, " ");
    return v;
}

HBA_WWN parse_wwn(const std::string& hex)
{
    HBA_WWN w{};
    // Reads two hex digits per byte for at most 8 bytes, and a short text leaves the rest zero:
    // "20000A" gives 20 00 0A followed by five zero bytes.
    for (int i = 0; i < 8 && 2 * i + 1 < static_cast<int>(hex.size()); ++i)
        w.wwn[i] = static_cast<HBA_UINT8>(std::strtoul(hex.substr(2 * i, 2).c_str(), nullptr, 16));
    return w;
}

Port default_port(int adapter, int index)
{
    Port p;
    // The node WWN is the same for every port, while the port WWN carries the adapter index in
    // byte 6 and the port index in byte 7: adapter 1, port 0 gets 10 11 12 13 14 15 01 00.
    for (int i = 0; i < 8; ++i) {
        p.wwnn.wwn[i] = static_cast<HBA_UINT8>(0x20 + i);
        p.wwpn.wwn[i] = static_cast<HBA_UINT8>(i == 6 ? adapter : i == 7 ? index : 0x10 + i);
    }
    return p;
}

void configure_port(Port& p, const std::map<std::string, std::string>& kv)
{
    // Unknown keys are ignored. Numeric values go through std::stoul or std::stoll, which throw on
    // text that does not begin with a number.
    for (const auto& [k, v] : kv) {
        if (k == "wwnn") p.wwnn = parse_wwn(v);
        else if (k == "wwpn") p.wwpn = parse_wwn(v);
        else if (k == "type") p.type = std::stoul(v);
        else if (k == "state") p.state = std::stoul(v);
        else if (k == "speed") p.speed = std::stoul(v);
        else if (k == "supported") p.supported = std::stoul(v);
        else if (k == "osdev") p.osdev = v;
        else if (k == "attrs_status") p.attrs_status = std::stoul(v);
        else if (k == "stats_status") p.stats_status = std::stoul(v);
        else if (k == "stats_base") p.stats_base = std::stoll(v);
    }
}

// Rebuilds the whole configuration under the lock, so a reload replaces the adapters and settings
// instead of adding to them. With no FAKE_HBAAPI_CONFIG, or a file that cannot be opened, there
// are no adapters and the load status is 0.
void load_config()
{
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.adapters.clear();
    s.load_status = 0;
    s.delay_ms = 0;
    const char* path = std::getenv("FAKE_HBAAPI_CONFIG");
    if (!path) return;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string verb, word;
        words >> verb;
        std::vector<std::string> rest;
        std::map<std::string, std::string> kv;
        // Splits each word after the verb at its first '=': words with one become key/value pairs,
        // the others positional arguments, and both are %20-decoded.
        while (words >> word) {
            const auto eq = word.find('=');
            if (eq == std::string::npos) rest.push_back(decode(word));
            else kv[word.substr(0, eq)] = decode(word.substr(eq + 1));
        }
        // Unknown verbs, blank lines and directives missing their argument are skipped.
        if (verb == "load_status" && !rest.empty()) s.load_status = std::stoul(rest[0]);
        else if (verb == "delay_ms" && !rest.empty()) s.delay_ms = std::stoi(rest[0]);
        else if (verb == "adapter") {
            Adapter a;
            // An adapter line without a name gets "fake".
            a.name = rest.empty() ? "fake" : rest[0];
            for (const auto& [k, v] : kv) {
                if (k == "name_status") a.name_status = std::stoul(v);
                else if (k == "attrs_status") a.attrs_status = std::stoul(v);
                else if (k == "open_fail") a.open_fail = v == "1";
                else if (k == "long_name") a.long_name = v == "1";
                else if (k == "full_fields") a.full_fields = v == "1";
                else a.fields[k] = v;
            }
            s.adapters.push_back(a);
        } else if (verb == "port" && !s.adapters.empty()) {
            // A port line before any adapter was dropped above. Here the port joins the last
            // adapter, taking default WWNs from that adapter's index and its current port count.
            Adapter& a = s.adapters.back();
            Port p = default_port(static_cast<int>(s.adapters.size() - 1), static_cast<int>(a.ports.size()));
            configure_port(p, kv);
            a.ports.push_back(p);
        } else if (verb == "adapters" && !rest.empty()) {
            const int n = std::stoi(rest[0]);
            for (int i = 0; i < n; ++i) {
                Adapter a;
                // Names and WWNs continue from the current count: after one configured adapter,
                // "adapters 2" adds fake-1 and fake-2, with models FX-1 and FX-2.
                const int index = static_cast<int>(s.adapters.size());
                a.name = "fake-" + std::to_string(index);
                a.fields["model"] = "FX-" + std::to_string(index);
                a.ports = {default_port(index, 0), default_port(index, 1)};
                s.adapters.push_back(a);
            }
        }
    }
}

// Counts a call in progress and sleeps the configured delay.
class Call {
public:
    // Counts the call, then raises max_active to the number now inside. compare_exchange_weak
    // reloads seen on failure, so the loop stops once max_active is at least now; with two threads
    // inside at once it reaches 2.
    Call()
    {
        State& s = state();
        s.calls++;
        const int now = ++s.active;
        int seen = s.max_active.load();
        while (now > seen && !s.max_active.compare_exchange_weak(seen, now)) {
        }
        // The sleep happens while the call is counted as active, so overlapping delayed calls show
        // up in max_active.
        if (s.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(s.delay_ms));
    }
    // Runs as the entry point returns, after its result has been computed.
    ~Call() { --state().active; }
};

// Handles are the adapter index plus 1 (0 is "could not open").
Adapter* adapter_of(HBA_HANDLE handle)
{
    State& s = state();
    // Handle 0 and any handle past the adapter count give null; with three adapters, handle 3 maps
    // to index 2 and handle 4 to null.
    if (handle == 0 || handle > s.adapters.size()) return nullptr;
    return &s.adapters[handle - 1];
}

void put_field(char* field, size_t size, const Adapter& a, const char* key, const char* fallback)
{
    if (a.full_fields) {
        std::memset(field, 'F', size);  // no terminator: the field is full
        return;
    }
    const auto found = a.fields.find(key);
    // snprintf cuts a long value to size - 1 characters plus a terminator.
    const std::string value = found != a.fields.end() ? found->second : fallback;
    std::snprintf(field, size, "%s", value.c_str());
}

}  // namespace

FAKE_EXPORT void fake_hba_reload()
{
    load_config();
}

// Opens, closes, most calls in progress at once, and calls so far.
FAKE_EXPORT void fake_hba_counters(int* opens, int* closes, int* max_active, int* calls)
{
    // Each atomic is read separately, so the four values need not come from a single instant.
    State& s = state();
    *opens = s.opens;
    *closes = s.closes;
    *max_active = s.max_active;
    *calls = s.calls;
}

FAKE_EXPORT void fake_hba_reset_counters()
{
    State& s = state();
    // active is left alone, because it counts calls that are still running.
    s.opens = s.closes = s.max_active = s.calls = 0;
}

FAKE_EXPORT HBA_UINT32 HBA_GetVersion()
{
    return 2;
}

FAKE_EXPORT HBA_STATUS HBA_LoadLibrary()
{
    // Every load rereads the file, so the status returned is the one currently configured.
    load_config();
    return state().load_status;
}

FAKE_EXPORT HBA_STATUS HBA_FreeLibrary()
{
    return 0;
}

FAKE_EXPORT HBA_UINT32 HBA_GetNumberOfAdapters()
{
    // Counted and delayed like the adapter calls.
    Call call;
    return static_cast<HBA_UINT32>(state().adapters.size());
}

FAKE_EXPORT HBA_STATUS HBA_GetAdapterName(HBA_UINT32 index, char* name)
{
    Call call;
    State& s = state();
    // The index is checked before name_status, so an out-of-range index always gives
    // HBA_STATUS_ERROR_ILLEGAL_INDEX.
    if (index >= s.adapters.size()) return HBA_STATUS_ERROR_ILLEGAL_INDEX;
    const Adapter& a = s.adapters[index];
    if (a.name_status != 0) return a.name_status;
    if (a.long_name) {
        std::memset(name, 'N', 256);  // the standard's size, unterminated
        return 0;
    }
    // Writes at most 255 characters and a terminator into the caller's buffer.
    std::snprintf(name, 256, "%s", a.name.c_str());
    return 0;
}

FAKE_EXPORT HBA_HANDLE HBA_OpenAdapter(char* name)
{
    Call call;
    State& s = state();
    // The first adapter whose expected name matches wins, so of two adapters with the same name
    // only the first can be opened.
    for (size_t i = 0; i < s.adapters.size(); ++i) {
        const Adapter& a = s.adapters[i];
        // A long-name adapter matches only a name of exactly 256 'N' characters, the text
        // HBA_GetAdapterName writes for it.
        const std::string expected = a.long_name ? std::string(256, 'N') : a.name;
        if (expected != name) continue;
        // A failed open returns handle 0 and is not counted in opens.
        if (a.open_fail) return 0;
        s.opens++;
        return static_cast<HBA_HANDLE>(i + 1);
    }
    return 0;
}

FAKE_EXPORT void HBA_CloseAdapter(HBA_HANDLE handle)
{
    // Only handles that name an adapter count as closes. This call does not use Call, so it adds
    // nothing to calls or active.
    if (adapter_of(handle)) state().closes++;
}

FAKE_EXPORT void HBA_RefreshInformation(HBA_HANDLE)
{
}

FAKE_EXPORT HBA_STATUS HBA_GetAdapterAttributes(HBA_HANDLE handle, HBA_ADAPTERATTRIBUTES* out)
{
    Call call;
    Adapter* a = adapter_of(handle);
    if (!a) return HBA_STATUS_ERROR_INVALID_HANDLE;
    // A configured status is returned before any field is written, leaving the output untouched.
    if (a->attrs_status != 0) return a->attrs_status;
    put_field(out->Manufacturer, sizeof out->Manufacturer, *a, "maker", "Fake");
    put_field(out->SerialNumber, sizeof out->SerialNumber, *a, "serial", "SN0001");
    put_field(out->Model, sizeof out->Model, *a, "model", "FX-1");
    put_field(out->ModelDescription, sizeof out->ModelDescription, *a, "description", "Fake adapter");
    put_field(out->HardwareVersion, sizeof out->HardwareVersion, *a, "hardware", "hw1");
    put_field(out->DriverVersion, sizeof out->DriverVersion, *a, "driver_version", "1.0");
    put_field(out->FirmwareVersion, sizeof out->FirmwareVersion, *a, "firmware", "fw2");
    put_field(out->DriverName, sizeof out->DriverName, *a, "driver", "fakefc");
    // The port count is also the range of indexes that the port calls accept.
    out->NumberOfPorts = static_cast<HBA_UINT32>(a->ports.size());
    return 0;
}

FAKE_EXPORT HBA_STATUS HBA_GetAdapterPortAttributes(HBA_HANDLE handle, HBA_UINT32 index,
                                                    HBA_PORTATTRIBUTES* out)
{
    Call call;
    Adapter* a = adapter_of(handle);
    if (!a) return HBA_STATUS_ERROR_INVALID_HANDLE;
    if (index >= a->ports.size()) return HBA_STATUS_ERROR_ILLEGAL_INDEX;
    const Port& p = a->ports[index];
    if (p.attrs_status != 0) return p.attrs_status;
    out->NodeWWN = p.wwnn;
    out->PortWWN = p.wwpn;
    out->PortType = p.type;
    out->PortState = p.state;
    out->PortSpeed = p.speed;
    out->PortSupportedSpeed = p.supported;
    // full_fields also fills OSDeviceName to its end with no terminator.
    if (a->full_fields)
        std::memset(out->OSDeviceName, 'D', sizeof out->OSDeviceName);
    else
        std::snprintf(out->OSDeviceName, sizeof out->OSDeviceName, "%s", p.osdev.c_str());
    return 0;
}

FAKE_EXPORT HBA_STATUS HBA_GetPortStatistics(HBA_HANDLE handle, HBA_UINT32 index,
                                             HBA_PORTSTATISTICS* out)
{
    Call call;
    Adapter* a = adapter_of(handle);
    if (!a) return HBA_STATUS_ERROR_INVALID_HANDLE;
    if (index >= a->ports.size()) return HBA_STATUS_ERROR_ILLEGAL_INDEX;
    const Port& p = a->ports[index];
    if (p.stats_status != 0) return p.stats_status;
    // Treats the statistics struct as fifteen consecutive 64-bit counters starting at
    // SecondsSinceLastReset; with stats_base=100 they read 100 through 114.
    HBA_INT64* counters = &out->SecondsSinceLastReset;
    for (int i = 0; i < 15; ++i) counters[i] = p.stats_base + i;
    return 0;
}
