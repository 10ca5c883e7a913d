/*
 * Raises the process's open-descriptor soft limit to its hard limit and derives from the current
 * soft limit how many connections may be open at once. The cap reads the limit afresh on every
 * call, so it reflects a raise only when fdlimit_raise ran first.
 */
#include "platform/fdlimit.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>

#include "runtime/msgs.h"
#include "runtime/syslog.h"

namespace {

constexpr unsigned long kMinReserve = 64;
constexpr unsigned long kMinConnections = 16;

unsigned long soft_limit()
{
    rlimit limit{};
    // A failed query or an unlimited soft limit is treated as 1024.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1024;
    return static_cast<unsigned long>(limit.rlim_cur);
}

}  // namespace

unsigned long fdlimit_raise(void)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        const rlim_t was = limit.rlim_cur;
        limit.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            msgs_log(TVX_LOG_WARNING, "Unable to raise the descriptor limit from %lu (errno=%d)\n",
                     static_cast<unsigned long>(was), errno);
    }
    return soft_limit();
}

unsigned long fdlimit_connection_cap(void)
{
    const unsigned long limit = soft_limit();
    const unsigned long reserve = std::max(kMinReserve, limit / 8);
    // Examples: a limit of 1024 keeps max(64, 128) = 128 in reserve, giving 896; a limit of 100
    // gives 36; a limit of 70 is not above 64 + 16, so the cap is 16.
    return limit > reserve + kMinConnections ? limit - reserve : kMinConnections;
}
