// The HTTP server over loopback sockets: the checks and their statuses,
// handler lookup, keep-alive, chunked bodies both ways, starvation, TLS and
// deletion with connections in flight.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/pool.h"
#include "base/stab.h"
#include "http/http.h"
#include "http/httpd.h"
#include "http/https_util.h"
#include "support.h"

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so wall-clock changes during a test cannot skew the result. The duration
// is truncated to whole milliseconds and is only used for upper bounds on how long the server
// takes.
long elapsed_ms(Clock::time_point since)
{
    return long(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// A blocking loopback client with a receive time-out.
class Client {
public:
    // A failed connect is recorded in connected_ rather than asserted, so a test can check that a
    // port no longer accepts connections.
    explicit Client(unsigned port, int family = AF_INET)
    {
        fd_ = socket(family, SOCK_STREAM, 0);
        // Five seconds of silence make recv return -1, so a server that neither answers nor closes
        // costs that much time instead of hanging the test.
        timeval tv{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // The IPv6 branch connects to ::1 and the other to 127.0.0.1. Both convert the port to
        // network order through uint16_t.
        if (family == AF_INET6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(uint16_t(port));
            a.sin6_addr = in6addr_loopback;
            connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(uint16_t(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        }
    }
    ~Client() { close(fd_); }
    bool connected() const { return connected_; }
    void send(const std::string& data)
    {
        // MSG_NOSIGNAL makes a write to a connection the server already closed fail with an error
        // instead of raising SIGPIPE. A short or failed write fails the test and returns from this
        // method only.
        ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL), ssize_t(data.size()));
    }
    // Everything until the server closes (or the time-out).
    std::string read_all()
    {
        std::string out;
        char buf[65536];
        for (;;) {
            // The loop ends on 0 (the server closed) or -1 (the five-second time-out or an error).
            // Whatever arrived before that is returned either way.
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, size_t(n));
        }
        return out;
    }
    // One response: headers, then Content-Length bytes of body.
    std::string read_response()
    {
        std::string out;
        char c;
        while (out.find("\r\n\r\n") == std::string::npos && recv(fd_, &c, 1, 0) == 1) out += c;
        // The search is case-sensitive. Without the header only the head is returned, so a chunked
        // body is left unread.
        const size_t at = out.find("Content-Length: ");
        if (at == std::string::npos) return out;
        // 16 is the length of "Content-Length: ", and stoul stops at the CR after the digits. For
        // example "Content-Length: 12\r\n" gives 12.
        size_t length = std::stoul(out.substr(at + 16));
        std::string body(length, '\0');
        size_t got = 0;
        // Stops early if the server closes or the time-out hits, and only the bytes actually
        // received are appended.
        while (got < length) {
            const ssize_t n = recv(fd_, body.data() + got, length - got, 0);
            if (n <= 0) break;
            got += size_t(n);
        }
        return out + body.substr(0, got);
    }
    // True when the server closed the connection.
    bool closed_by_server()
    {
        char c;
        // Only an orderly close (recv returning 0) counts. Incoming data or the receive time-out
        // both give false.
        return recv(fd_, &c, 1, 0) == 0;
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// Everything before the first CRLF, the whole text when there is none, and an empty string for an
// empty response.
std::string status_line(const std::string& response)
{
    return response.substr(0, response.find("\r\n"));
}

// The body starts after the first blank line. After a 100 Continue interim response this is the
// start of the final response, which is why the piecewise test strips that prefix first.
std::string body_of(const std::string& response)
{
    const size_t at = response.find("\r\n\r\n");
    return at == std::string::npos ? "" : response.substr(at + 4);
}

// Gives the server a pool copy of text as the response body, sets the length to the byte count of
// text and sets rq_body_owned.
void reply(httpd_request_t* rq, const std::string& text)
{
    rq->rq_response_body = PSTRDUP(nullptr, text.c_str());
    rq->rq_response_body_length = text.size();
    rq->rq_body_owned = 1;
}

// Answers with the variables that show how the request was dispatched.
void echo_vars(httpd_request_t* rq, void*)
{
    std::string text = std::string(stab_get_def(rq->rq_vars, "SCRIPT_NAME", "-")) + "|" +
                       stab_get_def(rq->rq_vars, "PATH_INFO", "-") + "|" +
                       stab_get_def(rq->rq_vars, "QUERY_STRING", "-") + "|" +
                       stab_get_def(rq->rq_vars, "REQUEST_METHOD", "-") + "|" +
                       stab_get_def(rq->rq_vars, "REMOTE_ADDR", "-") + "|" + rq->rq_scheme;
    // A request body is appended only when the server filled rq_body, as for the POST to the API
    // path.
    if (rq->rq_body) text += std::string("|") + rq->rq_body;
    reply(rq, text);
}

// Sets nothing, which the tests show yields 200 with Content-Length: 0 and an empty body.
void empty_handler(httpd_request_t*, void*) {}

// The order matters: chunking is begun before the headers are flushed, so they carry
// Transfer-Encoding instead of Content-Length. sep carries the separator state from one call to
// the next.
void chunked_handler(httpd_request_t* rq, void*)
{
    const char* sep = nullptr;
    httpd_begin_chunking(rq, &sep);
    httpd_flush_response_headers(rq);
    httpd_write_chunk(rq, "hello", 5, &sep);
    // 17 bytes travel as the hex size "11", as the wire test expects.
    httpd_write_chunk(rq, "0123456789abcdefg", 17, &sep);
    // No trailer is passed; the last separator closes the final chunk before the terminating
    // zero-size chunk.
    httpd_end_chunking(rq, nullptr, sep);
}

// Reads the body piecewise and answers with what it got ("!" on failure).
void piecewise_handler(httpd_request_t* rq, void*)
{
    std::string got;
    // For Expect: 100-continue, the acknowledgement followed by an empty header table puts
    // "HTTP/1.1 100 Continue" and a blank line on the wire before any body is read.
    const char* expect = stab_get(rq->rq_headers, "Expect");
    if (expect && strcasecmp(expect, "100-continue") == 0) {
        stab_t* empty = stab_new(nullptr);
        httpd_acknowledge_expect_continue(rq);
        http_write_header(rq->rq_connection, empty);
        stab_delete(empty);
    }
    // A chunked body is read until the end marker. Otherwise Content-Length sets how much to
    // collect, 0 when the header is missing.
    const bool chunked = httpd_in_chunking(rq);
    const size_t wanted =
        chunked ? 0 : size_t(std::stoul(stab_get_def(rq->rq_headers, "Content-Length", "0")));
    for (;;) {
        char* piece = nullptr;
        size_t length = 0;
        // On a failed read, "!" is recorded and keep-alive is cleared, so the connection is not
        // reused after a body whose end was never found.
        if (!httpd_read_chunk(rq, &piece, &length)) {
            got += "!";
            rq->rq_keepalive = 0;
            break;
        }
        // A successful read with no piece means the body is finished.
        if (!piece) break;
        got.append(piece, length);
        // Each piece is copied and then released with pool_default_free.
        pool_default_free(piece);
        // With wanted 0 the first piece already ends the loop, because the size is always at least
        // 0.
        if (!chunked && got.size() >= wanted) break;
    }
    reply(rq, got);
}

// Each test gets a fresh server with four workers and one loopback listener on a kernel-chosen
// port. The handlers are arranged for the lookup cases: "/" catches any GET path that is otherwise
// unmatched, "/dir/" and "/idx/index.html" are directory and index forms, and "/upload" reads its
// own body.
class Httpd : public ::testing::Test {
protected:
    void SetUp() override
    {
        server_ = httpd_new(4);
        ASSERT_NE(server_, nullptr);
        // Port 0 lets the kernel pick a free port, so concurrent test runs do not collide. The
        // chosen port is read back from listener 0.
        ASSERT_EQ(httpd_add_listener(server_, "127.0.0.1", 0, nullptr), 1);
        port_ = httpd_listener_port(server_, 0);
        ASSERT_NE(port_, 0u);
        httpd_register_handler(server_, HTTP_METHOD_POST, "/apis/XMLrequest", echo_vars, nullptr);
        httpd_register_handler(server_, HTTP_METHOD_GET, "/", echo_vars, nullptr);
        httpd_register_handler(server_, HTTP_METHOD_GET, "/admin/form", echo_vars, nullptr);
        httpd_register_handler(server_, HTTP_METHOD_GET, "/dir/", echo_vars, nullptr);
        httpd_register_handler(server_, HTTP_METHOD_GET, "/idx/index.html", echo_vars, nullptr);
        httpd_register_handler(server_, HTTP_METHOD_GET, "/empty", empty_handler, nullptr);
        httpd_register_handler(server_, HTTP_METHOD_GET, "/chunked", chunked_handler, nullptr);
        // HTTPD_HANDLER_OWN_BODY leaves the body on the connection for piecewise_handler to read
        // through httpd_read_chunk.
        httpd_register_handler_flags(server_, HTTP_METHOD_POST, "/upload", HTTPD_HANDLER_OWN_BODY,
                                     piecewise_handler, nullptr);
    }
    void TearDown() override { httpd_delete(server_); }

    // One connection per request, read until the server closes. Requests should be HTTP/1.0 or
    // carry Connection: close, or each exchange waits out the five-second client time-out.
    std::string exchange(const std::string& request)
    {
        Client client(port_);
        EXPECT_TRUE(client.connected());
        client.send(request);
        return client.read_all();
    }

    httpd_t* server_ = nullptr;
    unsigned port_ = 0;
};

TEST_F(Httpd, ChecksAnswerTheirStatusInOrderWithTheCannedPage)
{
    struct Case {
        const char* request;
        const char* status;
    } cases[] = {
        {"GET /\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
        // The version is checked before the method, the method before the URI.
        {"PUT /\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
        {"PUT / HTTP/1.1\r\n\r\n", "HTTP/1.1 501 Method Not Implemented"},
        {"PUT http://1.2.3.4/ HTTP/1.1\r\n\r\n", "HTTP/1.1 501 Method Not Implemented"},
        {"GET http://1.2.3.4/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET https://host/ HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"GET /apis/XMLrequest HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"POST /nothing HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"POST /apis/XMLrequest HTTP/1.1\r\n\r\n", "HTTP/1.1 411 Length Required"},
        {"POST /apis/XMLrequest HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 411 Length Required"},
        {"POST /apis/XMLrequest HTTP/1.1\r\nContent-Length: x\r\n\r\n",
         "HTTP/1.1 411 Length Required"},
        {"POST /apis/XMLrequest HTTP/1.1\r\nContent-Length: 70000001\r\n\r\n",
         "HTTP/1.1 413 Request Entity Too Large"},
        {"POST /apis/XMLrequest HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
         "HTTP/1.1 413 Request Entity Too Large"},
        // The largest length is accepted and read: a body that stops short is a 500.
        {"POST /apis/XMLrequest HTTP/1.1\r\nContent-Length: 70000000\r\n\r\nabc",
         "HTTP/1.1 500 Internal Server Error"},
        {"POST /apis/XMLrequest HTTP/1.1\r\nContent-Length: 10\r\n\r\nshort",
         "HTTP/1.1 500 Internal Server Error"},
    };
    // Without a root handler, a path registered only for POST is not found by GET.
    httpd_unregister_handler(server_, HTTP_METHOD_GET, "/");
    // Bodies cut short end in the receive time-out.
    httpd_set_receive_timeout(server_, 400);
    // Every case uses a new connection and read_all. A case returns promptly only if the server
    // closes after the error; otherwise it costs the client time-out.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        Client client(port_);
        client.send(c.request);
        const std::string response = client.read_all();
        EXPECT_EQ(status_line(response), c.status);
        // substr(9) drops "HTTP/1.1 ". For "HTTP/1.1 404 Not Found", text is "404 Not Found" and
        // text.substr(4) is "Not Found". The canned page's title carries the code and its heading
        // only the reason.
        const std::string text = std::string(c.status).substr(9);
        const std::string code = text.substr(0, 3);
        EXPECT_EQ(body_of(response), "<HTML><HEAD><TITLE>" + text + "</TITLE></HEAD><BODY><H1>" +
                                         text.substr(4) + "</H1></BODY></HTML>\n");
        // The declared Content-Length must equal the canned page's actual size.
        EXPECT_NE(response.find("Content-Type: text/html\r\n"), std::string::npos);
        EXPECT_NE(
            response.find("Content-Length: " + std::to_string(body_of(response).size()) + "\r\n"),
            std::string::npos);
    }
}

TEST_F(Httpd, ResponseCarriesDateServerAndContentLength)
{
    // HTTP/1.0 without keep-alive makes the server close, so exchange returns at once.
    const std::string response = exchange("GET /empty HTTP/1.0\r\n\r\n");
    EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK");
    EXPECT_NE(response.find("\r\nServer: libqapid-httpd\r\n"), std::string::npos);
    EXPECT_NE(response.find("\r\nContent-Length: 0\r\n"), std::string::npos);
    const size_t at = response.find("\r\nDate: ");
    ASSERT_NE(at, std::string::npos);
    // at points at the CRLF before "Date: ", so at + 8 is the first character of the value.
    // Searching from at + 2 skips that CRLF and finds the one ending the value.
    const std::string date = response.substr(at + 8, response.find("\r\n", at + 2) - at - 8);
    // The value must parse with the library's own date parser (a nonzero result) and end in GMT.
    EXPECT_NE(http_parse_date(date.c_str()), 0) << date;
    EXPECT_EQ(date.substr(date.size() - 4), " GMT");
    EXPECT_EQ(body_of(response), "");
}

// The cases show how lookup works. A trailing slash or query is removed before matching, "/dir"
// finds "/dir/", and "/idx" or "/idx/" finds "/idx/index.html". Text beyond a registered path
// becomes PATH_INFO, and an unmatched path goes to "/" whole. An absolute URI loses its scheme (in
// any case) and host.
TEST_F(Httpd, LookupRemapsPathsAndSetsScriptNameAndPathInfo)
{
    struct Case {
        const char* request_path;
        const char* expected;  // SCRIPT_NAME|PATH_INFO|QUERY_STRING
    } cases[] = {
        {"/admin/form", "/admin/form|-|"},
        {"/admin/form/", "/admin/form|-|"},
        {"/admin/form?a=1&b", "/admin/form|-|a=1&b"},
        {"/dir", "/dir/|-|"},
        {"/idx", "/idx/index.html|-|"},
        {"/idx/", "/idx/index.html|-|"},
        {"/admin/form/extra/more", "/admin/form|/extra/more|"},
        {"/anything/else", "/|/anything/else|"},
        {"http://localhost:8080/admin/form?q", "/admin/form|-|q"},
        {"HTTP://localhost/dir/x", "/dir/|/x|"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request_path);
        const std::string response =
            exchange(std::string("GET ") + c.request_path + " HTTP/1.0\r\n\r\n");
        EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK");
        // Every case shares the same method, peer address and scheme, so only the three leading
        // fields vary.
        EXPECT_EQ(body_of(response), std::string(c.expected) + "|GET|127.0.0.1|http");
    }
    // The API path also serves its directory form and sub-paths.
    const std::string post =
        "POST /apis/XMLrequest/anything HTTP/1.1\r\nContent-Length: 4\r\n"
        "Connection: close\r\n\r\nbody";
    // The sub-path becomes PATH_INFO under the API path's SCRIPT_NAME, the query is empty, and the
    // four-byte body is appended.
    EXPECT_EQ(body_of(exchange(post)), "/apis/XMLrequest|/anything||POST|127.0.0.1|http|body");
}

TEST_F(Httpd, HandlersCanBeReplacedAndUnregistered)
{
    // Registering an already registered method and path replaces its handler and still returns 1.
    EXPECT_EQ(
        httpd_register_handler(server_, HTTP_METHOD_GET, "/admin/form", empty_handler, nullptr), 1);
    EXPECT_EQ(body_of(exchange("GET /admin/form HTTP/1.0\r\n\r\n")), "");
    EXPECT_EQ(httpd_unregister_handler(server_, HTTP_METHOD_GET, "/admin/form"), 1);
    // Unregistering returns 1 when something was removed and 0 when nothing was there.
    EXPECT_EQ(httpd_unregister_handler(server_, HTTP_METHOD_GET, "/admin/form"), 0);
    // Now the root handler takes it, with the whole path as PATH_INFO.
    EXPECT_EQ(body_of(exchange("GET /admin/form HTTP/1.0\r\n\r\n")),
              "/|/admin/form||GET|127.0.0.1|http");
    // Paths longer than the hashed part of the key stay distinct.
    const std::string a = "/a-very-long-path-that-shares-its-first-31-characters/one";
    const std::string b = "/a-very-long-path-that-shares-its-first-31-characters/two";
    httpd_register_handler(server_, HTTP_METHOD_GET, a.c_str(), empty_handler, nullptr);
    httpd_register_handler(server_, HTTP_METHOD_GET, b.c_str(), echo_vars, nullptr);
    EXPECT_EQ(body_of(exchange("GET " + a + " HTTP/1.0\r\n\r\n")), "");
    EXPECT_EQ(body_of(exchange("GET " + b + " HTTP/1.0\r\n\r\n")), b + "|-||GET|127.0.0.1|http");
}

TEST_F(Httpd, KeepAliveFollowsVersionConnectionHeaderAndErrors)
{
    struct Case {
        const char* request;
        bool kept;
    } cases[] = {
        {"GET /empty HTTP/1.1\r\n\r\n", true},
        {"GET /empty HTTP/1.1\r\nConnection: CLOSE\r\n\r\n", false},
        {"GET /empty HTTP/1.0\r\n\r\n", false},
        {"GET /empty HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
        {"GET /missing/x HTTP/1.1\r\nHost: h\r\n\r\n", true},  // served by "/"
        {"POST /empty HTTP/1.1\r\n\r\n", false},               // 404 ends it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        Client client(port_);
        client.send(c.request);
        // read_response leaves the connection open, so the socket's state afterwards shows what
        // the server chose.
        client.read_response();
        // A kept connection must answer a second request on the same socket. For the others the
        // server must close it: HTTP/1.0 by default, any spelling of Connection: close, or an
        // error status.
        if (c.kept) {
            client.send("GET /empty HTTP/1.1\r\n\r\n");
            EXPECT_EQ(status_line(client.read_response()), "HTTP/1.1 200 OK");
        } else {
            EXPECT_TRUE(client.closed_by_server());
        }
    }
}

// A kept-alive connection reuses its tables: each request must see only its
// own headers, variables and response headers, and a table a handler keeps
// a reference to must stay as the handler saw it.
stab_t* held_headers = nullptr;

// The first call keeps a reference to its header table. Query "first" adds a response header that
// later requests on the same connection must not inherit. The reply is X-One, PATH_INFO and the
// sizes of the header and variable tables.
void tables_handler(httpd_request_t* rq, void*)
{
    if (!held_headers) held_headers = stab_reference(rq->rq_headers);
    if (rq->rq_query && std::string(rq->rq_query) == "first")
        stab_add(rq->rq_response_headers, "X-Left", "over");
    reply(rq, std::string(stab_get_def(rq->rq_headers, "X-One", "-")) + "|" +
                  stab_get_def(rq->rq_vars, "PATH_INFO", "-") + "|" +
                  std::to_string(stab_size(rq->rq_headers)) + "|" +
                  std::to_string(stab_size(rq->rq_vars)));
}

// The first request has two headers and nine variables. Each later one has only X-Three, and eight
// variables because PATH_INFO is absent.
TEST_F(Httpd, KeptAliveRequestsStartFromEmptyTables)
{
    httpd_register_handler(server_, HTTP_METHOD_GET, "/tables", tables_handler, nullptr);
    Client client(port_);
    client.send("GET /tables/sub?first HTTP/1.1\r\nX-One: 1\r\nX-Two: 2\r\n\r\n");
    const std::string first = client.read_response();
    EXPECT_NE(first.find("X-Left: over\r\n"), std::string::npos);
    // Variables: the six of every request, QUERY_STRING, SCRIPT_NAME, PATH_INFO.
    EXPECT_EQ(body_of(first), "1|/sub|2|9");
    for (int i = 0; i < 3; ++i) {
        client.send("GET /tables HTTP/1.1\r\nX-Three: 3\r\n\r\n");
        const std::string next = client.read_response();
        EXPECT_EQ(next.find("X-Left"), std::string::npos);
        EXPECT_EQ(body_of(next), "-|-|1|8");
    }
    // The referenced table still holds the first request's two headers after three later requests
    // on the same connection.
    ASSERT_NE(held_headers, nullptr);
    EXPECT_STREQ(stab_get(held_headers, "X-One"), "1");
    EXPECT_EQ(stab_size(held_headers), 2);
    // Drops the test's reference and clears the global, so a repeated run starts again from the
    // first call.
    stab_delete(held_headers);
    held_headers = nullptr;
}

TEST_F(Httpd, PipelinedRequestsAreAllAnswered)
{
    Client client(port_);
    // The POST body "xyz" runs straight into the next request line, so the server must stop at
    // Content-Length 3 to parse the third request. That request's Connection: close lets read_all
    // return.
    client.send(
        "GET /admin/form?1 HTTP/1.1\r\n\r\nPOST /apis/XMLrequest HTTP/1.1\r\nContent-Length: "
        "3\r\n\r\n"
        "xyzGET /admin/form?3 HTTP/1.1\r\nConnection: close\r\n\r\n");
    const std::string all = client.read_all();
    EXPECT_NE(all.find("/admin/form|-|1|GET"), std::string::npos);
    EXPECT_NE(all.find("|POST|127.0.0.1|http|xyz"), std::string::npos);
    EXPECT_NE(all.find("/admin/form|-|3|GET"), std::string::npos);
}

TEST_F(Httpd, ChunkedResponseOnTheWire)
{
    const std::string response = exchange("GET /chunked HTTP/1.0\r\n\r\n");
    EXPECT_NE(response.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
    EXPECT_EQ(response.find("Content-Length"), std::string::npos);
    // 17 bytes appear as size 11 hex, and the zero-size chunk with an empty trailer ends the body.
    EXPECT_EQ(body_of(response), "5\r\nhello\r\n11\r\n0123456789abcdefg\r\n0\r\n\r\n");
}

// "A;ext=1" is a ten-byte chunk whose extension is skipped, and "X-T: 1" is a trailer after the
// last chunk. The broken cases are data not followed by CRLF, a size that is not hex, and a size
// at the 64-bit maximum.
TEST_F(Httpd, BodiesReadPiecewise)
{
    struct Case {
        const char* request;
        const char* body;
    } cases[] = {
        {"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nA;ext=1\r\n0123456789\r\n0\r\nX-T: "
         "1\r\n\r\n",
         "hello0123456789"},
        {"Content-Length: 6\r\n\r\nplain!", "plain!"},
        {"Content-Length: 2\r\nExpect: 100-continue\r\n\r\nok", "ok"},
        // Broken codings fail the read instead of being taken as data.
        {"Transfer-Encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n", "!"},
        {"Transfer-Encoding: chunked\r\n\r\nzz\r\n", "!"},
        {"Transfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\nabc\r\n", "!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const std::string response =
            exchange(std::string("POST /upload HTTP/1.1\r\nConnection: close\r\n") + c.request);
        // With Expect the interim 100 Continue precedes the final status, so it is skipped before
        // the body is compared.
        std::string expected_start = std::strstr(c.request, "Expect:")
                                         ? "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK"
                                         : "HTTP/1.1 200 OK";
        EXPECT_EQ(response.substr(0, expected_start.size()), expected_start);
        EXPECT_EQ(body_of(response.substr(expected_start.size())), c.body);
    }
}

TEST_F(Httpd, LongRequestLineEndsTheConnectionWithoutAnswer)
{
    // A 10000-byte path gives no response at all: the connection is dropped without a status.
    const std::string response = exchange("GET /" + std::string(10000, 'a') + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(response, "");
    // The server still serves others.
    EXPECT_EQ(status_line(exchange("GET /empty HTTP/1.0\r\n\r\n")), "HTTP/1.1 200 OK");
}

// A kept-alive connection waits for its next request in the poller, not in
// the only worker: others are served at once and nobody is cut off.
TEST(HttpdServer, IdleKeptAliveConnectionsHoldNoWorker)
{
    // One worker only, so any connection holding it would delay the others.
    httpd_t* server = httpd_new(1);
    ASSERT_EQ(httpd_add_listener(server, "127.0.0.1", 0, nullptr), 1);
    httpd_register_handler(server, HTTP_METHOD_GET, "/empty", empty_handler, nullptr);
    const unsigned port = httpd_listener_port(server, 0);
    Client first(port);
    first.send("GET /empty HTTP/1.1\r\n\r\n");
    EXPECT_EQ(status_line(first.read_response()), "HTTP/1.1 200 OK");
    // silent connects but never sends, and first sits idle after its answer. Neither may keep the
    // three later clients from being served within a second.
    Client silent(port);
    const auto start = Clock::now();
    for (int i = 0; i < 3; ++i) {
        Client other(port);
        other.send("GET /empty HTTP/1.1\r\n\r\n");
        EXPECT_EQ(status_line(other.read_response()), "HTTP/1.1 200 OK");
    }
    EXPECT_LT(elapsed_ms(start), 1000);
    first.send("GET /empty HTTP/1.1\r\n\r\n");
    const std::string again = first.read_response();
    EXPECT_EQ(status_line(again), "HTTP/1.1 200 OK");
    // first was neither dropped nor told to close while it waited.
    EXPECT_EQ(again.find("Connection: close"), std::string::npos);
    httpd_delete(server);
}

// Connections go back and forth between the poller and few workers (kept
// alive, pipelined, closed) while many clients talk at once: every request
// is answered exactly once.
TEST(HttpdServer, HandOffsBetweenPollerAndWorkersLoseNothing)
{
    httpd_t* server = httpd_new(2);
    ASSERT_EQ(httpd_add_listener(server, "127.0.0.1", 0, nullptr), 1);
    httpd_register_handler(server, HTTP_METHOD_GET, "/empty", empty_handler, nullptr);
    const unsigned port = httpd_listener_port(server, 0);
    constexpr int kClients = 12;
    constexpr int kRounds = 12;
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&] {
            Client client(port);
            const std::string request = "GET /empty HTTP/1.1\r\n\r\n";
            for (int round = 0; round < kRounds; ++round) {
                // Rounds 0, 3, 6 and 9 send three requests in one write and read three responses
                // back.
                const int count = round % 3 == 0 ? 3 : 1;  // pipelined now and then
                std::string batch;
                for (int n = 0; n < count; ++n) batch += request;
                client.send(batch);
                for (int n = 0; n < count; ++n)
                    if (status_line(client.read_response()) == "HTTP/1.1 200 OK") ++answered;
            }
            client.send("GET /empty HTTP/1.1\r\nConnection: close\r\n\r\n");
            if (status_line(client.read_response()) == "HTTP/1.1 200 OK") ++answered;
            EXPECT_TRUE(client.closed_by_server());
        });
    }
    for (auto& t : clients) t.join();
    // For 12 rounds this is 4 rounds of 3 (12), 8 single rounds and the closing request: 21 per
    // client, 252 in all.
    EXPECT_EQ(answered.load(), kClients * (kRounds / 3 * 3 + (kRounds - kRounds / 3) + 1));
    httpd_delete(server);
}

// Half a request head waits in the poller: the only worker serves others
// meanwhile, and the head is served once complete.
TEST(HttpdServer, HalfAHeadHoldsNoWorker)
{
    httpd_t* server = httpd_new(1);
    ASSERT_EQ(httpd_add_listener(server, "127.0.0.1", 0, nullptr), 1);
    httpd_register_handler(server, HTTP_METHOD_GET, "/empty", empty_handler, nullptr);
    const unsigned port = httpd_listener_port(server, 0);
    Client slow(port);
    // The head lacks its final blank line, so it cannot be served yet.
    slow.send("GET /empty HTTP/1.1\r\nHost: x\r\n");
    // poll with no descriptors just sleeps 100 ms, letting the server take up slow first.
    poll(nullptr, 0, 100);
    const auto start = Clock::now();
    Client other(port);
    other.send("GET /empty HTTP/1.0\r\n\r\n");
    EXPECT_EQ(status_line(other.read_all()), "HTTP/1.1 200 OK");
    EXPECT_LT(elapsed_ms(start), 1000);
    // The blank line completes the head, and the waiting request is then served.
    slow.send("\r\n");
    EXPECT_EQ(status_line(slow.read_response()), "HTTP/1.1 200 OK");
    httpd_delete(server);
}

// At the cap a new connection is taken, and the kept-alive connection idle
// the longest is closed for it before any that never sent a request.
TEST(HttpdServer, AtTheCapTheOldestIdleKeptAliveConnectionMakesRoom)
{
    httpd_t* server = httpd_new(2);
    ASSERT_EQ(httpd_add_listener(server, "127.0.0.1", 0, nullptr), 1);
    httpd_register_handler(server, HTTP_METHOD_GET, "/empty", empty_handler, nullptr);
    // A cap of three: kept, silent1 and silent2 fill it, and fresh is the fourth.
    httpd_set_max_connections(server, 3);
    const unsigned port = httpd_listener_port(server, 0);
    Client kept(port);
    kept.send("GET /empty HTTP/1.1\r\n\r\n");
    EXPECT_EQ(status_line(kept.read_response()), "HTTP/1.1 200 OK");
    Client silent1(port);
    Client silent2(port);
    // The pause gives the server time to take up both silent connections before fresh arrives.
    poll(nullptr, 0, 200);
    Client fresh(port);
    fresh.send("GET /empty HTTP/1.0\r\n\r\n");
    EXPECT_EQ(status_line(fresh.read_all()), "HTTP/1.1 200 OK");
    // The kept-alive connection that sat idle after its answer was closed to make room for fresh.
    EXPECT_TRUE(kept.closed_by_server());
    pollfd p{silent1.fd(), POLLIN, 0};
    // A result of 0 means neither data nor a close arrived within 100 ms, so silent1 is still
    // open.
    EXPECT_EQ(poll(&p, 1, 100), 0);
    httpd_delete(server);
}

// Reserves what the query asks for against the bound on bodies in memory.
void reserving_handler(httpd_request_t* rq, void*)
{
    // The query is a count of MiB, and shifting by 20 gives bytes; for example "200" gives
    // 209715200. The handler replies only when the reservation succeeds.
    const unsigned long long mib = std::stoull(rq->rq_query ? rq->rq_query : "0");
    if (httpd_reserve_body(rq, mib << 20)) reply(rq, "held");
}

TEST(HttpdServer, BodiesInMemoryAreBoundedAndReleasedWithTheirRequest)
{
    httpd_t* server = httpd_new(2);
    ASSERT_EQ(httpd_add_listener(server, "127.0.0.1", 0, nullptr), 1);
    httpd_register_handler(server, HTTP_METHOD_GET, "/reserve", reserving_handler, nullptr);
    const unsigned port = httpd_listener_port(server, 0);
    Client client(port);
    // Twice under the bound: the first request gave its share back.
    for (int i = 0; i < 2; ++i) {
        client.send("GET /reserve?200 HTTP/1.1\r\n\r\n");
        EXPECT_EQ(body_of(client.read_response()), "held");
    }
    client.send("GET /reserve?300 HTTP/1.1\r\n\r\n");
    const std::string refused = client.read_response();
    EXPECT_EQ(status_line(refused), "HTTP/1.1 503 Service Unavailable");
    // A refusal also ends the connection: the response says so and the socket is then closed.
    EXPECT_NE(refused.find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(client.closed_by_server());
    httpd_delete(server);
}

TEST(HttpdServer, RequestHeadTrickledByteByByteIsCutAtTheTimeOut)
{
    httpd_t* server = httpd_new(1);
    ASSERT_EQ(httpd_add_listener(server, "127.0.0.1", 0, nullptr), 1);
    httpd_register_handler(server, HTTP_METHOD_GET, "/empty", empty_handler, nullptr);
    // A 600 ms time-out against a head of 69 bytes sent about 100 ms apart. Sending the whole head
    // would take close to seven seconds, yet the gap between bytes never reaches the time-out.
    httpd_set_receive_timeout(server, 600);
    const unsigned port = httpd_listener_port(server, 0);
    Client slow(port);
    const auto start = Clock::now();
    // Never silent for the whole time-out, yet never done.
    const std::string head = "GET /empty HTTP/1.1\r\nX-Slow: " + std::string(40, 'a');
    bool cut = false;
    for (char c : head) {
        // A failed send means the server already dropped the connection.
        if (::send(slow.fd(), &c, 1, MSG_NOSIGNAL) != 1) {
            cut = true;
            break;
        }
        pollfd p{slow.fd(), POLLIN, 0};
        // Readable means the server wrote or closed. It counts as cut only if no HTTP status came
        // back.
        if (poll(&p, 1, 100) > 0) {
            cut = slow.read_all().find("HTTP/1.1 ") == std::string::npos;
            break;
        }
    }
    EXPECT_TRUE(cut);
    // Well under the trickle's full duration, so the head was cut on its total time, not on
    // silence.
    EXPECT_LT(elapsed_ms(start), 2000);
    // The only worker is free again.
    Client next(port);
    next.send("GET /empty HTTP/1.0\r\n\r\n");
    EXPECT_EQ(status_line(next.read_all()), "HTTP/1.1 200 OK");
    httpd_delete(server);
}

TEST(HttpdServer, DeleteEndsConnectionsInFlightWithinAWaitSlice)
{
    httpd_t* server = httpd_new(2);
    ASSERT_EQ(httpd_add_listener(server, "127.0.0.1", 0, nullptr), 1);
    const unsigned port = httpd_listener_port(server, 0);
    Client idle(port);
    Client partial(port);
    // No handler is registered for "/x". The connection is sent half a head and kept waiting,
    // while idle sends nothing.
    partial.send("GET /x HTTP/1.1\r\n");
    // Sleeps three poll intervals so both connections are held by the server before deletion
    // starts.
    poll(nullptr, 0, 3 * HTTPD_POLL_MS);  // both are being served now
    const auto start = Clock::now();
    // Deletion returns 0 and finishes in under a second even with both connections open.
    EXPECT_EQ(httpd_delete(server), 0);
    EXPECT_LT(elapsed_ms(start), 1000);
    EXPECT_TRUE(idle.closed_by_server());
}

TEST(HttpdServer, ListenersOnBothFamiliesAddedAndRemoved)
{
    // A port that is free on both families right now.
    int probe = socket(AF_INET6, SOCK_STREAM, 0);
    int off = 0;
    setsockopt(probe, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    socklen_t length = sizeof any;
    getsockname(probe, reinterpret_cast<sockaddr*>(&any), &length);
    const unsigned port = ntohs(any.sin6_port);
    close(probe);

    httpd_t* server = httpd_new(2);
    httpd_register_handler(server, HTTP_METHOD_GET, "/", echo_vars, nullptr);
    // No address means all of them, which opens two listeners, one per family.
    ASSERT_EQ(httpd_add_listener(server, nullptr, port, nullptr), 1);
    EXPECT_EQ(httpd_listener_count(server), 2);
    {
        Client v6(port, AF_INET6);
        ASSERT_TRUE(v6.connected());
        v6.send("GET /a HTTP/1.0\r\n\r\n");
        // The v6 client is reported with REMOTE_ADDR ::1 and the v4 one with 127.0.0.1.
        EXPECT_EQ(body_of(v6.read_all()), "/|/a||GET|::1|http");
        Client v4(port);
        ASSERT_TRUE(v4.connected());
        v4.send("GET /a HTTP/1.0\r\n\r\n");
        EXPECT_EQ(body_of(v4.read_all()), "/|/a||GET|127.0.0.1|http");
    }
    // The same port again cannot be bound.
    EXPECT_EQ(httpd_add_listener(server, "127.0.0.1", port, nullptr), 0);
    // Removal with an address that matches no listener removes nothing and returns 0. A null
    // address removes both.
    EXPECT_EQ(httpd_remove_listener(server, "127.0.0.2", port), 0);
    EXPECT_EQ(httpd_remove_listener(server, nullptr, port), 1);
    EXPECT_EQ(httpd_listener_count(server), 0);
    // With no listener left, a new connection to the port is refused.
    EXPECT_FALSE(Client(port).connected());
    httpd_delete(server);
}

// ---- TLS ----------------------------------------------------------------------

class HttpdTls : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // One self-signed certificate for "localhost" is made for the whole suite and freed after
        // its last test.
        certificate_ = https_self_signed_certificate("localhost", nullptr, nullptr);
    }
    static void TearDownTestSuite() { pool_default_free(certificate_); }
    void SetUp() override
    {
        ASSERT_NE(certificate_, nullptr);
        server_ = httpd_new(2);
        // Passing a certificate makes the listener speak TLS.
        ASSERT_EQ(httpd_add_listener(server_, "127.0.0.1", 0, certificate_), 1);
        port_ = httpd_listener_port(server_, 0);
        httpd_register_handler(server_, HTTP_METHOD_GET, "/", echo_vars, nullptr);
    }
    void TearDown() override { httpd_delete(server_); }

    static char* certificate_;
    httpd_t* server_ = nullptr;
    unsigned port_ = 0;
};
char* HttpdTls::certificate_ = nullptr;

TEST_F(HttpdTls, ServesOverTlsWithTheHttpsScheme)
{
    Client client(port_);
    // A client context verifies nothing by default in OpenSSL, so the self-signed certificate is
    // accepted.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, client.fd());
    ASSERT_EQ(SSL_connect(ssl), 1);
    const std::string request = "GET https://localhost/x HTTP/1.0\r\n\r\n";
    SSL_write(ssl, request.data(), int(request.size()));
    std::string response;
    char buf[4096];
    int n;
    while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) response.append(buf, size_t(n));
    // Over TLS the scheme handed to the handler is https.
    EXPECT_EQ(body_of(response), "/|/x||GET|127.0.0.1|https");
    SSL_free(ssl);
    SSL_CTX_free(ctx);
}

TEST_F(HttpdTls, GarbageAndSilentClientsAreDroppedAndOthersServed)
{
    httpd_set_receive_timeout(server_, 600);
    Client garbage(port_);
    // Plain HTTP on the TLS port gets nothing that contains an HTTP status.
    garbage.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(garbage.read_all().find("HTTP"), std::string::npos);
    // A client that never starts the handshake loses its worker at the
    // receive time-out instead of holding it for ever.
    Client silent1(port_), silent2(port_);
    const auto start = Clock::now();
    EXPECT_TRUE(silent1.closed_by_server());
    EXPECT_TRUE(silent2.closed_by_server());
    // Both silent clients are closed soon after the 600 ms receive time-out.
    EXPECT_LT(elapsed_ms(start), 3000);
    Client client(port_);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, client.fd());
    // A proper handshake still succeeds afterwards, so the dropped clients left the workers free.
    EXPECT_EQ(SSL_connect(ssl), 1);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
}

TEST(HttpdServer, BadCertificateOpensNoListener)
{
    httpd_t* server = httpd_new(1);
    // A string that is not a certificate makes the call return 0 and opens no listener.
    EXPECT_EQ(httpd_add_listener(server, "127.0.0.1", 0, "not a certificate"), 0);
    EXPECT_EQ(httpd_listener_count(server), 0);
    httpd_delete(server);
}

}  // namespace
