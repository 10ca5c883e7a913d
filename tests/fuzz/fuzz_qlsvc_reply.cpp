// Fuzzes the decoder of the storage-management service's replies and the
// record decoders behind it, for every record layout: any bytes must be
// refused or decode to records whose disks and system information either
// decode whole or are refused, never read out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qlsvc_reply.h"
#include "vdisk_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace fabric;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    QlsvcReply reply;
    const bool decoded = qlsvc_decode_reply(text, &reply);
    const auto end = qlsvc_reply_end(text);
    // A decoded reply is exactly one complete reply.
    if (decoded && (!end || *end != size)) std::abort();
    if (!decoded) return 0;
    const RecordLayout layouts[] = {{false, true}, {true, true}, {true, false}};
    for (const StabPtr& record : reply.records) {
        for (const RecordLayout& layout : layouts) {
            StabPtr disk = vdisk_decode_disk(record.get(), layout);
            if (disk && !table_list(disk.get(), "vdisk mounts")) std::abort();
        }
        StabPtr info = vdisk_decode_system_info(record.get());
        if (info && (!table_list(info.get(), "sysinfo nodes") || !table_list(info.get(), "sysinfo groups")))
            std::abort();
    }
    return 0;
}
