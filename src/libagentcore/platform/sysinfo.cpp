// Host facts from the kernel, /proc, the distribution's os-release file, the
// resolver and the interface list.  See sysinfo.h for the sources and the
// environment overrides.
#include "platform/sysinfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/pool.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"
#include "xml/api_util.h"

namespace {

// The hostname buffer is one byte larger than this, and gethostname is given one byte less, so the
// zero-filled last byte terminates even a truncated name; fully_qualified_name also clips its
// result to this length.
constexpr size_t kHostNameMax = 255;
// Small system files only; anything longer is not what we expect to read.
constexpr size_t kReadLimit = 1 << 20;

// ---- Small helpers --------------------------------------------------------------

void copy_text(char* buffer, size_t size, std::string_view text)
{
    if (!buffer || size == 0) return;
    // Copies at most size-1 bytes to leave room for the terminator; "6.1.0-18-amd64" written into
    // an 8-byte buffer becomes "6.1.0-1".
    const size_t length = text.size() < size ? text.size() : size - 1;
    std::memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
}

std::string lowercase(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool same_ignoring_case(std::string_view a, std::string_view b)
{
    // Only ASCII A to Z are folded, so names that differ in any other byte compare unequal.
    return a.size() == b.size() && lowercase(std::string(a)) == lowercase(std::string(b));
}

int fail_internal()
{
    // errno carries the library's own API_ERR_INTERNAL code, replacing any system code a failed
    // read left, and -1 is the failure value callers test.
    errno = API_ERR_INTERNAL;
    return -1;
}

// The whole of a small file, or nothing (errno set) when it cannot be read.
std::optional<std::string> read_small_file(const std::string& path)
{
    struct Closer {
        void operator()(FILE* file) const { std::fclose(file); }
    };
    // The "e" mode flag is a glibc extension that opens the file close-on-exec, so the descriptor
    // is not inherited by programs started later.
    std::unique_ptr<FILE, Closer> file(std::fopen(path.c_str(), "re"));
    if (!file) return std::nullopt;
    std::string text;
    char chunk[4096];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) {
        text.append(chunk, got);
        // Reading stops once the text passes kReadLimit; the text is then returned cut short
        // rather than rejected, and may exceed the limit by up to one 4096-byte chunk.
        if (text.size() > kReadLimit) break;
    }
    // A read error discards any partial text, while reaching the end of the file normally is not
    // treated as an error.
    if (std::ferror(file.get())) {
        errno = EIO;
        return std::nullopt;
    }
    return text;
}

std::optional<std::string> read_logged(const std::string& path)
{
    std::optional<std::string> text = read_small_file(path);
    if (!text) msgs_log(TVX_LOG_ERR, "Cannot read %s: %s\n", path.c_str(), std::strerror(errno));
    return text;
}

std::string proc_path(const char* name)
{
    const char* root = std::getenv(SYSINFO_PROC_ROOT_ENV);
    // A non-empty SYSINFO_PROC_ROOT_ENV replaces "/proc"; a root of "/tmp/p" turns "uptime" into
    // "/tmp/p/uptime".
    return std::string(root && *root ? root : "/proc") + "/" + name;
}

std::string_view first_line(std::string_view text)
{
    // With no newline, find returns npos and the whole text counts as the first line.
    return text.substr(0, text.find('\n'));
}

// ---- Names ------------------------------------------------------------------------

std::string host_name()
{
    char host[kHostNameMax + 1] = {};
    if (::gethostname(host, sizeof host - 1) != 0) return {};
    return host;
}

std::string short_name_of(std::string_view name)
{
    // "alpha.corp.lan" gives "alpha"; a name with no dot is returned whole, and an empty name
    // stays empty.
    return std::string(name.substr(0, name.find('.')));
}

std::string fully_qualified_name()
{
    const std::string host = host_name();
    if (host.empty()) return {};
    std::string name = host;
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // AI_CANONNAME asks for the canonical name in the first result; when the lookup fails, the
    // plain host name is kept.
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0 && found) {
        // A resolver that maps our name to "localhost" or to another host's
        // name does not tell us our own domain.
        const char* canonical = found->ai_canonname;
        // The canonical name is taken only when its first label matches ours: host "alpha"
        // resolving to "alpha.corp.lan" is accepted, but a result of "localhost" is refused.
        if (canonical && *canonical &&
            same_ignoring_case(short_name_of(canonical), short_name_of(host)))
            name = canonical;
        ::freeaddrinfo(found);
    }
    // Lowercasing and clipping apply whether the name came from the resolver or from gethostname.
    name = lowercase(std::move(name));
    if (name.size() > kHostNameMax) name.resize(kHostNameMax);
    return name;
}

std::string domain_of(std::string_view fqdn)
{
    const size_t dot = fqdn.find('.');
    // Everything after the first dot: "alpha.corp.lan" gives "corp.lan", and a name without a dot
    // has no domain.
    return dot == std::string_view::npos ? std::string() : std::string(fqdn.substr(dot + 1));
}

// ---- Kernel release -----------------------------------------------------------------

size_t digits_at(std::string_view text, size_t at)
{
    size_t end = at;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    // The length of the run of ASCII digits that starts at `at`; it is 0 when there are none or
    // when `at` is at the end.
    return end - at;
}

// "6.1.0-18-amd64" -> "6.1" and "0-18-amd64".  A release not of that form
// is reported whole as the release, with no build.
void split_kernel_release(std::string_view release, sysinfo_t* info)
{
    const size_t major = digits_at(release, 0);
    // Requires at least one leading digit followed by '.'; the check that major is below the size
    // keeps the index in range for a release made only of digits.
    const bool dotted = major > 0 && major < release.size() && release[major] == '.';
    const size_t minor = dotted ? digits_at(release, major + 1) : 0;
    if (!dotted || minor == 0) {
        copy_text(info->si_os_release, sizeof info->si_os_release, release);
        copy_text(info->si_os_build, sizeof info->si_os_build, "");
        return;
    }
    // Tracing "6.1.0-18-amd64": major is 1 and minor is 1, so end is 3 and the release is "6.1".
    // The rest is ".0-18-amd64", and its leading '.' is dropped to give the build "0-18-amd64".
    const size_t end = major + 1 + minor;
    std::string_view rest = release.substr(end);
    if (!rest.empty() && (rest[0] == '.' || rest[0] == '-')) rest.remove_prefix(1);
    copy_text(info->si_os_release, sizeof info->si_os_release, release.substr(0, end));
    copy_text(info->si_os_build, sizeof info->si_os_build, rest);
}

// The kernel release a prepared /proc states, when there is one.
std::optional<std::string> release_override()
{
    const char* root = std::getenv(SYSINFO_PROC_ROOT_ENV);
    // The release file under the root is read only when a /proc root is set; without one, uname's
    // release stands.
    if (!root || !*root) return std::nullopt;
    std::optional<std::string> text = read_small_file(proc_path("sys/kernel/osrelease"));
    // An unreadable osrelease file falls back to uname's release without any log.
    if (!text) return std::nullopt;
    return std::string(first_line(*text));
}

int read_kernel_facts(sysinfo_t* info)
{
    utsname names{};
    if (::uname(&names) != 0) {
        msgs_log(TVX_LOG_ERR, "Cannot read the kernel's names: %s\n", std::strerror(errno));
        return fail_internal();
    }
    // The type is fixed at "Linux" whatever uname's sysname holds, and both machine and
    // architecture receive uname's machine string.
    copy_text(info->si_os_type, sizeof info->si_os_type, "Linux");
    const std::optional<std::string> release = release_override();
    split_kernel_release(release ? *release : names.release, info);
    copy_text(info->si_machine, sizeof info->si_machine, names.machine);
    copy_text(info->si_architecture, sizeof info->si_architecture, names.machine);
    return 0;
}

// ---- os-release ---------------------------------------------------------------------

// A value as the shell would read it: quoted in double quotes (with
// backslash escapes of $ " \ and `), in single quotes, or bare.
std::string unquote(std::string_view value)
{
    // Trailing spaces, tabs and CR are stripped before quotes are looked for, so a file with CRLF
    // line ends still unquotes.
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
        value.remove_suffix(1);
    // Single-quoted values are taken literally, with no escape handling.
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
        return std::string(value.substr(1, value.size() - 2));
    // A bare value, or one with unmatched quotes, is returned unchanged, so `"Debian` keeps its
    // quote.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::string(value);
    value = value.substr(1, value.size() - 2);
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size() &&
            std::string_view("$\"\\`").find(value[i + 1]) != std::string_view::npos)
            ++i;
        out += value[i];
    }
    return out;
}

std::string pretty_name_of(std::string_view text)
{
    constexpr std::string_view kKey = "PRETTY_NAME=";
    while (!text.empty()) {
        std::string_view line = first_line(text);
        // Skips the line and its newline; the last line has no newline, so only its length is
        // removed and the loop ends.
        text.remove_prefix(line.size() < text.size() ? line.size() + 1 : line.size());
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        // The first PRETTY_NAME line wins; leading whitespace is allowed, but spaces around '='
        // are not. With no such line the result is empty.
        if (line.substr(0, kKey.size()) == kKey) return unquote(line.substr(kKey.size()));
    }
    return {};
}

std::string distribution_name()
{
    const char* path = std::getenv(SYSINFO_OS_RELEASE_ENV);
    std::optional<std::string> text;
    // When the override is set, it is the only file tried; otherwise /etc/os-release is read first
    // and /usr/lib/os-release second. If neither can be read, the name is empty and no failure is
    // reported.
    if (path && *path) {
        text = read_small_file(path);
    } else {
        text = read_small_file("/etc/os-release");
        if (!text) text = read_small_file("/usr/lib/os-release");
    }
    return text ? pretty_name_of(*text) : std::string();
}

// ---- Up-time ----------------------------------------------------------------------

// The first field of /proc/uptime ("seconds.fraction") in microseconds,
// read digit by digit so no precision is lost on a long-running host.
std::optional<int64_t> parse_uptime(std::string_view text)
{
    const size_t whole = digits_at(text, 0);
    // More than 12 whole-second digits are refused so that the arithmetic stays inside int64: 12
    // digits times 1000000 is below 10^18.
    if (whole == 0 || whole > 12) return std::nullopt;
    int64_t micros = 0;
    for (size_t i = 0; i < whole; ++i) micros = micros * 10 + (text[i] - '0');
    micros *= 1000000;
    if (whole < text.size() && text[whole] == '.') {
        const size_t fraction = digits_at(text, whole + 1);
        // Fraction digits carry the weights 100000, 10000 and so on down to 1. Once scale reaches
        // 0, any digits past the sixth are ignored. "12.34" gives 12000000 + 300000 + 40000 =
        // 12340000.
        int64_t scale = 100000;
        for (size_t i = 0; i < fraction && scale > 0; ++i, scale /= 10)
            micros += (text[whole + 1 + i] - '0') * scale;
    }
    return micros;
}

int read_uptime(sysinfo_t* info)
{
    const std::string path = proc_path("uptime");
    const std::optional<std::string> text = read_logged(path);
    if (!text) return fail_internal();
    const std::optional<int64_t> micros = parse_uptime(*text);
    if (!micros) {
        msgs_log(TVX_LOG_ERR, "Unexpected content in %s\n", path.c_str());
        return fail_internal();
    }
    info->si_uptime = *micros;
    return 0;
}

// ---- Processor load -----------------------------------------------------------------

struct CpuTicks {
    uint64_t total = 0;
    uint64_t idle = 0;
};

// The "cpu" line: user nice system idle iowait irq softirq steal guest
// guest_nice.  Guest time is already part of user and nice, so the total
// stops at steal; iowait is idle time.
std::optional<CpuTicks> parse_cpu_line(std::string_view text)
{
    while (!text.empty()) {
        std::string_view line = first_line(text);
        text.remove_prefix(line.size() < text.size() ? line.size() + 1 : line.size());
        // Only the aggregate line is used; per-processor lines such as "cpu0" are skipped because
        // their fourth character is a digit.
        if (line.substr(0, 4) != "cpu " && line.substr(0, 4) != "cpu\t") continue;
        std::vector<uint64_t> fields;
        const std::string copy(line.substr(4));
        const char* at = copy.c_str();
        // At most eight fields are read, so guest and guest_nice never enter the total; parsing
        // stops at the first non-digit.
        while (fields.size() < 8) {
            while (*at == ' ' || *at == '\t') ++at;
            if (*at < '0' || *at > '9') break;
            char* end = nullptr;
            errno = 0;
            const unsigned long long value = std::strtoull(at, &end, 10);
            // A counter out of range for strtoull (ERANGE) rejects the whole text rather than
            // using a clamped value.
            if (errno != 0) return std::nullopt;
            fields.push_back(value);
            at = end;
        }
        // Fewer than four fields means there is no idle column.
        if (fields.size() < 4) return std::nullopt;
        CpuTicks ticks;
        for (uint64_t value : fields) ticks.total += value;
        // With the fields 100 5 50 800 20 0 5 0, the total is 980 and idle is 800 + 20 = 820.
        ticks.idle = fields[3] + (fields.size() > 4 ? fields[4] : 0);
        return ticks;
    }
    return std::nullopt;
}

std::optional<CpuTicks> read_cpu_ticks()
{
    const std::string path = proc_path("stat");
    const std::optional<std::string> text = read_logged(path);
    if (!text) return std::nullopt;
    std::optional<CpuTicks> ticks = parse_cpu_line(*text);
    if (!ticks) msgs_log(TVX_LOG_ERR, "No processor counters in %s\n", path.c_str());
    return ticks;
}

double busy_between(const CpuTicks& before, const CpuTicks& after)
{
    // Counters that went backwards (a processor taken offline) are read as
    // no time passed rather than as a huge difference.
    if (after.total <= before.total) return 0.0;
    // With totals going from 1000 to 1980 and idle from 800 to 1620, the result is 1 - 820/980,
    // about 0.163.
    const uint64_t total = after.total - before.total;
    // Idle that went backwards counts as 0, and idle at or above the total yields 0 rather than a
    // negative load.
    const uint64_t idle = after.idle > before.idle ? after.idle - before.idle : 0;
    if (idle >= total) return 0.0;
    return 1.0 - static_cast<double>(idle) / static_cast<double>(total);
}

// ---- Interfaces ---------------------------------------------------------------------

struct Interface {
    std::string name;
    std::string mac;
    std::string address;
    std::string netmask;
};

std::string mac_text(const unsigned char* bytes, size_t length)
{
    std::string text;
    char part[4];
    for (size_t i = 0; i < length; ++i) {
        // The first byte has no colon in front; the 4-byte part fits ":XX" plus its NUL. Six bytes
        // give text such as "00:1A:2B:3C:4D:5E".
        std::snprintf(part, sizeof part, i ? ":%02X" : "%02X", bytes[i]);
        text += part;
    }
    return text;
}

// sysfs spells the address in lowercase; we report it as the packet
// entries are spelt.
std::string mac_from_sysfs(const std::string& name)
{
    // A '/' in the name would make the path point outside the interface's own sysfs directory, so
    // no file is read.
    if (name.find('/') != std::string::npos) return {};
    std::optional<std::string> text = read_small_file("/sys/class/net/" + name + "/address");
    if (!text) return {};
    std::string mac(first_line(*text));
    for (char& c : mac)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    return mac;
}

std::string dotted(const sockaddr* address)
{
    char text[INET_ADDRSTRLEN] = "0.0.0.0";
    if (address && address->sa_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                    sizeof text);
    return text;
}

Interface& entry_for(std::vector<Interface>& found, std::string_view name)
{
    for (Interface& entry : found)
        if (entry.name == name) return entry;
    // New names are appended in first-seen order. The returned reference points into the vector
    // and stays valid only until the next push_back; collect_interfaces uses it before calling
    // again.
    found.push_back(Interface{std::string(name), {}, {}, {}});
    return found.back();
}

// An address label such as "eth0:1" belongs to the interface "eth0".
std::string_view interface_of(const char* label)
{
    std::string_view name(label);
    // "eth0" with no colon is returned whole.
    return name.substr(0, name.find(':'));
}

std::vector<Interface> collect_interfaces(const ifaddrs* list)
{
    std::vector<Interface> found;
    for (const ifaddrs* at = list; at; at = at->ifa_next) {
        if (!at->ifa_name || !at->ifa_addr) continue;
        Interface& entry = entry_for(found, interface_of(at->ifa_name));
        if (at->ifa_addr->sa_family == AF_PACKET) {
            const auto* link = reinterpret_cast<const sockaddr_ll*>(at->ifa_addr);
            // A hardware length larger than sll_addr is treated as 0, which leaves the MAC empty
            // so that the sysfs fallback can fill it.
            const size_t length = link->sll_halen <= sizeof link->sll_addr ? link->sll_halen : 0;
            // The first packet entry and the first IPv4 entry seen for each interface are kept;
            // later ones, including those of a label such as "eth0:1", do not replace them.
            if (entry.mac.empty()) entry.mac = mac_text(link->sll_addr, length);
        } else if (at->ifa_addr->sa_family == AF_INET && entry.address.empty()) {
            entry.address = dotted(at->ifa_addr);
            entry.netmask = dotted(at->ifa_netmask);
        }
    }
    std::vector<Interface> kept;
    for (Interface& entry : found) {
        // Interfaces with no IPv4 address are dropped, and sysfs is read only for kept interfaces
        // that had no packet address.
        if (entry.address.empty()) continue;
        if (entry.mac.empty()) entry.mac = mac_from_sysfs(entry.name);
        kept.push_back(std::move(entry));
    }
    return kept;
}

// The facts are gathered in std::string and std::vector; a shortage there
// must not cross the library's edge as an exception.
template <typename Body, typename Result>
Result guarded(const char* what, Result on_shortage, Body&& body)
{
    try {
        // Only std::bad_alloc is caught; any other exception passes through to the caller.
        return body();
    } catch (const std::bad_alloc&) {
        msgs_log_no_memory(what);
        errno = API_ERR_INTERNAL;
        return on_shortage;
    }
}

}  // namespace

// ---- Exported ---------------------------------------------------------------------------

AC_API void sysinfo_node_name(char* buffer, size_t size)
{
    AC_ASSERT(buffer != nullptr && size > 0);
    // The buffer is emptied first, so a failed lookup or a memory shortage leaves an empty string.
    buffer[0] = '\0';
    guarded("host name", 0, [&] {
        copy_text(buffer, size, short_name_of(host_name()));
        return 0;
    });
}

AC_API void sysinfo_fqdn(char* buffer, size_t size)
{
    AC_ASSERT(buffer != nullptr && size > 0);
    buffer[0] = '\0';
    guarded("host name", 0, [&] {
        copy_text(buffer, size, fully_qualified_name());
        return 0;
    });
}

AC_API int sysinfo_get(sysinfo_t* info)
{
    AC_ASSERT(info != nullptr);
    *info = sysinfo_t{};
    return guarded("host facts", -1, [&] {
        // A kernel or up-time failure fails the whole call. The name, domain and distribution
        // lookups instead leave their fields empty and still return 0.
        if (read_kernel_facts(info) != 0 || read_uptime(info) != 0) return -1;
        copy_text(info->si_node_name, sizeof info->si_node_name, short_name_of(host_name()));
        copy_text(info->si_domain_name, sizeof info->si_domain_name,
                  domain_of(fully_qualified_name()));
        copy_text(info->si_extra, sizeof info->si_extra, distribution_name());
        return 0;
    });
}

AC_API double sysinfo_cpu_busy_between(const char* before, const char* after)
{
    AC_ASSERT(before != nullptr && after != nullptr);
    return guarded("processor counters", -1.0, [&]() -> double {
        const std::optional<CpuTicks> first = parse_cpu_line(before);
        const std::optional<CpuTicks> second = parse_cpu_line(after);
        // fail_internal's -1 becomes -1.0, the same value as a memory shortage.
        if (!first || !second) return fail_internal();
        return busy_between(*first, *second);
    });
}

AC_API double sysinfo_cpu_busy(int64_t sample_ms)
{
    // A non-positive sample is refused with API_ERR_INVALID_INPUT before anything is read.
    if (sample_ms <= 0) {
        errno = API_ERR_INVALID_INPUT;
        return -1;
    }
    return guarded("processor counters", -1.0, [&]() -> double {
        const std::optional<CpuTicks> before = read_cpu_ticks();
        if (!before) return fail_internal();
        // The calling thread is blocked for the whole sample between the two readings.
        std::this_thread::sleep_for(std::chrono::milliseconds(sample_ms));
        const std::optional<CpuTicks> after = read_cpu_ticks();
        if (!after) return fail_internal();
        return busy_between(*before, *after);
    });
}

AC_API int sysinfo_interfaces(pool_t* pool, sysinfo_interface_t** list, size_t* count)
{
    AC_ASSERT(list != nullptr && count != nullptr);
    *list = nullptr;
    *count = 0;
    ifaddrs* addresses = nullptr;
    if (::getifaddrs(&addresses) != 0) {
        msgs_log(TVX_LOG_ERR, "Cannot list the network interfaces: %s\n", std::strerror(errno));
        return fail_internal();
    }
    // freeifaddrs runs on every return path after this point, including the return after a memory
    // shortage.
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owned(addresses, ::freeifaddrs);
    std::vector<Interface> found;
    if (guarded("interface list", -1, [&] {
            found = collect_interfaces(addresses);
            return 0;
        }) != 0)
        return -1;
    // When no interface has an IPv4 address, the function returns 0 with a null list and a zero
    // count, and nothing is taken from the pool.
    if (found.empty()) return 0;
    auto* out = static_cast<sysinfo_interface_t*>(
        PZALLOC(pool, found.size() * sizeof(sysinfo_interface_t)));
    if (!out) {
        msgs_log_no_memory("interface list");
        return fail_internal();
    }
    // Each text is copied and truncated to the size of its field in the entry.
    for (size_t i = 0; i < found.size(); ++i) {
        copy_text(out[i].sif_name, sizeof out[i].sif_name, found[i].name);
        copy_text(out[i].sif_mac, sizeof out[i].sif_mac, found[i].mac);
        copy_text(out[i].sif_address, sizeof out[i].sif_address, found[i].address);
        copy_text(out[i].sif_netmask, sizeof out[i].sif_netmask, found[i].netmask);
    }
    *list = out;
    *count = found.size();
    return 0;
}
