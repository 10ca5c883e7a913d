// Fuzzes what a client sends first: arbitrary bytes arrive on a socket and
// are read as a request line, its URI split, a header block, a body by its
// Content-Length and then a second, pipelined request line, all through the
// connection record's receive buffer.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/pool.h"
#include "base/stab.h"
#include "fuzz_peer.h"
#include "http/http.h"
#include "runtime/syslog.h"

namespace {

// Socket buffers hold this much without a reader on the other end.
constexpr size_t kMaxInput = 65536;

void read_one_request(http_socket_t* conn)
{
    int method, version;
    char* uri = nullptr;
    if (!http_read_request_line(conn, &method, &uri, &version)) return;
    http_uri_t parts{};
    http_qapid_parse_uri(uri, &parts);
    http_uri_free(&parts);
    pool_default_free(uri);
    stab_t* header = http_read_header(conn);
    if (!header) return;
    const unsigned length = stab_getu_def(header, "Content-Length", 0);
    char* password = nullptr;
    pool_default_free(http_auth_to_username_password(stab_get(header, "Authorization"), &password));
    stab_delete(header);
    if (length > 0 && length <= kMaxInput) {
        void* body = PALLOC(nullptr, length);
        if (body) http_socket_read_exact(conn, body, length);
        pool_default_free(body);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char dir[] = "/tmp/fuzz_http_request.XXXXXX";
    if (mkdtemp(dir)) syslog_force_directory(dir);
    syslog_echo_to_console(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const int fd = fuzz_peer_socket(data, size, kMaxInput);
    if (fd < 0) return 0;
    http_socket_t conn;
    http_socket_init(&conn, fd, nullptr);
    http_socket_set_timeout(&conn, 1000);
    read_one_request(&conn);
    read_one_request(&conn);
    http_socket_cleanup(&conn);
    close(fd);
    return 0;
}
