/*
 * Builds the CIFS share list for a set of host names, each of which must name this machine by node
 * name, FQDN, "localhost" or one of its interface addresses. Any other host fails the whole call
 * as a share enumeration failure. The shares of this machine come from running testparm once per
 * call and parsing its output into share name and path pairs. Each host then gets a table holding
 * its name and a list of share tables, which is appended to the output list; failures fill the
 * SourceError and log.
 */
#include "cifs.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>

#include "base/unique_fd.h"
#include "iscsi_sysfs.h"
#include "platform/sysinfo.h"
#include "runtime/msgs.h"
#include "xml/api_util.h"

extern char** environ;

namespace fabric {

namespace {

// The output limit is checked before each read of up to 8192 bytes, so collected output can pass
// the limit by one buffer before the loop stops, kills the child and returns none.
constexpr int kTestparmTimeoutMs = 10000;
constexpr size_t kTestparmOutputLimit = 4 * 1024 * 1024;
// The first path that is executable by this process is used.
constexpr const char* kTestparmPaths[] = {"/usr/bin/testparm", "/usr/sbin/testparm"};

// Strips only spaces, tabs and carriage returns from both ends; an all-blank line becomes empty.
std::string trim(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(" \t\r") - first + 1));
}

// Case-insensitive; an empty first text never matches, so an empty name cannot match an empty node
// name or an address that printed as nothing.
bool same_text(const std::string& a, const std::string& b)
{
    return !a.empty() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

// The name counts as an address only if iscsi_print_address yields a printed form, which is then
// compared case-insensitively with the text of each IPv4 and IPv6 interface address; interfaces
// without an address are skipped.
bool is_own_address(const std::string& name)
{
    const auto printed = iscsi_print_address(name);
    if (!printed) return false;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    // Frees the interface list on every return path, including the early match.
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, ::freeifaddrs);
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr) continue;
        char text[INET6_ADDRSTRLEN] = "";
        if (a->ifa_addr->sa_family == AF_INET)
            ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text,
                        sizeof text);
        else if (a->ifa_addr->sa_family == AF_INET6)
            ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr,
                        text, sizeof text);
        if (same_text(*printed, text)) return true;
    }
    return false;
}

std::optional<std::string> testparm_program()
{
    for (const char* path : kTestparmPaths)
        if (::access(path, X_OK) == 0) return std::string(path);
    return std::nullopt;
}

// Runs testparm (never through a shell) and collects its output, bounded
// in time and size; none when it could not run, was stopped or failed.
std::optional<std::string> run_testparm(const std::string& program)
{
    int pipe_fds[2];
    // With close-on-exec, the child keeps only the copy placed on its standard output, so end of
    // file arrives once it exits.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
    UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The optional TARVEX_SMB_CONF value, when set and non-empty, is passed as the config file
    // argument; args must outlive argv, which points into those strings.
    std::vector<std::string> args = {program, "-s"};
    if (const char* conf = std::getenv("TARVEX_SMB_CONF"); conf && *conf) args.emplace_back(conf);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must be closed here, or read would never see end of file and every
    // run would wait out the deadline.
    write_end.reset();
    if (rc != 0) return std::nullopt;

    std::string output;
    bool complete = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTestparmTimeoutMs);
    char buffer[8192];
    // Each pass polls with the time left; once the deadline passes, poll is skipped and n is 0.
    // Only a read returning 0 marks the output complete; timeouts, poll or read errors, and the
    // size limit all leave it incomplete.
    while (output.size() <= kTestparmOutputLimit) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now()).count();
        pollfd p{read_end.get(), POLLIN, 0};
        const int n = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const ssize_t got = ::read(read_end.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            complete = got == 0;
            break;
        }
        output.append(buffer, static_cast<size_t>(got));
    }
    // An unfinished child is killed, and in every case it is reaped, retrying waitpid when
    // interrupted.
    if (!complete) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!complete || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return output;
}

// Builds one host table with "host name" and a "host shares" list of tables holding "share name"
// and "share path"; on any failure it returns false before appending to list.
bool add_host(array_t* list, const std::string& host, const std::vector<CifsShare>& shares)
{
    StabPtr table = table_new();
    ArrayPtr share_tables = table_list_new();
    if (!table || !share_tables || stab_add(table.get(), "host name", host.c_str()) != 0) return false;
    for (const CifsShare& share : shares) {
        StabPtr s = table_new();
        if (!s || stab_add(s.get(), "share name", share.first.c_str()) != 0 ||
            stab_add(s.get(), "share path", share.second.c_str()) != 0 ||
            !table_list_append(share_tables.get(), std::move(s)))
            return false;
    }
    return table_attach_list(table.get(), "host shares", std::move(share_tables)) &&
           table_list_append(list, std::move(table));
}

void enum_failed(const std::string& host, SourceError* error)
{
    error->text = "NetShareEnum() failed for " + host;
    error->number = API_ERR_INTERNAL;
    msgs_log(3, "%s\n", error->text.c_str());
}

}  // namespace

bool cifs_is_local_host(const std::string& name)
{
    char buffer[256];
    sysinfo_node_name(buffer, sizeof buffer);
    if (same_text(name, buffer)) return true;
    sysinfo_fqdn(buffer, sizeof buffer);
    if (same_text(name, buffer) || same_text(name, "localhost")) return true;
    return is_own_address(name);
}

// Returns sections other than [global] that set a non-empty path, in order. Keys are
// case-insensitive and a later path line replaces an earlier one. For example "[data]\n path =
// /srv" gives {"data", "/srv"}, while "[tmp]" with no path is dropped.
std::vector<CifsShare> cifs_parse_testparm(std::string_view output)
{
    std::vector<CifsShare> shares;
    CifsShare current;      // the section being read
    bool in_share = false;  // whether that section is a share
    auto finish = [&] {
        if (in_share && !current.second.empty()) shares.push_back(std::move(current));
        current = {};
        in_share = false;
    };
    size_t start = 0;
    while (start < output.size()) {
        auto end = output.find('\n', start);
        if (end == std::string_view::npos) end = output.size();
        const std::string line = trim(output.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line.front() == '[') {
            finish();
            // The previous section is closed first, so a malformed header such as "[ab" or "[]"
            // still ends it without opening a new one.
            if (line.back() != ']' || line.size() < 3) continue;
            const std::string name = trim(std::string_view(line).substr(1, line.size() - 2));
            if (!name.empty() && strcasecmp(name.c_str(), "global") != 0) {
                current = CifsShare{name, ""};
                in_share = true;
            }
            continue;
        }
        const auto equals = line.find('=');
        if (!in_share || equals == std::string::npos) continue;
        if (strcasecmp(trim(std::string_view(line).substr(0, equals)).c_str(), "path") == 0)
            current.second = trim(std::string_view(line).substr(equals + 1));
    }
    finish();
    return shares;
}

ArrayPtr cifs_share_list(const std::vector<std::string>& hosts, SourceError* error)
{
    ArrayPtr list = table_list_new();
    if (!list) {
        msgs_log_no_memory("vdisk cifs share list");
        error->number = API_ERR_INTERNAL;
        return nullptr;
    }
    // testparm runs once per call, for the first host that is this one.
    std::optional<std::vector<CifsShare>> local;
    // An empty host list yields an empty list. A host that is not this machine aborts the call
    // even after earlier hosts were added.
    for (const std::string& host : hosts) {
        if (!cifs_is_local_host(host)) {
            enum_failed(host, error);
            return nullptr;
        }
        if (!local) {
            const auto program = testparm_program();
            if (!program) {
                // Every local host in this call then gets an empty share list, while a testparm
                // that fails or times out is reported as an enumeration failure.
                local.emplace();  // Samba is not installed: no shares
            } else if (const auto output = run_testparm(*program)) {
                local = cifs_parse_testparm(*output);
            } else {
                enum_failed(host, error);
                return nullptr;
            }
        }
        if (!add_host(list.get(), host, *local)) {
            msgs_log_no_memory("host stab");
            error->number = API_ERR_INTERNAL;
            return nullptr;
        }
    }
    return list;
}

}  // namespace fabric
