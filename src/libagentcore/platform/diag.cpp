// The diagnostic report (diag.h).  Each section is one function; every
// failed system call is logged as "Error: <call>() <errno>" and ends the
// report.
#include "platform/diag.h"

#include <dirent.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/pool.h"
#include "platform/logon.h"
#include "platform/sysinfo.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"

// The process's own environment, walked directly by Report::environment in the order the entries
// are stored.
extern char** environ;

namespace {

// Parts of variable names that mark a secret value.
constexpr const char* kSecretNameParts[] = {"PASS", "SECRET", "TOKEN", "KEY",
                                            "CREDENTIAL", "AUTH", "COOKIE"};

// capabilities(7) names by number.
constexpr const char* kCapabilityNames[] = {
    "CAP_CHOWN",          "CAP_DAC_OVERRIDE",   "CAP_DAC_READ_SEARCH", "CAP_FOWNER",
    "CAP_FSETID",         "CAP_KILL",           "CAP_SETGID",          "CAP_SETUID",
    "CAP_SETPCAP",        "CAP_LINUX_IMMUTABLE", "CAP_NET_BIND_SERVICE", "CAP_NET_BROADCAST",
    "CAP_NET_ADMIN",      "CAP_NET_RAW",        "CAP_IPC_LOCK",        "CAP_IPC_OWNER",
    "CAP_SYS_MODULE",     "CAP_SYS_RAWIO",      "CAP_SYS_CHROOT",      "CAP_SYS_PTRACE",
    "CAP_SYS_PACCT",      "CAP_SYS_ADMIN",      "CAP_SYS_BOOT",        "CAP_SYS_NICE",
    "CAP_SYS_RESOURCE",   "CAP_SYS_TIME",       "CAP_SYS_TTY_CONFIG",  "CAP_MKNOD",
    "CAP_LEASE",          "CAP_AUDIT_WRITE",    "CAP_AUDIT_CONTROL",   "CAP_SETFCAP",
    "CAP_MAC_OVERRIDE",   "CAP_MAC_ADMIN",      "CAP_SYSLOG",          "CAP_WAKE_ALARM",
    "CAP_BLOCK_SUSPEND",  "CAP_AUDIT_READ",     "CAP_PERFMON",         "CAP_BPF",
    "CAP_CHECKPOINT_RESTORE",
};
// capget version 3 fills two 32-bit words per set, so bits 0 to 63 are examined whatever the
// length of the name table.
constexpr unsigned kCapabilityCount = 64;  // two 32-bit words of capget

// Logs the failed call with the current errno and returns false, so a section can end with "return
// fail(...)" and the false result then stops diag_print.
bool fail(const char* call)
{
    msgs_log(TVX_LOG_DEBUG, "Error: %s() %u\n", call, static_cast<unsigned>(errno));
    return false;
}

// ---- Masking --------------------------------------------------------------------

bool secret_name(std::string_view name)
{
    // Upper-cases ASCII only and matches each part as a substring, so "db_password" matches PASS
    // and "XAUTHORITY" matches AUTH.
    std::string upper(name);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    for (const char* part : kSecretNameParts)
        if (upper.find(part) != std::string::npos) return true;
    return false;
}

// Masks the password of every "scheme://user:password@" in text.
std::string mask_url_passwords(std::string text)
{
    const size_t mask = std::strlen(DIAG_SECRET_MASK);
    size_t at = 0;
    while ((at = text.find("://", at)) != std::string::npos) {
        const size_t start = at + 3;
        size_t end = text.find_first_of("/?# \t", start);
        if (end == std::string::npos) end = text.size();
        // The search can reach an "@" before start, which the sign >= start test rejects; the
        // colon is searched from start, so it can never lie before the authority.
        const size_t sign = end > start ? text.rfind('@', end - 1) : std::string::npos;
        const size_t colon = text.find(':', start);
        if (sign != std::string::npos && sign >= start && colon < sign) {
            text.replace(colon + 1, sign - colon - 1, DIAG_SECRET_MASK);
            // Skips over the inserted mask and the "@" so the mask is never scanned again; an
            // empty password ("u:@h") has the mask inserted the same way.
            at = colon + 1 + mask + 1;
            continue;
        }
        // Nothing to mask in this authority; the next "://" is searched from just past this one.
        at = start;
    }
    return text;
}

// Without "=" the whole entry is treated as a value and only URL passwords are masked; with one, a
// secret name masks the value whole, e.g. "API_TOKEN=abc" becomes "API_TOKEN=********".
std::string masked_entry(std::string_view entry)
{
    const size_t equals = entry.find('=');
    if (equals == std::string_view::npos) return mask_url_passwords(std::string(entry));
    const std::string_view name = entry.substr(0, equals);
    if (secret_name(name)) return std::string(name) + "=" + DIAG_SECRET_MASK;
    return std::string(name) + "=" + mask_url_passwords(std::string(entry.substr(equals + 1)));
}

// ---- Accounts ---------------------------------------------------------------------

std::string host_domain()
{
    // The buffer starts empty, so if logon_host_short_name writes nothing the result is an empty
    // prefix.
    char host[256] = "";
    logon_host_short_name(host, sizeof host);
    return host;
}

// "HOST\name" of a user, or its SID text when no account has the id.
std::string user_name(uid_t uid)
{
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    const int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (rc != 0) msgs_log(TVX_LOG_ERR, "Failed to getpwuid_r() %u\n", static_cast<unsigned>(rc));
    // A non-zero rc is only logged; with no entry found, uid 1000 is shown as "S-1-22-1-1000".
    if (!found) return "S-1-22-1-" + std::to_string(uid);
    return host_domain() + "\\" + found->pw_name;
}

std::string group_name(gid_t gid)
{
    group entry{};
    group* found = nullptr;
    std::vector<char> buffer(65536);
    const int rc = ::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found);
    if (rc != 0) msgs_log(TVX_LOG_ERR, "Failed to getgrgid_r() %u\n", static_cast<unsigned>(rc));
    // Groups without an entry use the prefix "S-1-22-2-", e.g. gid 27 gives "S-1-22-2-27".
    if (!found) return "S-1-22-2-" + std::to_string(gid);
    return host_domain() + "\\" + found->gr_name;
}

// ---- Sections ------------------------------------------------------------------------

class Report {
public:
    // Holds only the output callback and its context; each section prints its heading first, then
    // returns false on a failed system call so that diag_print stops.
    Report(diag_output_fn output, void* context) : output_(output), context_(context) {}

    bool environment();
    bool processes();
    bool process();
    bool file_system();

private:
    void print_process(const std::string& root, unsigned pid);
    bool print_groups();
    bool print_privileges();
    bool print_entry(const std::string& name);

    diag_output_fn output_;
    void* context_;
};

bool Report::environment()
{
    output_(context_, "%s", "Diagnostics\n");
    output_(context_, "%s", "\nEnvironment:\n");
    for (char** entry = environ; entry && *entry; ++entry)
        output_(context_, "\t%s\n", masked_entry(*entry).c_str());
    return true;
}

// An empty value of the variable counts as unset.
std::string proc_root()
{
    const char* root = std::getenv(SYSINFO_PROC_ROOT_ENV);
    return root && *root ? root : "/proc";
}

// The process ids of the process tree, ascending.
bool process_ids(const std::string& root, std::vector<unsigned>& ids)
{
    DIR* dir = ::opendir(root.c_str());
    if (!dir) return fail("opendir");
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const unsigned long id = std::strtoul(entry->d_name, &end, 10);
        // Only names that start with a digit, parse fully as decimal and are non-zero are kept, so
        // "self", "1a" and "0" are skipped; checking the first character also rules out a sign or
        // leading space that strtoul would accept.
        if (*entry->d_name < '0' || *entry->d_name > '9' || *end != '\0' || id == 0 ||
            id > UINT32_MAX)
            continue;
        ids.push_back(static_cast<unsigned>(id));
    }
    ::closedir(dir);
    // readdir gives no order, so the ids are sorted to make the report ascending.
    std::sort(ids.begin(), ids.end());
    return true;
}

void Report::print_process(const std::string& root, unsigned pid)
{
    const std::string dir = root + "/" + std::to_string(pid);
    char target[4096];
    // One byte is kept back because readlink does not terminate its result; only the last path
    // part is printed, e.g. "/usr/bin/bash" as "bash".
    const ssize_t length = ::readlink((dir + "/exe").c_str(), target, sizeof target - 1);
    if (length >= 0) {
        target[length] = '\0';
        const char* slash = std::strrchr(target, '/');
        output_(context_, "\t%u: %s\n", pid, slash ? slash + 1 : target);
    } else if (errno == EACCES || errno == EPERM) {
        output_(context_, "\t%u: (access denied)\n", pid);
    } else {
        // A live process without a program (a kernel thread); one that
        // ended meanwhile is left out.
        struct stat info {};
        if (::stat(dir.c_str(), &info) == 0) output_(context_, "\t%u: System\n", pid);
    }
}

bool Report::processes()
{
    output_(context_, "%s", "\nProcesses:\n");
    const std::string root = proc_root();
    std::vector<unsigned> ids;
    if (!process_ids(root, ids)) return false;
    for (unsigned pid : ids) print_process(root, pid);
    return true;
}

bool Report::print_groups()
{
    const gid_t primary = ::getgid();
    // A size of 0 asks only for the count; the second call's result resizes the list because the
    // membership can change in between.
    const int count = ::getgroups(0, nullptr);
    if (count < 0) return fail("getgroups");
    std::vector<gid_t> groups(static_cast<size_t>(count));
    const int got = ::getgroups(count, groups.data());
    if (got < 0) return fail("getgroups");
    groups.resize(static_cast<size_t>(got));
    // The primary group comes first and once.
    groups.erase(std::remove(groups.begin(), groups.end(), primary), groups.end());
    // Example: primary 100 with {4, 100, 27} becomes {100, 4, 27}; only 100 gets " [owner]".
    groups.insert(groups.begin(), primary);
    output_(context_, "\tGroups (%u):\n", static_cast<unsigned>(groups.size()));
    for (gid_t gid : groups)
        output_(context_, "\t\t%s [enabled] [enabled by default] [mandatory]%s\n", group_name(gid).c_str(),
              gid == primary ? " [owner]" : "");
    return true;
}

bool Report::print_privileges()
{
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return fail("capget");
    // Bit n is bit n % 32 of word n / 32, e.g. bit 33 is bit 1 of the second word.
    auto has = [](const __u32 words[2], unsigned bit) { return (words[bit / 32] >> (bit % 32)) & 1u; };
    const __u32 permitted[2] = {data[0].permitted, data[1].permitted};
    const __u32 effective[2] = {data[0].effective, data[1].effective};
    unsigned count = 0;
    for (unsigned bit = 0; bit < kCapabilityCount; ++bit) count += has(permitted, bit);
    output_(context_, "\tPrivileges (%u):\n", count);
    // Only permitted capabilities are listed, with " [enabled]" when also effective; a bit beyond
    // the name table prints as its number, e.g. "cap_45".
    constexpr unsigned known = sizeof kCapabilityNames / sizeof kCapabilityNames[0];
    for (unsigned bit = 0; bit < kCapabilityCount; ++bit) {
        if (!has(permitted, bit)) continue;
        const char* marker = has(effective, bit) ? " [enabled]" : "";
        if (bit < known)
            output_(context_, "\t\t%s%s\n", kCapabilityNames[bit], marker);
        else
            output_(context_, "\t\tcap_%u%s\n", bit, marker);
    }
    return true;
}

bool Report::process()
{
    output_(context_, "%s", "\nProcess:\n");
    output_(context_, "\tPID: %u\n", static_cast<unsigned>(::getpid()));
    output_(context_, "\tOwner: %s\n", user_name(::geteuid()).c_str());
    output_(context_, "\tUser: %s\n", user_name(::getuid()).c_str());
    // The groups come before the privileges, and a failure in the first skips the second.
    return print_groups() && print_privileges();
}

// "-rwxrwxrwx" with "d" for a directory and every "w" cleared when the
// owner may not write.
std::string mode_text(const struct stat& info)
{
    std::string mode = "-rwxrwxrwx";
    if (S_ISDIR(info.st_mode)) mode[0] = 'd';
    // Only the directory bit and the owner's write bit are consulted, so mode 0555 gives
    // "-r-xr-xr-x" and 0755 gives "-rwxrwxrwx".
    if (!(info.st_mode & S_IWUSR)) mode[2] = mode[5] = mode[8] = '-';
    return mode;
}

bool Report::print_entry(const std::string& name)
{
    struct stat info {};
    if (::lstat(name.c_str(), &info) != 0) {
        // lstat describes a symbolic link itself, not its target; an entry that has vanished is
        // skipped, while any other error ends the report.
        if (errno == ENOENT) return true;  // removed while we listed
        return fail("lstat");
    }
    output_(context_, "\t\t%s %9" PRIu64 " %s\n", mode_text(info).c_str(), static_cast<uint64_t>(info.st_size),
          name.c_str());
    return true;
}

bool Report::file_system()
{
    output_(context_, "%s", "\nFile System:\n");
    std::vector<char> cwd(4096);
    // The buffer doubles from 4096 on ERANGE; at 1 MiB one more doubling to 2 MiB is tried before
    // the call is reported as failed.
    while (!::getcwd(cwd.data(), cwd.size())) {
        if (errno != ERANGE || cwd.size() > (1u << 20)) return fail("getcwd");
        cwd.resize(cwd.size() * 2);
    }
    output_(context_, "\tCwd: %s\n", cwd.data());
    output_(context_, "%s", "\tFile list:\n");
    DIR* dir = ::opendir(".");
    if (!dir) return fail("opendir");
    // All names, "." and ".." included, are read and the directory closed before any lstat, then
    // sorted bytewise.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
        if (!print_entry(name)) return false;
    return true;
}

}  // namespace

AC_API int diag_print(diag_output_fn output, void* context)
{
    AC_ASSERT(output != nullptr);
    Report report(output, context);
    // The sections run in this fixed order and && stops at the first that returns false, so a
    // failed section leaves the later ones unprinted.
    return report.environment() && report.processes() && report.process() && report.file_system()
               ? 1
               : 0;
}

AC_API char* diag_mask_environment_entry(const char* entry)
{
    // A null entry is masked as the empty string and so yields a new empty copy; null comes back
    // only when the copy cannot be allocated.
    const std::string masked = masked_entry(entry ? entry : "");
    char* copy = PSTRDUP(nullptr, masked.c_str());
    if (!copy) msgs_log_no_memory("environment entry");
    return copy;
}
