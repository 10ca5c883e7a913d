// Finding the owner of a loopback listener: the kernel's socket
// diagnostics (only listening sockets are asked for, so a host with many
// connections answers quickly), else its text tables.
#include "platform/port_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// The kernel's number for the TCP listening state; the diagnostics request turns it into the state
// mask 1 << 10.
constexpr unsigned kTcpListen = 10;

// The same state as the text tables print it, in hex: 10 is "0A".
constexpr const char* kListen = "0A";

// How a local address relates to loopback: not at all, every address of the family, or the
// loopback address itself.
enum class Match { none, wildcard, exact };

// Local addresses as the tables write them (IPv4 in network order read as
// a little-endian word).
Match match_address(const char* address)
{
    if (std::strcmp(address, "0100007F") == 0) return Match::exact;
    if (std::strcmp(address, "0000000000000000FFFF00000100007F") == 0) return Match::exact;
    // All-zero addresses listen on every address of their family, so they count only as wildcard
    // matches.
    if (std::strcmp(address, "00000000") == 0) return Match::wildcard;
    if (std::strcmp(address, "00000000000000000000000000000000") == 0) return Match::wildcard;
    return Match::none;
}

// Scans one table; false when it cannot be read.
bool scan(const char* path, uint16_t port, long* exact, long* wildcard)
{
    FILE* table = std::fopen(path, "r");
    // An unreadable table returns false, so the caller can tell a missing table from one with no
    // listener.
    if (!table) return false;
    char line[512];
    bool header = true;
    while (std::fgets(line, sizeof line, table)) {
        // The first line of each table is the column header.
        if (header) {
            header = false;
            continue;
        }
        char local[64];
        char remote[64];
        char state[8];
        unsigned local_port = 0;
        long uid = -1;
        // Skips the slot number, reads the local address and hex port, the remote address and the
        // state, skips three columns and reads the uid; a line that yields fewer than five fields
        // is ignored.
        if (std::sscanf(line, " %*d: %63[0-9A-Fa-f]:%x %63s %7s %*s %*s %*s %ld", local,
                        &local_port, remote, state, &uid) != 5)
            continue;
        if (local_port != port || std::strcmp(state, kListen) != 0) continue;
        const Match m = match_address(local);
        // Only the first listener of each kind is kept, across both tables, because later matches
        // do not overwrite a value that is already set.
        if (m == Match::exact && *exact < 0) *exact = uid;
        if (m == Match::wildcard && *wildcard < 0) *wildcard = uid;
    }
    std::fclose(table);
    return true;
}

bool loopback_v4(const uint32_t* address)
{
    // htonl puts the constant in network byte order, which is how idiag_src holds the address; an
    // IPv4 address uses only the first word.
    return address[0] == htonl(INADDR_LOOPBACK);
}

bool mapped_loopback_v6(const uint32_t* address)
{
    return address[0] == 0 && address[1] == 0 && address[2] == htonl(0xffff) &&
           address[3] == htonl(INADDR_LOOPBACK);
}

bool any_address(const uint32_t* address, int family)
{
    // idiag_src holds an IPv4 address in its first word and an IPv6 address in all four words.
    const int words = family == AF_INET ? 1 : 4;
    for (int i = 0; i < words; ++i)
        if (address[i] != 0) return false;
    return true;
}

// Asks for the listening TCP sockets of one family; false when the
// diagnostics cannot be used.
bool ask_diag(int family, uint16_t port, long* exact, long* wildcard)
{
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return false;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // NLM_F_DUMP asks for every matching socket, which the kernel sends back over several replies.
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.request.sdiag_family = static_cast<uint8_t>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    // Only sockets in the listening state are reported, which keeps the dump small.
    message.request.idiag_states = 1u << kTcpListen;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    bool ok = ::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                       sizeof kernel) == static_cast<ssize_t>(sizeof message);
    alignas(nlmsghdr) char buffer[16384];
    // A failed or short send leaves ok false, so the receive loop never runs.
    bool done = !ok;
    while (!done) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // An error or an end of data before NLMSG_DONE counts as failure, and the caller then
        // falls back to the tables.
        if (n <= 0) {
            ok = false;
            break;
        }
        // NLMSG_OK and NLMSG_NEXT walk the messages of one batch, counting left down as they go.
        int left = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE) {
                done = true;
                break;
            }
            // Any error message makes this family's answer unusable.
            if (h->nlmsg_type == NLMSG_ERROR) {
                ok = false;
                done = true;
                break;
            }
            // A message too short to hold an inet_diag_msg is skipped.
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
            const auto* entry = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            // idiag_sport is in network order.
            if (ntohs(entry->id.idiag_sport) != port) continue;
            const uint32_t* source = entry->id.idiag_src;
            const bool is_exact =
                family == AF_INET ? loopback_v4(source) : mapped_loopback_v6(source);
            if (is_exact && *exact < 0) *exact = entry->idiag_uid;
            if (any_address(source, family) && *wildcard < 0) *wildcard = entry->idiag_uid;
        }
    }
    ::close(fd);
    return ok;
}

}  // namespace

long tcp_loopback_listener_uid(uint16_t port)
{
    long exact = -1;
    long wildcard = -1;
    // The diagnostics are used only when both families answered, and an answer of -1 (nobody
    // listens) is then trusted without reading the tables; an exact listener in either family wins
    // over a wildcard in the other.
    if (ask_diag(AF_INET, port, &exact, &wildcard) && ask_diag(AF_INET6, port, &exact, &wildcard))
        return exact >= 0 ? exact : wildcard;
    // Partial results from a failed diagnostics pass are dropped before the tables are scanned.
    exact = wildcard = -1;
    const bool v4 = scan("/proc/net/tcp", port, &exact, &wildcard);
    const bool v6 = scan("/proc/net/tcp6", port, &exact, &wildcard);
    // -2 only when neither table could be read; one readable table is enough.
    if (!v4 && !v6) return -2;
    return exact >= 0 ? exact : wildcard;
}
