/*
 * Reads small sysfs attributes and configuration files with a size cap, lists numbered class
 * entries such as hosts or sessions in numeric order with their resolved paths, and parses the
 * "key = value" text of iscsid's configuration and the initiator name file. read_bounded is the
 * single reader behind both file helpers. sysfs_class_entries resolves each entry with realpath,
 * so sysfs_device_of can strip two levels from the real path. Addresses are passed through
 * inet_pton and inet_ntop, so IPv4 and IPv6 portals print in one standard form. None of the
 * functions share state.
 */
#include "iscsi_sysfs.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "base/unique_fd.h"

namespace fabric {

namespace {

// Caps for read_bounded. A file longer than its cap is cut at the cap without an error, because
// the read loop stops once the buffer is full.
constexpr size_t kFileLimit = 64 * 1024;
constexpr size_t kValueLimit = 4096;

// Strips spaces, tabs, CR and LF from both ends. Empty or all-blank text gives an empty string.
std::string trim(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

std::optional<std::string> read_bounded(const std::string& path, size_t limit)
{
    // With O_NOFOLLOW the first open fails on a symbolic link, and the second open follows it.
    // O_NONBLOCK keeps either open from waiting on a FIFO.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) {
        // sysfs attributes are often reached through links of their own
        fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        if (fd.get() < 0) return std::nullopt;
    }
    // The buffer is sized to the limit up front and then shrunk to the bytes actually read. EINTR
    // retries the read; any other read error drops the whole result.
    std::string text(limit, '\0');
    size_t length = 0;
    while (length < limit) {
        const ssize_t n = ::read(fd.get(), text.data() + length, limit - length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        length += static_cast<size_t>(n);
    }
    text.resize(length);
    return text;
}

// The whole text must be a decimal number that fits in unsigned. Empty text, a sign, trailing
// characters or overflow give none.
std::optional<unsigned> parse_number(std::string_view text)
{
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// "N" or "N:M" after the prefix.
bool parse_entry_numbers(std::string_view rest, unsigned* number, unsigned* sub)
{
    // Example: "3" gives 3 and 0, and "2:1" gives 2 and 1. "2:" or "x" fails, so the caller skips
    // that entry.
    const auto colon = rest.find(':');
    const auto first = parse_number(rest.substr(0, colon));
    if (!first) return false;
    *number = *first;
    *sub = 0;
    if (colon == std::string_view::npos) return true;
    const auto second = parse_number(rest.substr(colon + 1));
    if (!second) return false;
    *sub = *second;
    return true;
}

std::string parent(const std::string& path)
{
    // The text before the last slash. A path with no slash, or with only a leading one, gives "/".
    // Example: "/a/b/c" gives "/a/b", and "/a" gives "/".
    const auto slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

std::optional<std::string> sysfs_read_file(const std::string& path)
{
    return read_bounded(path, kFileLimit);
}

std::optional<std::string> sysfs_read_value(const std::string& path)
{
    auto text = read_bounded(path, kValueLimit);
    if (!text) return std::nullopt;
    const auto newline = text->find('\n');
    return trim(std::string_view(*text).substr(0, newline));
}

std::vector<ClassEntry> sysfs_class_entries(const std::string& directory, const std::string& prefix)
{
    std::vector<ClassEntry> entries;
    // A directory that cannot be opened gives an empty list. A name must be the prefix followed
    // only by the number form: with prefix "host", "host3" is kept and "hostx" is skipped.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), ::closedir);
    if (!dir) return entries;
    while (const dirent* d = ::readdir(dir.get())) {
        const std::string_view name(d->d_name);
        if (name.substr(0, prefix.size()) != prefix) continue;
        ClassEntry entry;
        if (!parse_entry_numbers(name.substr(prefix.size()), &entry.number, &entry.sub_number))
            continue;
        entry.name = std::string(name);
        entry.path = directory + "/" + entry.name;
        char resolved[PATH_MAX];
        // Entries whose link cannot be resolved are dropped rather than listed with an unresolved
        // path.
        if (!::realpath(entry.path.c_str(), resolved)) continue;  // vanished or dangling
        entry.real = resolved;
        entries.push_back(std::move(entry));
    }
    // readdir order is arbitrary, so entries are sorted numerically by number and then sub-number.
    // "connection2:1" comes after "connection2:0" and before "connection10:0", where a plain name
    // sort would misplace it.
    std::sort(entries.begin(), entries.end(), [](const ClassEntry& a, const ClassEntry& b) {
        return a.number != b.number ? a.number < b.number : a.sub_number < b.sub_number;
    });
    return entries;
}

std::string sysfs_device_of(const ClassEntry& entry)
{
    // Example: real "/sys/devices/x/iscsi_host/host3" becomes "/sys/devices/x/iscsi_host" and then
    // "/sys/devices/x".
    return parent(parent(entry.real));
}

bool sysfs_below(const std::string& path, const std::string& directory)
{
    // Needs a '/' right after the directory and at least one character after that. So "/a/bc" is
    // not below "/a/b", and "/a/b/" is not below "/a/b" either.
    return path.size() > directory.size() + 1 && path.compare(0, directory.size(), directory) == 0 &&
           path[directory.size()] == '/';
}

std::optional<std::string> iscsi_print_address(const std::string& text)
{
    // Brackets are removed only when both are present and something lies between them. Example:
    // "[fe80::0001]" prints as "fe80::1".
    std::string address = trim(text);
    // open-iscsi may show IPv6 addresses in brackets
    if (address.size() > 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    // The byte buffer is sized for in6_addr, so it holds either family's result.
    unsigned char bytes[sizeof(in6_addr)];
    char printed[INET6_ADDRSTRLEN];
    if (::inet_pton(AF_INET, address.c_str(), bytes) == 1)
        return std::string(::inet_ntop(AF_INET, bytes, printed, sizeof printed));
    if (::inet_pton(AF_INET6, address.c_str(), bytes) == 1)
        return std::string(::inet_ntop(AF_INET6, bytes, printed, sizeof printed));
    return std::nullopt;
}

namespace {

// "key = value" lines, "#" comments; calls fn(key, value) for each.
template <typename Fn>
void for_each_setting(const std::string& text, Fn fn)
{
    // Lines are trimmed before the '#' test, so indented comments are skipped too, while a '#'
    // after a value stays part of the value. Only the first '=' splits the line, so "a = b=c"
    // gives key "a" and value "b=c". Lines without '=' are ignored.
    size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = trim(std::string_view(text).substr(start, end - start));
        start = end + 1;
        if (line.empty() || line[0] == '#') continue;
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        fn(trim(std::string_view(line).substr(0, equals)),
           trim(std::string_view(line).substr(equals + 1)));
    }
}

}  // namespace

std::vector<std::string> iscsi_isns_addresses(const std::string& config)
{
    std::vector<std::string> addresses;
    for_each_setting(config, [&](const std::string& key, const std::string& value) {
        // Keys match case-sensitively. Empty values are skipped, and duplicates are kept in file
        // order.
        if (key != "isns.address" || value.empty()) return;
        auto printed = iscsi_print_address(value);
        // A value that is not a numeric address, such as a host name, is kept as written rather
        // than dropped.
        addresses.push_back(printed ? *printed : value);
    });
    return addresses;
}

std::optional<std::string> iscsi_initiator_name(const std::string& text)
{
    std::optional<std::string> name;
    for_each_setting(text, [&](const std::string& key, const std::string& value) {
        // Only the first non-empty InitiatorName counts; later ones are ignored.
        if (!name && key == "InitiatorName" && !value.empty()) name = value;
    });
    return name;
}

}  // namespace fabric
