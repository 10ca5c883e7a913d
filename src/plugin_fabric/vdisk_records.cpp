/*
 * Converts between the service's flat key/value records and the API's tables. Incoming fields are
 * read strictly: one absent field, or one that is not exactly a number or 0/1, makes the whole
 * decode return null, which vdisk.cpp reports as a malformed reply. Numbered lists such as
 * Mount.N, Node.N.* and Group.N.* are read from index 0 up to the first missing key, at most 4096
 * entries. The RecordLayout chosen from the interface decides whether FilerName is required. It
 * also decides whether a size travels as one Size or as SizeHigh/SizeLow, both when reading
 * records and when vdisk_put_size writes requests.
 */
#include "vdisk_records.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "base/pool.h"

namespace fabric {

namespace {

// Lists in a record are numbered keys ("Mount.0", "Node.3.Name"); their
// length comes from the keys present, never from a count the peer sends,
// and is bounded.
constexpr int kListLimit = 4096;

// Example: key_of("Node", 3, "Name") is "Node.3.Name" and key_of("Mount", 0) is "Mount.0".
std::string key_of(const char* prefix, int index, const char* field = nullptr)
{
    std::string key = std::string(prefix) + "." + std::to_string(index);
    if (field) key += std::string(".") + field;
    return key;
}

template <typename T>
bool parse_unsigned(const char* text, T* value)
{
    // Null and empty text fail. For an unsigned type from_chars takes only digits, so a sign, a
    // leading space, a trailing character or a value too big for T all fail.
    if (!text || !*text) return false;
    const char* end = text + std::char_traits<char>::length(text);
    const auto [stop, ec] = std::from_chars(text, end, *value);
    return ec == std::errc() && stop == end;
}

bool copy_text(stab_t* record, const char* field, stab_t* table, const char* key)
{
    const char* text = stab_get_def(record, field, nullptr);
    return text && stab_add(table, key, text) == 0;
}

bool copy_flag(stab_t* record, const char* field, stab_t* table, const char* key)
{
    bool flag = false;
    return record_flag(record, field, &flag) && stab_addb(table, key, flag) == 0;
}

bool copy_u32(stab_t* record, const char* field, stab_t* table, const char* key)
{
    uint32_t value = 0;
    return record_u32(record, field, &value) && stab_addu(table, key, value) == 0;
}

bool read_size(stab_t* record, const RecordLayout& layout, uint64_t* size)
{
    // With split sizes both words are required: SizeHigh 1 and SizeLow 5 give 4294967301.
    if (!layout.split_size) return record_u64(record, "Size", size);
    uint32_t high = 0, low = 0;
    if (!record_u32(record, "SizeHigh", &high) || !record_u32(record, "SizeLow", &low)) return false;
    *size = (static_cast<uint64_t>(high) << 32) | low;
    return true;
}

// Codes other than 0 and 1 decode as "Unknown" rather than failing the record.
const char* type_name(uint32_t type)
{
    switch (type) {
    case 0: return "VLD";
    case 1: return "LUN";
    default: return "Unknown";
    }
}

ArrayPtr mounts_of(stab_t* record)
{
    ArrayPtr mounts = text_list_new();
    if (!mounts) return nullptr;
    // Reading stops at the first absent index, so Mount.0 and Mount.2 without Mount.1 yield one
    // mount; entries past 4096 are ignored.
    for (int i = 0; i < kListLimit; ++i) {
        const char* mount = stab_get_def(record, key_of("Mount", i).c_str(), nullptr);
        if (!mount) break;
        // The list keeps a duplicate of the text. If the append fails, that copy is freed here and
        // the partial list is dropped.
        char* copy = PSTRDUP(nullptr, mount);
        if (!copy || array_append(mounts.get(), copy) != 0) {
            pool_default_free(copy);
            return nullptr;
        }
    }
    return mounts;
}

// A node needs its Name, an MPIO flag of exactly 0 or 1 and a numeric DriveMask. If any is missing
// or malformed, null is returned.
StabPtr node_table(stab_t* record, int index)
{
    StabPtr node = table_new();
    if (!node) return nullptr;
    const std::string name = key_of("Node", index, "Name");
    const std::string mpio = key_of("Node", index, "MPIO");
    const std::string mask = key_of("Node", index, "DriveMask");
    if (!copy_text(record, name.c_str(), node.get(), "node name") ||
        !copy_flag(record, mpio.c_str(), node.get(), "node MPIO") ||
        !copy_u32(record, mask.c_str(), node.get(), "node drive letter mask"))
        return nullptr;
    return node;
}

StabPtr group_table(stab_t* record, int index)
{
    StabPtr group = table_new();
    if (!group) return nullptr;
    const std::string name = key_of("Group", index, "Name");
    const std::string active = key_of("Group", index, "Active");
    if (!copy_text(record, name.c_str(), group.get(), "group name") ||
        !copy_flag(record, active.c_str(), group.get(), "group active"))
        return nullptr;
    return group;
}

// The length comes only from which Prefix.N.Name keys exist, never from a count field. When
// appending an entry fails, the whole list is dropped.
template <typename Build>
ArrayPtr numbered_tables(stab_t* record, const char* prefix, Build build)
{
    ArrayPtr list = table_list_new();
    if (!list) return nullptr;
    for (int i = 0; i < kListLimit; ++i) {
        if (!stab_get_def(record, key_of(prefix, i, "Name").c_str(), nullptr)) break;
        if (!table_list_append(list.get(), build(record, i))) return nullptr;
    }
    return list;
}

}  // namespace

// Example: version 2 gives no filer name with a split size, versions 3 and 4 give a filer name
// with a split size, and higher versions and the newer interface give a filer name with one Size.
RecordLayout vdisk_layout(const QlsvcInterface& interface)
{
    if (interface.newer) return {true, false};
    return {interface.version >= 3, interface.version <= 4};
}

bool record_u32(stab_t* record, const char* key, uint32_t* value)
{
    return parse_unsigned(stab_get_def(record, key, nullptr), value);
}

bool record_u64(stab_t* record, const char* key, uint64_t* value)
{
    return parse_unsigned(stab_get_def(record, key, nullptr), value);
}

bool record_flag(stab_t* record, const char* key, bool* value)
{
    const char* text = stab_get_def(record, key, nullptr);
    // Only the exact texts "0" and "1" are accepted, so "true", "01" and "" fail.
    if (!text || (text[0] != '0' && text[0] != '1') || text[1] != '\0') return false;
    *value = text[0] == '1';
    return true;
}

StabPtr vdisk_decode_disk(stab_t* record, const RecordLayout& layout)
{
    StabPtr disk = table_new();
    uint32_t type = 0;
    uint64_t size = 0;
    // Type and size are read first, and the size's form depends on the layout. Every later field
    // is also required, while an unknown Type still decodes as "Unknown".
    if (!disk || !record_u32(record, "Type", &type) || !read_size(record, layout, &size)) return nullptr;
    stab_t* d = disk.get();
    const bool ok =
        stab_add(d, "vdisk type", type_name(type)) == 0 &&
        copy_text(record, "UncPath", d, "vdisk UNC path") &&
        copy_text(record, "FilerPath", d, "vdisk filer path") &&
        (!layout.filer_name || copy_text(record, "FilerName", d, "vdisk filer name")) &&
        copy_text(record, "SerialNumber", d, "vdisk serial number") &&
        copy_flag(record, "Snapshot", d, "vdisk snapshot") &&
        copy_text(record, "SnapPath", d, "vdisk backed by snap path") &&
        copy_flag(record, "Shared", d, "vdisk shared") &&
        copy_flag(record, "MirrorSource", d, "vdisk tandem source") &&
        copy_u32(record, "ScsiPort", d, "vdisk SCSI port number") &&
        copy_u32(record, "Bus", d, "vdisk bus number") &&
        copy_u32(record, "TargetId", d, "vdisk target ID") &&
        copy_u32(record, "Lun", d, "vdisk LUN") &&
        copy_flag(record, "ReadOnly", d, "vdisk read only") &&
        stab_addlu(d, "vdisk disk size", size) == 0 &&
        table_attach_list(d, "vdisk mounts", mounts_of(record));
    return ok ? std::move(disk) : nullptr;
}

StabPtr vdisk_decode_system_info(stab_t* record)
{
    StabPtr info = table_new();
    uint32_t ms = 0, ls = 0;
    if (!info || !record_u32(record, "FileVersionMS", &ms) || !record_u32(record, "FileVersionLS", &ls))
        return nullptr;
    char version[48];
    std::snprintf(version, sizeof version, "%u.%u.%u.%u", ms >> 16, ms & 0xffffu, ls >> 16,
                  ls & 0xffffu);
    stab_t* t = info.get();
    const bool ok = copy_flag(record, "Clustered", t, "sysinfo clustered") &&
                    copy_text(record, "ClusterName", t, "sysinfo cluster name") &&
                    stab_add(t, "sysinfo file version", version) == 0 &&
                    table_attach_list(t, "sysinfo nodes", numbered_tables(record, "Node", node_table)) &&
                    table_attach_list(t, "sysinfo groups", numbered_tables(record, "Group", group_table));
    return ok ? std::move(info) : nullptr;
}

bool vdisk_put_size(stab_t* request, const RecordLayout& layout, uint64_t size)
{
    // The inverse of read_size: 4294967301 is sent as SizeHigh 1 and SizeLow 5 when split, else as
    // one Size.
    if (!layout.split_size) return stab_addlu(request, "Size", size) == 0;
    return stab_addu(request, "SizeHigh", static_cast<unsigned>(size >> 32)) == 0 &&
           stab_addu(request, "SizeLow", static_cast<unsigned>(size & 0xffffffffu)) == 0;
}

}  // namespace fabric
