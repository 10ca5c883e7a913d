// Fuzzes what a server answers the API client: arbitrary bytes arrive on
// the connection and are read as a status line, a header block and an XML
// reply (by its Content-Length or to the end of the stream), then taken
// apart into results.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "api/ox_client.h"
#include "fuzz_peer.h"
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
    const int fd = fuzz_peer_socket(data, size, kMaxInput);
    if (fd < 0) return 0;
    if (http_socket_t* conn = http_socket_new(fd, nullptr)) {
        http_socket_set_timeout(conn, 1000);
        ox_elem_free(ox_read_reply(conn));
        http_socket_delete(conn);
    }
    close(fd);
    return 0;
}
