// A connection to the host storage-management service: one service object
// of one interface.  Every exchange is bounded in time and size; a refused
// connection, a time-out, an early close or a malformed reply become the
// system-facility result code of the errno (0x8007xxxx), as a failed call
// of the service would.
#pragma once

#include <cstdint>
#include <string>

#include "base/unique_fd.h"
#include "qlsvc_reply.h"

namespace fabric {

// Bound on one exchange (the test point "qlsvc"/"timeout-ms" changes it).
constexpr int kQlsvcTimeoutMs = 30000;

class QlsvcConnection {
public:
    // Connects to the socket in the service's program directory and opens
    // the interface (version 0: the interface has none).  The result code
    // of that step: 0 when the object exists.
    uint32_t open(const std::string& directory, const char* interface, unsigned version);
    // Runs one method: request is the encoded table of the method and its
    // arguments.  The reply's code (a transport failure as 0x8007xxxx);
    // records are filled only on success.
    uint32_t call(stab_t* request, QlsvcReply* reply);

private:
    uint32_t exchange(const std::string& line, QlsvcReply* reply);
    UniqueFd fd_;
};

// The socket's name beside the program.
constexpr const char* kQlsvcSocketName = "QLSvc.sock";

}  // namespace fabric
