// Socket layer of the connection record: buffered receives (pipelining),
// time-outs, the stop flag, end of stream, sends that must wait, and TLS on
// the same non-blocking socket.  Everything runs over socketpairs.
#include "http/http.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/pool.h"
#include "base/stab.h"
#include "http/https_util.h"
#include "http/ssl_util.h"

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds on the steady clock, truncated toward zero, so a wait of 999.9 ms reads as
// 999; the time-out checks therefore allow 10 ms below the configured value.
long elapsed_ms(Clock::time_point since)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// A connected pair: `conn` is the record on the non-blocking "server" end,
// `peer` the plain blocking descriptor of the other end.
class Pair {
public:
    // Only `local` is made non-blocking and given to the record, with no TLS session. `peer` stays
    // blocking, so write_peer waits when the socket buffer is full instead of failing.
    Pair()
    {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        local = fds[0];
        peer = fds[1];
        EXPECT_EQ(http_socket_make_nonblocking(local), 0);
        http_socket_init(&conn, local, nullptr);
    }
    // The record is cleaned up before its descriptor is closed; close_peer checks for -1, so a
    // test that already closed the peer end does not close it twice.
    ~Pair()
    {
        http_socket_cleanup(&conn);
        close(local);
        close_peer();
    }
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;

    // A short write fails the test. Because the peer end blocks, a write larger than the socket
    // buffers waits until the record's side reads, which is why the larger writes below run on
    // their own thread.
    void write_peer(const std::string& bytes)
    {
        ASSERT_EQ(write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void close_peer()
    {
        if (peer >= 0) close(peer);
        peer = -1;
    }

    int local = -1;
    int peer = -1;
    http_socket_t conn{};
};

// Gives the sentinel "<failed>" when http_read_line reports failure, so tests can compare text in
// both cases; the buffer is HTTP_LINE_MAX bytes, the size the line-limit test probes.
std::string read_line(http_socket_t* conn)
{
    char buffer[HTTP_LINE_MAX];
    if (!http_read_line(conn, 16, buffer, sizeof buffer)) return "<failed>";
    return buffer;
}

}  // namespace

// Both requests arrive in one write, so the record must keep the bytes after the first body in its
// own buffer. The last check shows that reading the second header consumed exactly up to its blank
// line.
TEST(Http, PipelinedRequestsInOneWriteAreReadAsTwo)
{
    Pair pair;
    pair.write_peer(
        "POST /first HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"
        "GET /second HTTP/1.0\r\nHost: h\r\n\r\n");

    int method, version;
    char* uri = nullptr;
    ASSERT_EQ(http_read_request_line(&pair.conn, &method, &uri, &version), 1);
    EXPECT_STREQ(uri, "/first");
    pool_default_free(uri);
    stab_t* header = http_read_header(&pair.conn);
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(stab_getu(header, "content-length"), 5u);
    stab_delete(header);
    char body[6] = {};
    // Reading exactly the Content-Length of 5 bytes leaves the stream positioned at "GET"; reading
    // more would swallow the start of the second request.
    ASSERT_EQ(http_socket_read_exact(&pair.conn, body, 5), 1);
    EXPECT_STREQ(body, "hello");

    ASSERT_EQ(http_read_request_line(&pair.conn, &method, &uri, &version), 1);
    EXPECT_STREQ(uri, "/second");
    EXPECT_EQ(method, HTTP_METHOD_GET);
    EXPECT_EQ(version, HTTP_VERSION_1_0);
    pool_default_free(uri);
    header = http_read_header(&pair.conn);
    ASSERT_NE(header, nullptr);
    EXPECT_STREQ(stab_get(header, "Host"), "h");
    stab_delete(header);
    EXPECT_EQ(http_socket_buffered(&pair.conn), 0u);
}

// The line read pulls all 14 bytes into the buffer at once. The 3-byte receive is served from that
// buffer, leaving 8 - 3 = 5 bytes, and those 5 come back before the "IJ" written later.
TEST(Http, ReceiveServesBufferedBytesBeforeTheSocket)
{
    Pair pair;
    pair.write_peer("line\r\nABCDEFGH");
    EXPECT_EQ(read_line(&pair.conn), "line");
    char piece[4];
    ASSERT_EQ(http_socket_recv(&pair.conn, piece, 3), 3);
    EXPECT_EQ(std::string(piece, 3), "ABC");
    EXPECT_EQ(http_socket_buffered(&pair.conn), 5u);
    pair.write_peer("IJ");
    std::vector<char> rest(64);
    std::string got;
    // A loop, because the 5 buffered bytes and the 2 on the socket may come back in separate
    // receives; 7 = 5 + 2.
    while (got.size() < 7) {
        const int n = http_socket_recv(&pair.conn, rest.data(), static_cast<int>(rest.size()));
        ASSERT_GT(n, 0);
        got.append(rest.data(), static_cast<size_t>(n));
    }
    EXPECT_EQ(got, "DEFGHIJ");
}

TEST(Http, LinesSpanningManyReceivesAndBareLineFeeds)
{
    Pair pair;
    // The 5 ms pauses make each piece likely to arrive in its own receive, so a line has to be
    // assembled across several receives.
    std::thread writer([&] {
        for (const char* piece : {"par", "tial", " li", "ne\r", "\n", "bare\n", "cr\r\r\n"}) {
            pair.write_peer(piece);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    EXPECT_EQ(read_line(&pair.conn), "partial line");
    // A lone line feed ends a line just as a carriage return and line feed do.
    EXPECT_EQ(read_line(&pair.conn), "bare");
    EXPECT_EQ(read_line(&pair.conn), "cr\r");  // only the carriage return before the feed goes
    writer.join();
}

TEST(Http, LineLimitIsTheBufferLessItsTerminator)
{
    Pair pair;
    // The first line is HTTP_LINE_MAX - 1 characters plus its feed, which just fills the buffer
    // with its terminating zero. The second has HTTP_LINE_MAX characters and no feed, one more
    // than fits. The writes run on a thread so that a blocking write cannot stall the reader.
    std::thread writer([&] {
        pair.write_peer(std::string(HTTP_LINE_MAX - 1, 'a') + "\n");
        pair.write_peer(std::string(HTTP_LINE_MAX, 'b'));
    });
    char buffer[HTTP_LINE_MAX];
    ASSERT_EQ(http_read_line(&pair.conn, 16, buffer, sizeof buffer), 1);
    EXPECT_EQ(std::strlen(buffer), static_cast<size_t>(HTTP_LINE_MAX - 1));
    // 10000 bytes without a line feed do not fit a 10000-byte buffer.
    EXPECT_EQ(http_read_line(&pair.conn, 16, buffer, sizeof buffer), 0);
    writer.join();
}

// At end of stream a partial line is not returned as a line. The read fails and the record's
// hs_eof is set.
TEST(Http, PartialLineAtEndOfStreamFails)
{
    Pair pair;
    pair.write_peer("no line feed");
    pair.close_peer();
    EXPECT_EQ(read_line(&pair.conn), "<failed>");
    EXPECT_EQ(pair.conn.hs_eof, 1);
}

// Nothing is written, so the receive can only end by time-out: it returns -1 with ETIMEDOUT. The
// bounds of 990 and 3000 ms allow for truncation and scheduling.
TEST(Http, ReceiveTimesOutAfterTheConfiguredTime)
{
    Pair pair;
    http_socket_set_timeout(&pair.conn, 1000);
    char byte;
    const auto start = Clock::now();
    errno = 0;
    EXPECT_EQ(http_socket_recv(&pair.conn, &byte, 1), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    const long ms = elapsed_ms(start);
    EXPECT_GE(ms, 990);
    EXPECT_LT(ms, 3000);
    // A time-out is not the end of the stream: data arriving later is read.
    EXPECT_EQ(pair.conn.hs_eof, 0);
    pair.write_peer("x");
    EXPECT_EQ(http_socket_recv(&pair.conn, &byte, 1), 1);
}

// Four pieces 300 ms apart take about 1200 ms, which is more than the 1000 ms time-out. The line
// is still read because each wait for one receive is timed on its own.
TEST(Http, TimeoutCoversEachReceiveNotTheWholeLine)
{
    Pair pair;
    http_socket_set_timeout(&pair.conn, 1000);
    // Together the pieces take longer than the time-out; each alone does not.
    std::thread writer([&] {
        for (int i = 0; i < 4; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            pair.write_peer("ab");
        }
        pair.write_peer("\n");
    });
    EXPECT_EQ(read_line(&pair.conn), "abababab");
    writer.join();
}

// No time-out is set and nothing arrives, so only the flag set from another thread after 100 ms
// can end the receive. The bound of 100 ms plus one HTTP_WAIT_SLICE_MS plus 700 ms of slack checks
// that the wait sees the flag within a slice.
TEST(Http, StopFlagEndsWaitsWithinOneSlice)
{
    Pair pair;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        http_socket_set_stop(&pair.conn, 1);
    });
    char byte;
    const auto start = Clock::now();
    EXPECT_EQ(http_socket_recv(&pair.conn, &byte, 1), -1);
    EXPECT_LT(elapsed_ms(start), 100 + HTTP_WAIT_SLICE_MS + 700);
    stopper.join();
    EXPECT_EQ(http_socket_stopped(&pair.conn), 1);
    // Once stopped, a send that would have to wait gives up as well.
    std::vector<char> big(8 << 20, 'x');
    EXPECT_EQ(http_socket_send(&pair.conn, big.data(), static_cast<int>(big.size())), -1);
}

// Once end of stream is seen, send returns -1 without a system call, which errno left at 0 shows.
// A null record also gives -1. A second receive still returns 0, so the end-of-stream state
// persists.
TEST(Http, AfterPeerClosesReceiveIsEndAndSendIsRefusedWithoutTheSocket)
{
    Pair pair;
    pair.close_peer();
    char byte;
    EXPECT_EQ(http_socket_recv(&pair.conn, &byte, 1), 0);
    EXPECT_EQ(pair.conn.hs_eof, 1);
    errno = 0;
    EXPECT_EQ(http_socket_send(&pair.conn, "x", 1), -1);
    EXPECT_EQ(errno, 0);  // no system call was made
    EXPECT_EQ(http_socket_send(nullptr, "x", 1), -1);
    EXPECT_EQ(http_socket_recv(&pair.conn, &byte, 1), 0);
}

TEST(Http, SendToAClosedPeerFailsWithoutSignal)
{
    Pair pair;
    pair.close_peer();
    // Without MSG_NOSIGNAL this would end the test program with SIGPIPE.
    EXPECT_LT(http_socket_send(&pair.conn, "data", 4), 0);
}

// 3 MiB read on another thread while the send waits for buffer space. A position-dependent pattern
// makes any lost, repeated or reordered byte change the comparison.
TEST(Http, LargeSendWaitsForTheReaderAndDeliversEveryByte)
{
    Pair pair;
    std::string data(3 << 20, '\0');
    // For example, byte 4096 is (4096 * 7 + 1) mod 256 = 1, whereas the i * 7 term alone would
    // repeat 0 there, so whole blocks cannot be swapped unnoticed.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
    std::string received;
    std::thread reader([&] {
        char buffer[65536];
        ssize_t n;
        while ((n = read(pair.peer, buffer, sizeof buffer)) > 0)
            received.append(buffer, static_cast<size_t>(n));
    });
    EXPECT_EQ(http_socket_send(&pair.conn, data.data(), static_cast<int>(data.size())),
              static_cast<int>(data.size()));
    // Shutting down the record's write side gives the reader end of stream, so its loop ends and
    // join returns.
    shutdown(pair.local, SHUT_WR);
    reader.join();
    EXPECT_TRUE(received == data);
    // After a completed send, http_send_slice() is back at HTTP_SEND_SLICE_INITIAL.
    EXPECT_EQ(http_send_slice(), HTTP_SEND_SLICE_INITIAL);
}

// The peer never reads, so 8 MiB fills the buffers. With a 400 ms time-out the send gives up with
// ETIMEDOUT well inside 3000 ms.
TEST(Http, SendToAPeerThatNeverReadsTimesOut)
{
    Pair pair;
    http_socket_set_timeout(&pair.conn, 400);
    std::vector<char> big(8 << 20, 'x');
    const auto start = Clock::now();
    errno = 0;
    EXPECT_EQ(http_socket_send(&pair.conn, big.data(), static_cast<int>(big.size())), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_LT(elapsed_ms(start), 3000);
}

// A record made from descriptor -1 with no session starts in plain mode. set_peer stores numeric
// address text and a host-order port for IPv6 and IPv4, and returns 0 for an AF_UNIX address.
TEST(Http, PeerRecordGivesNumericTextAndPort)
{
    http_socket_t* conn = http_socket_new(-1, nullptr);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->hs_mode, HTTP_MODE_PLAIN);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    // Ports in socket addresses are in network byte order, hence htons; the record reports 4093 in
    // host order.
    v6.sin6_port = htons(4093);
    v6.sin6_addr = in6addr_loopback;
    ASSERT_EQ(http_socket_set_peer(conn, reinterpret_cast<sockaddr*>(&v6), sizeof v6), 1);
    EXPECT_STREQ(conn->hs_peer.ha_name, "::1");
    EXPECT_EQ(conn->hs_peer.ha_port, 4093);
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(80);
    v4.sin_addr.s_addr = htonl(0x7f000001);
    ASSERT_EQ(http_socket_set_peer(conn, reinterpret_cast<sockaddr*>(&v4), sizeof v4), 1);
    EXPECT_STREQ(conn->hs_peer.ha_name, "127.0.0.1");
    EXPECT_EQ(conn->hs_peer.ha_port, 80);
    sockaddr unix_address{};
    unix_address.sa_family = AF_UNIX;
    EXPECT_EQ(http_socket_set_peer(conn, &unix_address, sizeof unix_address), 0);
    http_socket_delete(conn);
}

// http_socket_wait aborts when none of the HTTP_WAIT_MASK bits are given. The expected message is
// a regular expression, so its parentheses are escaped.
TEST(HttpDeathTest, WaitWithoutFlagsIsAProgrammingError)
{
    Pair pair;
    EXPECT_DEATH(http_socket_wait(&pair.conn, 0, 10), "0 != \\(flags & HTTP_WAIT_MASK\\)");
}

// ---- TLS -------------------------------------------------------------------

namespace {

// Deleters that let unique_ptr release the OpenSSL objects with their own free functions.
struct CtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// One certificate for the whole program: RSA key generation is slow.
const char* test_certificate()
{
    // A function-local static is initialised once, under the language's thread-safe
    // initialisation, and the text is kept for the rest of the program.
    static char* pem = https_self_signed_certificate("localhost", nullptr, nullptr);
    return pem;
}

// A socketpair with TLS sessions on both ends, not yet handshaken: `server`
// on the record's end, `client` on a second record over the peer end.
class TlsPair {
public:
    // The peer end is made non-blocking as well, because the client record drives its own waits.
    // Each session gets its descriptor before the records are set up. Both records get 5000 ms
    // time-outs, so a stuck handshake fails instead of hanging.
    TlsPair()
    {
        EXPECT_EQ(ssl_util_init(), 1);
        server_ctx.reset(SSL_CTX_new(TLS_server_method()));
        client_ctx.reset(SSL_CTX_new(TLS_client_method()));
        EXPECT_NE(test_certificate(), nullptr);
        EXPECT_EQ(https_setup_certificate(test_certificate(), server_ctx.get()), 1);
        server_ssl.reset(SSL_new(server_ctx.get()));
        client_ssl.reset(SSL_new(client_ctx.get()));
        EXPECT_EQ(http_socket_make_nonblocking(pair.peer), 0);
        SSL_set_fd(server_ssl.get(), pair.local);
        SSL_set_fd(client_ssl.get(), pair.peer);
        http_socket_init(&pair.conn, pair.local, server_ssl.get());
        http_socket_init(&client, pair.peer, client_ssl.get());
        http_socket_set_timeout(&pair.conn, 5000);
        http_socket_set_timeout(&client, 5000);
    }
    // Only the client record is cleaned up here. pair.conn is cleaned up by Pair's destructor,
    // which runs last because pair is the first member.
    ~TlsPair() { http_socket_cleanup(&client); }

    // Both handshakes, the client's on a thread of its own.
    void handshake()
    {
        // Each side waits for the other's messages, so the two handshakes must run at the same
        // time; on one thread they would wait until the time-out.
        int client_rc = 0;
        std::thread client_side([&] { client_rc = http_socket_tls_connect(&client, nullptr); });
        int error = -1;
        EXPECT_EQ(http_socket_tls_accept(&pair.conn, &error), 1);
        EXPECT_EQ(error, SSL_ERROR_NONE);
        client_side.join();
        EXPECT_EQ(client_rc, 1);
    }

    Pair pair;
    CtxPtr server_ctx, client_ctx;
    SslPtr server_ssl, client_ssl;
    http_socket_t client{};
};

}  // namespace

TEST(Http, TlsRoundTripWithPipelinedRequestsAndLargeReply)
{
    TlsPair tls;
    tls.handshake();
    EXPECT_EQ(tls.pair.conn.hs_mode, HTTP_MODE_TLS);

    const std::string requests =
        "GET /one HTTP/1.1\r\nAuthorization: Basic dTpw\r\n\r\nGET /two HTTP/1.1\r\n\r\n";
    // The two requests go through the client's session as one stream, and the server must still
    // split them at their blank lines.
    ASSERT_EQ(http_socket_send(&tls.client, requests.data(), static_cast<int>(requests.size())),
              static_cast<int>(requests.size()));
    for (const char* path : {"/one", "/two"}) {
        int method, version;
        char* uri = nullptr;
        ASSERT_EQ(http_read_request_line(&tls.pair.conn, &method, &uri, &version), 1);
        EXPECT_STREQ(uri, path);
        pool_default_free(uri);
        stab_t* header = http_read_header(&tls.pair.conn);
        ASSERT_NE(header, nullptr);
        stab_delete(header);
    }

    // A reply larger than the socket buffers makes both ends wait.
    std::string reply(2 << 20, 'r');
    reply.back() = '\n';
    std::string received;
    // The reader stops on a zero or negative receive, so a failed send cannot leave join waiting
    // forever.
    std::thread reader([&] {
        std::vector<char> buffer(50000);
        while (received.size() < reply.size()) {
            const int n =
                http_socket_recv(&tls.client, buffer.data(), static_cast<int>(buffer.size()));
            if (n <= 0) break;
            received.append(buffer.data(), static_cast<size_t>(n));
        }
    });
    // 2 MiB is more than the socket buffers hold, so the server's send has to wait for write space
    // while the reader thread drains the client side.
    EXPECT_EQ(http_socket_send(&tls.pair.conn, reply.data(), static_cast<int>(reply.size())),
              static_cast<int>(reply.size()));
    reader.join();
    EXPECT_TRUE(received == reply);

    // Close notification: the client sees the end of the stream.
    EXPECT_EQ(http_socket_shutdown(&tls.pair.conn), 0);
    char byte;
    // After the close notification, the client's receive returns 0 and sets hs_eof.
    EXPECT_EQ(http_socket_recv(&tls.client, &byte, 1), 0);
    EXPECT_EQ(tls.client.hs_eof, 1);
}

TEST(Http, TlsHandshakeIsBoundedByTheTimeout)
{
    TlsPair tls;
    http_socket_set_timeout(&tls.pair.conn, 400);
    // The client never says hello.
    int error = 0;
    const auto start = Clock::now();
    errno = 0;
    // The server is waiting for the client's first message, so the time-out returns at most 0,
    // sets errno to ETIMEDOUT and reports SSL_ERROR_WANT_READ through error.
    EXPECT_LE(http_socket_tls_accept(&tls.pair.conn, &error), 0);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(error, SSL_ERROR_WANT_READ);
    const long ms = elapsed_ms(start);
    EXPECT_GE(ms, 390);
    EXPECT_LT(ms, 2500);
}

TEST(Http, TlsHandshakeRefusesGarbageAndSurvivesAClosedPeer)
{
    TlsPair tls;
    tls.pair.write_peer("GET / HTTP/1.1\r\n\r\n");
    int error = 0;
    // A plain-text request in place of a hello fails the accept with an error other than WANT_READ
    // or NONE. ERR_clear_error then empties OpenSSL's per-thread error queue so the second part
    // starts clean.
    EXPECT_LE(http_socket_tls_accept(&tls.pair.conn, &error), 0);
    EXPECT_NE(error, SSL_ERROR_WANT_READ);
    EXPECT_NE(error, SSL_ERROR_NONE);
    ERR_clear_error();

    // A TLS send to a peer that has gone must not raise SIGPIPE.
    TlsPair second;
    second.handshake();
    second.pair.close_peer();
    std::vector<char> data(1 << 20, 'z');
    // Once the peer is gone the send stops short of the full size. Reaching the next line shows
    // that no SIGPIPE ended the process.
    EXPECT_LT(http_socket_send(&second.pair.conn, data.data(), static_cast<int>(data.size())),
              static_cast<int>(data.size()));
    ERR_clear_error();
}
