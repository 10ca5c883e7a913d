// The framed "ZSM" wire form: a header block and the XML request over a
// socket kept between calls, and a reply of three header lines followed by
// the XML reply of the announced length.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "api/ox_client.h"
#include "api/ox_client_private.h"
#include "http/http_client.h"
#include "http/httpd.h"

namespace {

// Longest header block and reply line, terminator excluded.
constexpr size_t kZsmLineMax = 128;
constexpr const char* kZsmVersion = "CordalI-D/1.0";

enum class LineResult { ok, dropped, unreadable };

// One reply line of at most kZsmLineMax bytes.  dropped: the stream ended
// before any byte of it.
LineResult read_zsm_line(http_socket_t* connection, std::string* line)
{
    line->clear();
    for (;;) {
        char c;
        const int got = http_socket_recv(connection, &c, 1);
        if (got == 0) return line->empty() ? LineResult::dropped : LineResult::unreadable;
        if (got < 0) return LineResult::unreadable;
        if (c == '\n') {
            if (!line->empty() && line->back() == '\r') line->pop_back();
            return LineResult::ok;
        }
        if (line->size() >= kZsmLineMax) return LineResult::unreadable;
        line->push_back(c);
    }
}

// A decimal number that fills the rest of text; false otherwise.
bool decimal_rest(const char* text, long* value)
{
    if (*text < '0' || *text > '9') return false;
    long n = 0;
    for (; *text; ++text) {
        if (*text < '0' || *text > '9' || n > 100000000L) return false;
        n = n * 10 + (*text - '0');
    }
    *value = n;
    return true;
}

bool open_socket(ox_server_s* server)
{
    if (server->zsm) return true;
    const int rc = http_client_open(server->host.c_str(), static_cast<unsigned>(server->port),
                                    server->transport == OX_TRANSPORT_ZSM_TLS, 0, server->timeout,
                                    nullptr, &server->zsm);
    if (rc == -ENOMEM) {
        std::fprintf(stderr, "ox_zsm_socket_open(): shttpc_new() returns failure\n");
        return false;
    }
    if (rc != 0) {
        std::fprintf(stderr, "ox_zsm_socket_open(): shttpc_connect() returns %d\n", rc);
        return false;
    }
    return true;
}

// The outcome of one exchange: 200 with *reply set, or a status.
int exchange(ox_server_s* server, const std::string& text, ox_elem** reply)
{
    char head[kZsmLineMax + 2];
    const int n = std::snprintf(head, sizeof head,
                                "%s\r\nUser: %s\r\nPassword: %s\r\nContent-length: %zd\r\n\r\n",
                                kZsmVersion, server->user.c_str(), server->password.c_str(),
                                static_cast<ssize_t>(text.size()));
    // A header that does not fit is refused whole, never cut.
    if (n < 0 || static_cast<size_t>(n) > kZsmLineMax) return 562;
    if (!open_socket(server)) return 554;
    http_socket_t* c = server->zsm;
    if (http_socket_send(c, head, n) != n) return -562;
    const int length = static_cast<int>(text.size());
    if (http_socket_send(c, text.data(), length) != length) return -563;

    std::string line;
    LineResult got = read_zsm_line(c, &line);
    if (got != LineResult::ok) return got == LineResult::dropped ? -565 : -559;
    long status = 0;
    const std::string prefix = std::string(kZsmVersion) + " ";
    if (line.compare(0, prefix.size(), prefix) != 0 ||
        !decimal_rest(line.c_str() + prefix.size(), &status))
        return -557;
    if (status != 200) return static_cast<int>(status);
    got = read_zsm_line(c, &line);
    if (got != LineResult::ok) return got == LineResult::dropped ? -565 : -560;
    long announced = 0;
    static constexpr char kLength[] = "Content-length: ";
    if (line.compare(0, sizeof kLength - 1, kLength) != 0 ||
        !decimal_rest(line.c_str() + sizeof kLength - 1, &announced) ||
        static_cast<unsigned long>(announced) > HTTPD_MAX_BODY)
        return -556;
    got = read_zsm_line(c, &line);
    if (got != LineResult::ok) return got == LineResult::dropped ? -565 : -561;
    if (!line.empty()) return -561;
    *reply = ox_parse_reply(c, announced);
    return 200;
}

}  // namespace

void ox_zsm_close(ox_server_s* server)
{
    if (!server->zsm) return;
    http_close(server->zsm);
    server->zsm = nullptr;
}

ox_elem* ox_zsm_invoke(ox_server_s* server, ox_elem* api)
{
    const char* name = ox_transport_name(server->transport);
    std::string text;
    if (!ox_request_text(server, api, ox_dtd(server->server_type), &text))
        return ox_failed_status(name, 558, false);
    if (server->debug_style == 1) std::printf("INPUT:\n%s", text.c_str());
    ox_elem* reply = nullptr;
    int outcome = exchange(server, text, &reply);
    // Negative outcomes failed on the socket: it is dropped.
    if (outcome < 0) {
        ox_zsm_close(server);
        outcome = -outcome;
    }
    // A reply that did not parse or arrive whole leaves the stream out of
    // step.
    if (outcome == 200 && reply && !ox_results_status(reply) &&
        (ox_results_errno(reply) == 13001 || ox_results_errno(reply) == 60))
        ox_zsm_close(server);
    if (!server->keep_open) ox_zsm_close(server);
    if (outcome == 200) return reply;
    return ox_failed_status(name, outcome, false);
}
