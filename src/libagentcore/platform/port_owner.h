// Who listens on a local TCP port: the owner of the listening socket that a
// connection to 127.0.0.1 at that port would reach, from the kernel's socket
// diagnostics (sock_diag), or its tables /proc/net/tcp and /proc/net/tcp6
// when those cannot be used.
#pragma once

#include <cstdint>

#include "agentcore.h"

// The owning uid, -1 when nobody listens there, -2 when the tables cannot
// be read.  A listener on 127.0.0.1 itself wins over one on every address.
AC_API long tcp_loopback_listener_uid(uint16_t port);
