// The line protocol of the host storage-management service's interfaces.
//
// A client connects to the service's Unix stream socket ("QLSvc.sock"
// beside its program); a connection stands for one service object.  Every
// request is one line in the string-table text form ("k=v&k2=v2", URL
// encoded).  The first names the interface ("interface=IVirtualDisk&
// version=5"), later ones a method and its arguments ("method=
// EnumVirtualDisks").  Every reply is the 32-bit result code as a line
// (decimal, or hexadecimal after "0x"), one line per record in the same
// text form, and an empty line.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "fabric_tables.h"

namespace fabric {

// Bound on one reply: more is a malformed reply.
constexpr size_t kQlsvcReplyLimit = 16 * 1024 * 1024;

struct QlsvcReply {
    uint32_t code = 0;
    std::vector<StabPtr> records;
};

// Where a complete reply ends in the bytes received so far (just past its
// empty line), or none while it is incomplete.
std::optional<size_t> qlsvc_reply_end(std::string_view received);

// Decodes one complete reply.  False for anything malformed: a code that
// is not a 32-bit number, a missing final empty line, bytes after it, a
// NUL, or a record that does not decode.
bool qlsvc_decode_reply(std::string_view text, QlsvcReply* reply);

// Result codes: failure bit, facility, and the code for a system error.
constexpr bool qlsvc_failed(uint32_t code)
{
    return (code & 0x80000000u) != 0;
}
constexpr uint32_t qlsvc_facility(uint32_t code)
{
    return (code >> 16) & 0x1fffu;
}
constexpr uint32_t kFacilityInterface = 4;
constexpr uint32_t kFacilitySystem = 7;
constexpr uint32_t qlsvc_from_errno(int error)
{
    return 0x80070000u | (static_cast<uint32_t>(error) & 0xffffu);
}

}  // namespace fabric
