// Host facts: names, operating system, machine, up-time, processor load and
// network interfaces, as the agent reports them to its callers.
//
// Sources: uname(2) for the kernel release and the machine; /proc/uptime for
// the host's up-time; /proc/stat, read twice, for the processor load;
// PRETTY_NAME of /etc/os-release (or /usr/lib/os-release) for the
// distribution's own name; the resolver (getaddrinfo with AI_CANONNAME) for
// the fully qualified name; getifaddrs for the interfaces.
//
// Two environment variables move the file reads, so the parsing can be
// exercised on prepared files:
//   TARVEX_PROC_ROOT   a directory standing in for /proc: "uptime", "stat"
//                      and, when present, "sys/kernel/osrelease" (then used
//                      in place of uname's kernel release)
//   TARVEX_OS_RELEASE  a file standing in for /etc/os-release
//
// Failures return -1 (or a negative fraction) with errno set to the API
// error number 13114 (internal error) and are logged.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agentcore.h"

struct pool_s;
typedef struct pool_s pool_t;

#define SYSINFO_PROC_ROOT_ENV "TARVEX_PROC_ROOT"
#define SYSINFO_OS_RELEASE_ENV "TARVEX_OS_RELEASE"

// Room for each text fact, terminator included; longer texts are cut.
#define SYSINFO_TEXT_SIZE 256

typedef struct sysinfo_s {
    char si_node_name[SYSINFO_TEXT_SIZE];     // short host name
    char si_domain_name[SYSINFO_TEXT_SIZE];   // rest of the fully qualified name, or ""
    char si_os_type[SYSINFO_TEXT_SIZE];       // "Linux"
    char si_os_release[SYSINFO_TEXT_SIZE];    // kernel "major.minor"
    char si_os_build[SYSINFO_TEXT_SIZE];      // the rest of the kernel release
    char si_machine[SYSINFO_TEXT_SIZE];       // uname's machine
    char si_architecture[SYSINFO_TEXT_SIZE];  // uname's machine
    char si_extra[SYSINFO_TEXT_SIZE];         // the distribution's PRETTY_NAME, or ""
    int64_t si_uptime;                        // microseconds since the host started
} sysinfo_t;

// One network interface that has an IPv4 address.
typedef struct sysinfo_interface_s {
    char sif_name[64];
    char sif_mac[64];      // "00:1A:2B:3C:4D:5E", or "" when the interface has none
    char sif_address[16];  // first IPv4 address, dotted
    char sif_netmask[16];  // its net mask, dotted
} sysinfo_interface_t;

// Fills every field.  0, or -1 with errno 13114 when the kernel facts or the
// up-time cannot be read.  A missing os-release file leaves si_extra empty.
AC_API int sysinfo_get(sysinfo_t* info);

// The host's fully qualified name, lowercase, into buffer (cut to fit).
// The resolver's canonical name of our own host name counts only when its
// first label is our short name; otherwise, and when the resolver has none,
// the host name itself.  "" when even that is unknown.
AC_API void sysinfo_fqdn(char* buffer, size_t size);

// The short host name: the system's host name up to its first dot; "" when
// unknown.
AC_API void sysinfo_node_name(char* buffer, size_t size);

// Busy fraction of all processors (0 to 1) over the next sample_ms
// milliseconds (the call waits that long).  -1 with errno 13114 when the
// counters cannot be read, -1 with errno 13115 when sample_ms is not
// positive.
AC_API double sysinfo_cpu_busy(int64_t sample_ms);

// Busy fraction between two readings of the processor counters (texts in
// the form of /proc/stat, whose "cpu" line sums all processors): 1 - idle
// ticks / all ticks, iowait counted as idle.  0 when no tick passed; -1
// with errno 13114 when either text has no usable "cpu" line.
AC_API double sysinfo_cpu_busy_between(const char* before, const char* after);

// The interfaces with an IPv4 address, in the system's interface order, as
// a new array from pool (release with pool_free(pool, *list); null when
// there are none).  0, or -1 with errno 13114 when the interfaces cannot be
// listed or memory ran out (logged).
AC_API int sysinfo_interfaces(pool_t* pool, sysinfo_interface_t** list, size_t* count);
