// The fuzz input as what a peer sent over a connection: the read end of a
// socket pair holding the bytes, non-blocking, with the write end closed so
// a read past them sees the end of the stream.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "http/http.h"

// Returns the read end (the caller closes it), or -1.  At most max_size
// bytes are taken; the send buffer is sized so that they fit without a reader.
inline int fuzz_peer_socket(const uint8_t* data, size_t size, size_t max_size)
{
    if (size > max_size) size = max_size;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return -1;
    int buffer = static_cast<int>(2 * max_size);
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    const bool written = write(fds[1], data, size) == static_cast<ssize_t>(size);
    close(fds[1]);
    if (!written) {
        close(fds[0]);
        return -1;
    }
    http_socket_make_nonblocking(fds[0]);
    return fds[0];
}
