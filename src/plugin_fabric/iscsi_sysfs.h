// Bounded reads of small sysfs and configuration files and the listing of
// numbered class entries ("host3", "session12"), for the iSCSI source.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace fabric {

// The first line of a small file, trimmed; none when it cannot be read.
std::optional<std::string> sysfs_read_value(const std::string& path);
// A whole small file (at most 64 KiB); none when it cannot be read.
std::optional<std::string> sysfs_read_file(const std::string& path);

struct ClassEntry {
    unsigned number;
    unsigned sub_number;  // the M of "connectionN:M", else 0
    std::string name;  // "host3"
    std::string path;  // the class entry as listed ("<root>/class/iscsi_host/host3")
    std::string real;  // its resolved path under devices/
};
// Entries "<prefix><number>" (and, with a connection's "N:M" form, ordered
// by both numbers) of a class directory, sorted by number; entries that
// vanish while listed are skipped.
std::vector<ClassEntry> sysfs_class_entries(const std::string& directory, const std::string& prefix);

// The device a class entry belongs to: its resolved path without the last
// two levels ("<dev>/iscsi_host/host3" -> "<dev>").
std::string sysfs_device_of(const ClassEntry& entry);
// Whether path lies strictly below directory.
bool sysfs_below(const std::string& path, const std::string& directory);

// An address in its standard text form, through inet_pton/inet_ntop (IPv4
// or IPv6); none when it is not a numeric address.
std::optional<std::string> iscsi_print_address(const std::string& text);

// Every "isns.address" value of iscsid's configuration text, in order.
std::vector<std::string> iscsi_isns_addresses(const std::string& config);
// The InitiatorName of the initiator name file's text; none without one.
std::optional<std::string> iscsi_initiator_name(const std::string& text);

}  // namespace fabric
