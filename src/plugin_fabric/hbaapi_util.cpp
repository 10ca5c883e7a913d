/*
 * Binds the HBA API library once per process and exports forwarders under the standard names.
 * hbaapi_available runs bind through call_once; bind opens the library, looks up each entry point
 * on its handle and calls its HBA_LoadLibrary. The Binding is marked initialized only when all
 * three steps succeed. Every forwarder and both lock calls go through bound(), which aborts the
 * process when the binding did not succeed, so hbaapi_available must return true before any of
 * them is used.
 */
#include "hbaapi_util.h"

#include <dlfcn.h>

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "runtime/msgs.h"

namespace fabric {

namespace {

constexpr const char* kDefaultLibrary = "libHBAAPI.so.2";

// Entry points in the order they are mapped; the first missing one stops
// the binding.
#define HBA_ENTRY_POINTS(X)          \
    X(HBA_GetVersion)                \
    X(HBA_LoadLibrary)               \
    X(HBA_FreeLibrary)               \
    X(HBA_GetNumberOfAdapters)       \
    X(HBA_GetAdapterName)            \
    X(HBA_OpenAdapter)               \
    X(HBA_CloseAdapter)              \
    X(HBA_GetAdapterAttributes)      \
    X(HBA_GetAdapterPortAttributes)  \
    X(HBA_GetPortStatistics)         \
    X(HBA_GetDiscoveredPortAttributes) \
    X(HBA_GetPortAttributesByWWN)    \
    X(HBA_SendCTPassThru)            \
    X(HBA_RefreshInformation)        \
    X(HBA_ResetStatistics)           \
    X(HBA_GetFcpTargetMapping)       \
    X(HBA_GetFcpPersistentBinding)   \
    X(HBA_GetEventBuffer)            \
    X(HBA_SetRNIDMgmtInfo)           \
    X(HBA_GetRNIDMgmtInfo)           \
    X(HBA_SendRNID)                  \
    X(HBA_SendScsiInquiry)           \
    X(HBA_SendReportLUNs)            \
    X(HBA_SendReadCapacity)

// A lock whose acquisition waits at most a given time.  Built on a mutex
// and a condition rather than std::timed_mutex: its clock-based lock call is
// invisible to ThreadSanitizer, which then reports every unlock as foreign.
class TimedLock {
public:
    // A false result means the wait ran out while another caller still held the lock.
    bool try_lock_for(std::chrono::milliseconds wait)
    {
        std::unique_lock<std::mutex> guard(mutex_);
        // wait_for with a predicate rechecks held_ after every wake-up, so a spurious wake-up
        // never takes the lock.
        if (!freed_.wait_for(guard, wait, [this] { return !held_; })) return false;
        held_ = true;
        return true;
    }

    void unlock()
    {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            // held_ is cleared under the mutex and the notify comes after the mutex is released,
            // so the woken waiter can take the mutex at once.
            held_ = false;
        }
        freed_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    bool held_ = false;
};

struct Binding {
    void* library = nullptr;
// Declares one pointer per entry point, typed from the declaration of the same name;
// HBA_GetAdapterName gives p_HBA_GetAdapterName.
#define HBA_DECLARE_ENTRY(name) decltype(&::name) p_##name = nullptr;
    HBA_ENTRY_POINTS(HBA_DECLARE_ENTRY)
#undef HBA_DECLARE_ENTRY
    // The HBA lock: a timed lock so a hung library call cannot hold every
    // later caller forever.
    TimedLock lock;
    // Set only at the end of bind; bound() checks it on every call.
    bool initialized = false;
};

Binding& binding()
{
    // A function-local static, built on first use.
    static Binding instance;
    return instance;
}

std::once_flag bind_once;

bool map_entries(Binding& b)
{
// dlsym is called on the library's own handle. A missing name is logged and stops the mapping,
// which leaves initialized false.
#define HBA_MAP_ENTRY(name)                                                        \
    b.p_##name = reinterpret_cast<decltype(b.p_##name)>(::dlsym(b.library, #name)); \
    if (!b.p_##name) {                                                             \
        msgs_log(3, "Failed to map %s()\n", #name);                                \
        return false;                                                              \
    }
    HBA_ENTRY_POINTS(HBA_MAP_ENTRY)
#undef HBA_MAP_ENTRY
    return true;
}

// Nothing is ever unloaded: the forwarders may be called at any time.
void bind()
{
    Binding& b = binding();
    const char* named = std::getenv("TARVEX_HBAAPI_LIBRARY");
    // An empty TARVEX_HBAAPI_LIBRARY counts as unset.
    const char* path = named && *named ? named : kDefaultLibrary;
    b.library = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    // A failed dlopen is not logged; initialized stays false and hbaapi_available reports false.
    if (!b.library) return;
    msgs_log(6, "Loaded HBAAPI shared library\n");
    if (!map_entries(b)) return;
    // Called through the pointer, not the forwarder, because bound() would abort while initialized
    // is still false.
    if (b.p_HBA_LoadLibrary() != HBA_STATUS_OK) {
        msgs_log(3, "HBA_LoadLibrary() failed\n");
        return;
    }
    b.initialized = true;
}

Binding& bound()
{
    Binding& b = binding();
    // The assert stops debug builds with a message; the abort keeps builds without assert from
    // calling through null pointers.
    assert(b.initialized && "hbaapi_initialized");
    if (!b.initialized) std::abort();
    return b;
}

}  // namespace

bool hbaapi_available()
{
    // Every thread waits for the one bind attempt; a failed attempt is never retried in this
    // process.
    std::call_once(bind_once, bind);
    return binding().initialized;
}

bool hbaapi_lock(int wait_ms)
{
    return bound().lock.try_lock_for(std::chrono::milliseconds(wait_ms));
}

void hbaapi_unlock()
{
    bound().lock.unlock();
}

// Any code without a case falls to "Unknown Error".
const char* hba_status_text(HBA_STATUS status)
{
    switch (status) {
    case 0: return "Okay";
    case 2: return "Not Supported";
    case 3: return "Invalid Handle";
    case 4: return "Bad Argument";
    case 5: return "WWN not recognized";
    case 6: return "Index not recognized";
    case 7: return "Larger buffer required";
    case 8: return "Stale data";
    case 9: return "Check SCSI condition";
    default: return "Unknown Error";
    }
}

}  // namespace fabric

// ---- The exported forwarders ------------------------------------------------

#define HBA_FORWARDER extern "C" __attribute__((visibility("default")))

// Each forwarder goes through bound(), so calling one before a successful binding aborts the
// process.
HBA_FORWARDER HBA_UINT32 HBA_GetNumberOfAdapters()
{
    return fabric::bound().p_HBA_GetNumberOfAdapters();
}

HBA_FORWARDER HBA_STATUS HBA_GetAdapterName(HBA_UINT32 adapterindex, char* adaptername)
{
    return fabric::bound().p_HBA_GetAdapterName(adapterindex, adaptername);
}

HBA_FORWARDER HBA_HANDLE HBA_OpenAdapter(char* adaptername)
{
    return fabric::bound().p_HBA_OpenAdapter(adaptername);
}

HBA_FORWARDER void HBA_CloseAdapter(HBA_HANDLE handle)
{
    fabric::bound().p_HBA_CloseAdapter(handle);
}

HBA_FORWARDER HBA_STATUS HBA_GetAdapterAttributes(HBA_HANDLE handle,
                                                  HBA_ADAPTERATTRIBUTES* hbaattributes)
{
    return fabric::bound().p_HBA_GetAdapterAttributes(handle, hbaattributes);
}

HBA_FORWARDER HBA_STATUS HBA_GetAdapterPortAttributes(HBA_HANDLE handle, HBA_UINT32 portindex,
                                                      HBA_PORTATTRIBUTES* portattributes)
{
    return fabric::bound().p_HBA_GetAdapterPortAttributes(handle, portindex, portattributes);
}

HBA_FORWARDER HBA_STATUS HBA_GetPortStatistics(HBA_HANDLE handle, HBA_UINT32 portindex,
                                               HBA_PORTSTATISTICS* portstatistics)
{
    return fabric::bound().p_HBA_GetPortStatistics(handle, portindex, portstatistics);
}

HBA_FORWARDER void HBA_RefreshInformation(HBA_HANDLE handle)
{
    fabric::bound().p_HBA_RefreshInformation(handle);
}

HBA_FORWARDER HBA_UINT32 HBA_GetVersion()
{
    return fabric::bound().p_HBA_GetVersion();
}

HBA_FORWARDER HBA_STATUS HBA_LoadLibrary()
{
    return fabric::bound().p_HBA_LoadLibrary();
}

HBA_FORWARDER HBA_STATUS HBA_FreeLibrary()
{
    return fabric::bound().p_HBA_FreeLibrary();
}
