// The HBA API library, bound once per process: loaded at run time (the
// Debian "libHBAAPI.so.2", or the file TARVEX_HBAAPI_LIBRARY names, with no
// fallback when that one is missing), its entry points looked up on that
// library's handle only (a global look-up would find this plugin's own
// forwarders and call itself), and one lock around every enumeration.
//
// The plugin exports forwarders under the standard's names
// (HBA_GetNumberOfAdapters, ...) so other code in the process can use the
// library through it; our own code calls the library only through them.
#pragma once

#include <time.h>  // hbaapi.h uses struct tm without including it

#include <hbaapi.h>

namespace fabric {

// Runs the binding on first use; true when it succeeded.
bool hbaapi_available();

// How long a caller waits for the HBA lock before giving up: a library
// call that hangs must not pile the API workers up behind it.
constexpr int kHbaLockWaitMs = 30000;

// Takes the HBA lock, waiting at most wait_ms; false on time-out.  Both
// assert that the binding succeeded.
bool hbaapi_lock(int wait_ms = kHbaLockWaitMs);
void hbaapi_unlock();

// Holds the HBA lock for one scope (locked() tells whether it was had).
class HbaLock {
public:
    explicit HbaLock(int wait_ms = kHbaLockWaitMs) : locked_(hbaapi_lock(wait_ms)) {}
    ~HbaLock()
    {
        if (locked_) hbaapi_unlock();
    }
    HbaLock(const HbaLock&) = delete;
    HbaLock& operator=(const HbaLock&) = delete;
    bool locked() const { return locked_; }

private:
    bool locked_;
};

// Text of an HBA status ("Okay", ..., "Unknown Error").
const char* hba_status_text(HBA_STATUS status);

}  // namespace fabric
