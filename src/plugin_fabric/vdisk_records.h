// The service's records on the wire, by interface version: which fields a
// disk record carries and how sizes travel.  Version 2 has no filer name;
// versions 2 to 4 carry sizes as two 32-bit words; the newer interface
// has the latest layout.
#pragma once

#include <cstdint>

#include "fabric_tables.h"
#include "qlsvc_service.h"

namespace fabric {

struct RecordLayout {
    bool filer_name;
    bool split_size;  // "SizeHigh" and "SizeLow" in place of "Size"
};
RecordLayout vdisk_layout(const QlsvcInterface& interface);

// A disk table from a disk record; null when the record is malformed or
// memory ran out.
StabPtr vdisk_decode_disk(stab_t* record, const RecordLayout& layout);
// The system table from a system-information record; null when malformed.
StabPtr vdisk_decode_system_info(stab_t* record);
// Stores a size in the request in the layout's form; false on memory.
bool vdisk_put_size(stab_t* request, const RecordLayout& layout, uint64_t size);

// Strict field readers: none when the field is absent or not a number.
bool record_u32(stab_t* record, const char* key, uint32_t* value);
bool record_u64(stab_t* record, const char* key, uint64_t* value);
bool record_flag(stab_t* record, const char* key, bool* value);

}  // namespace fabric
