// Finding the owner of a loopback listener in the kernel's TCP tables.
#include "platform/port_owner.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kListen = "0A";

enum class Match { none, wildcard, exact };

// Local addresses as the tables write them (IPv4 in network order read as
// a little-endian word).
Match match_address(const char* address)
{
    if (std::strcmp(address, "0100007F") == 0) return Match::exact;
    if (std::strcmp(address, "0000000000000000FFFF00000100007F") == 0) return Match::exact;
    if (std::strcmp(address, "00000000") == 0) return Match::wildcard;
    if (std::strcmp(address, "00000000000000000000000000000000") == 0) return Match::wildcard;
    return Match::none;
}

// Scans one table; false when it cannot be read.
bool scan(const char* path, uint16_t port, long* exact, long* wildcard)
{
    FILE* table = std::fopen(path, "r");
    if (!table) return false;
    char line[512];
    bool header = true;
    while (std::fgets(line, sizeof line, table)) {
        if (header) {
            header = false;
            continue;
        }
        char local[64];
        char remote[64];
        char state[8];
        unsigned local_port = 0;
        long uid = -1;
        if (std::sscanf(line, " %*d: %63[0-9A-Fa-f]:%x %63s %7s %*s %*s %*s %ld", local,
                        &local_port, remote, state, &uid) != 5)
            continue;
        if (local_port != port || std::strcmp(state, kListen) != 0) continue;
        const Match m = match_address(local);
        if (m == Match::exact && *exact < 0) *exact = uid;
        if (m == Match::wildcard && *wildcard < 0) *wildcard = uid;
    }
    std::fclose(table);
    return true;
}

}  // namespace

long tcp_loopback_listener_uid(uint16_t port)
{
    long exact = -1;
    long wildcard = -1;
    const bool v4 = scan("/proc/net/tcp", port, &exact, &wildcard);
    const bool v6 = scan("/proc/net/tcp6", port, &exact, &wildcard);
    if (!v4 && !v6) return -2;
    return exact >= 0 ? exact : wildcard;
}
