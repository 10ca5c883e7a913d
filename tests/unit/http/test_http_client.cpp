// The plain HTTP client: URL forms, request bytes with caller headers
// (chunking, 100-continue), response headers, the snoop and open failures.
#include "http/http_client.h"

#include <gtest/gtest.h>

#include <string>

#include "base/stab.h"
#include "scripted_peer.h"
#include "support.h"

using tvx_test::ScriptedPeer;

namespace {

// The address is in brackets with an explicit port. The default path carries a query, to check
// that it reaches the request line unchanged.
std::string url_for(uint16_t port, const std::string& path = "p/q?x=1")
{
    return "http://[127.0.0.1]:" + std::to_string(port) + "/" + path;
}

// Ignores the request. The spaces before "spaced" check that the client trims leading whitespace
// from header values.
void answer_ok(int fd, const std::string&)
{
    ScriptedPeer::write_all(fd, "HTTP/1.1 200 OK\r\nX-One:   spaced\r\nContent-Length: 0\r\n\r\n");
}

}  // namespace

TEST(HttpClient, UrlForms)
{
    ScriptedPeer peer(answer_ok);
    // Per these cases the scheme is matched without regard to case and the host must be bracketed.
    // A plain host, another scheme, port 0 or a missing path each give -EINVAL.
    struct Case {
        std::string url;
        int result;
    } cases[] = {
        {url_for(peer.port), 0},
        {"HTTP://[127.0.0.1]:" + std::to_string(peer.port) + "/", 0},
        {"http://127.0.0.1:" + std::to_string(peer.port) + "/", -EINVAL},
        {"ftp://[127.0.0.1]/", -EINVAL},
        {"http://[127.0.0.1]:0/", -EINVAL},
        {"http://[127.0.0.1]:" + std::to_string(peer.port), -EINVAL},
    };
    for (const Case& c : cases) {
        http_socket_t* connection = nullptr;
        // The URL is added to any failure message; a connection is closed only if one was opened.
        EXPECT_EQ(http_open_url_socket(c.url.c_str(), &connection, nullptr), c.result) << c.url;
        if (connection) http_close(connection);
    }
    http_socket_t* connection = nullptr;
    char* credentials = nullptr;
    // User information before the host is handed back through credentials as "bob:pw".
    const std::string with_user = "http://bob:pw@[127.0.0.1]:" + std::to_string(peer.port) + "/";
    ASSERT_EQ(http_open_url_socket(with_user.c_str(), &connection, &credentials), 0);
    EXPECT_EQ(tvx_test::take(credentials), "bob:pw");
    http_close(connection);
}

TEST(HttpClient, GetReadsHeadersOfA200)
{
    ScriptedPeer peer(answer_ok);
    http_socket_t* connection = nullptr;
    ASSERT_EQ(http_open_socket("127.0.0.1", peer.port, &connection), 0);
    stab_t* headers = nullptr;
    EXPECT_EQ(http_get_request(connection, url_for(peer.port).c_str(), nullptr, &headers), 200);
    ASSERT_NE(headers, nullptr);
    EXPECT_STREQ(stab_get(headers, "x-one"), "spaced");
    stab_delete(headers);
    http_close(connection);
    // The request carries only the Host header, built from the address and port, and the path with
    // its query as given.
    EXPECT_EQ(peer.requests().at(0),
              "GET /p/q?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer.port) + "\r\n\r\n");
}

TEST(HttpClient, ChunkedBodyAfterContinue)
{
    ScriptedPeer peer(answer_ok);
    http_socket_t* connection = nullptr;
    ASSERT_EQ(http_open_socket("127.0.0.1", peer.port, &connection), 0);
    // With chunked encoding among the caller's headers, the client sends no Content-Length and
    // frames the body as one chunk. "a" is hex for 10, the length of "hello body", and a zero-size
    // chunk ends the body.
    stab_t* mine = stab_new("Transfer-Encoding", "chunked", "Expect", "100-continue", nullptr);
    const std::string body = "hello body";
    EXPECT_EQ(http_post_request_ex(connection, url_for(peer.port).c_str(), "u:p", mine, body.data(),
                                   body.size(), nullptr),
              200);
    stab_delete(mine);
    http_close(connection);
    const std::string request = peer.requests().at(0);
    EXPECT_EQ(request.find("Content-Length"), std::string::npos);
    EXPECT_NE(request.find("Authorization: Basic dTpw\r\n"), std::string::npos);
    const size_t end = request.find("\r\n\r\n");
    EXPECT_EQ(request.substr(end + 4), "a\r\nhello body\r\n0\r\n\r\n");
}

TEST(HttpClient, SnoopMasksCredentials)
{
    ScriptedPeer peer(answer_ok);
    http_socket_t* connection = nullptr;
    ASSERT_EQ(http_open_socket("127.0.0.1", peer.port, &connection), 0);
    // With snoop on, the exchange is printed to stdout. The Authorization value appears only as
    // asterisks and its encoded form not at all; the status line is printed too.
    http_set_snoop(1);
    testing::internal::CaptureStdout();
    http_post_request(connection, url_for(peer.port).c_str(), "user:secret", "b", 1, nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    http_set_snoop(0);
    http_close(connection);
    EXPECT_NE(out.find("Authorization: Basic ********\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("dXNlcjpzZWNyZXQ="), std::string::npos);
    EXPECT_NE(out.find("HTTP/1.1 200 OK\n"), std::string::npos);
}

TEST(HttpClient, OpenFailures)
{
    http_socket_t* connection = nullptr;
    // An unused port gives -ECONNREFUSED, and a name that does not resolve gives -EHOSTUNREACH;
    // connection stays null.
    EXPECT_EQ(http_open_socket("127.0.0.1", tvx_test::free_port(), &connection), -ECONNREFUSED);
    EXPECT_EQ(http_open_socket("name.that.does.not.resolve.invalid", 80, &connection),
              -EHOSTUNREACH);
    EXPECT_EQ(connection, nullptr);
    // A stop ends the attempt before it starts.
    const int stop = 1;
    // The stop flag is already set when the call starts, so it returns -ECANCELED.
    EXPECT_EQ(http_client_open("127.0.0.1", 9, 0, 0, 0, &stop, &connection), -ECANCELED);
}

TEST(HttpClient, HostHeader)
{
    char buffer[64];
    // An IPv6 literal gets brackets, a name does not. A 5-byte buffer cannot hold
    // "mgr.example:80", so the result is null.
    EXPECT_STREQ(http_client_host_header("::1", 8080, buffer, sizeof buffer), "[::1]:8080");
    EXPECT_STREQ(http_client_host_header("mgr.example", 80, buffer, sizeof buffer),
                 "mgr.example:80");
    EXPECT_EQ(http_client_host_header("mgr.example", 80, buffer, 5), nullptr);
}
