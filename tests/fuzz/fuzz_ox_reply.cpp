// Fuzzes what a server answers the API client: arbitrary bytes arrive on
// the connection and are read as a status line, a header block and an XML
// reply (by its Content-Length or to the end of the stream), then taken
// apart into results.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "api/ox_client.h"
#include "http/http.h"
#include "runtime/syslog.h"
#include "xml/ox.h"

namespace {

// Socket buffers hold this much without a reader on the other end.
constexpr size_t kMaxInput = 65536;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char dir[] = "/tmp/fuzz_ox_reply.XXXXXX";
    if (mkdtemp(dir)) syslog_force_directory(dir);
    syslog_echo_to_console(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kMaxInput) size = kMaxInput;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    int buffer = static_cast<int>(2 * kMaxInput);
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    if (write(fds[1], data, size) == static_cast<ssize_t>(size)) {
        close(fds[1]);
        fds[1] = -1;
        http_socket_make_nonblocking(fds[0]);
        http_socket_t* conn = http_socket_new(fds[0], nullptr);
        if (conn) {
            http_socket_set_timeout(conn, 1000);
            ox_elem_free(ox_read_reply(conn));
            http_socket_delete(conn);
        }
    }
    close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
    return 0;
}
