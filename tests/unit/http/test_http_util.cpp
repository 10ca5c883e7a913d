// Message pieces: request lines, header blocks, status lines, Basic
// credentials, URI splitting, HTTP dates, names and address text; and the
// replay of inputs the fuzzers once found troublesome.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <regex.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "base/base64.h"
#include "base/pool.h"
#include "base/stab.h"
#include "http/http.h"
#include "runtime/syslog.h"
#include "runtime/tracelog.h"
#include "support.h"

namespace {

// The record's end of a socketpair fed with bytes by a writer thread (so
// inputs larger than the socket buffers work); the peer end is closed after
// them unless asked to stay open.
class Feed {
public:
    // The 2000 ms time-out bounds each read, so a test expecting more bytes than were sent fails
    // instead of hanging. The writer uses MSG_NOSIGNAL, so a closed record end cannot raise
    // SIGPIPE.
    explicit Feed(const std::string& bytes, bool close_after = true)
    {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        local_ = fds[0];
        peer_ = fds[1];
        EXPECT_EQ(http_socket_make_nonblocking(local_), 0);
        http_socket_init(&conn, local_, nullptr);
        http_socket_set_timeout(&conn, 2000);
        writer_ = std::thread([this, bytes, close_after] {
            size_t done = 0;
            while (done < bytes.size()) {
                const ssize_t n =
                    send(peer_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
            if (close_after) shutdown(peer_, SHUT_WR);
        });
        // Inputs under 64 KiB are fully in the socket before reading starts. Larger ones keep
        // being written while the record reads, and the destructor joins the writer.
        if (bytes.size() < 65536) writer_.join();  // small inputs are all there at once
    }
    // local_ is closed before the join, so a writer still blocked on a large input gets an error
    // from send and exits; peer_ is closed only after that.
    ~Feed()
    {
        http_socket_cleanup(&conn);
        close(local_);
        if (writer_.joinable()) writer_.join();
        close(peer_);
    }
    Feed(const Feed&) = delete;
    Feed& operator=(const Feed&) = delete;

    // Everything the record's end sent.
    std::string sent()
    {
        // Shutting down the record's write side lets the blocking read on the peer end stop at end
        // of stream once everything sent has been collected.
        shutdown(local_, SHUT_WR);
        std::string out;
        char buffer[4096];
        ssize_t n;
        while ((n = read(peer_, buffer, sizeof buffer)) > 0)
            out.append(buffer, static_cast<size_t>(n));
        return out;
    }

    http_socket_t conn{};

private:
    int local_ = -1;
    int peer_ = -1;
    std::thread writer_;
};

struct RequestLine {
    int ok = 0;
    int method = -1;
    int version = -1;
    std::string uri;
    // Tells a URI that was never returned apart from an empty one.
    bool uri_null = true;
};

// Each call gets a fresh socketpair. The URI is copied before it is freed, and pool_default_free
// is also reached when the read failed and uri is null.
RequestLine read_request(const std::string& bytes)
{
    Feed feed(bytes);
    RequestLine r;
    char* uri = nullptr;
    r.ok = http_read_request_line(&feed.conn, &r.method, &uri, &r.version);
    r.uri_null = uri == nullptr;
    if (uri) r.uri = uri;
    pool_default_free(uri);
    return r;
}

// Tracing of the "httpd" module into a temporary directory.
class TraceCapture {
public:
    // Points the log files at a temporary directory and turns on full tracing for "httpd". The
    // destructor resets verbosity and modules, so later tests do not trace.
    TraceCapture()
    {
        syslog_force_directory(dir_.path().c_str());
        tracelog_set_verbosity(255);
        tracelog_set_module_enabled("httpd", 1);
    }
    ~TraceCapture()
    {
        tracelog_set_verbosity(0);
        tracelog_clear_enabled_modules();
    }
    std::string trace() const { return tvx_test::read_file(dir_.file("trace.log")); }
    std::string log() const { return tvx_test::read_file(dir_.file("application.log")); }

private:
    tvx_test::TempDir dir_;
};

}  // namespace

TEST(HttpUtil, RequestLines)
{
    struct Case {
        const char* bytes;
        int ok, method, version;
        const char* uri;
    };
    // Method names match case-sensitively ("get" is unknown) while the version does not
    // ("http/1.0" is accepted). Blank lines before the request line are skipped. A line without a
    // version is accepted with HTTP_VERSION_NONE. On failure no URI is returned.
    const Case cases[] = {
        {"GET /apis/XMLrequest HTTP/1.1\r\n", 1, HTTP_METHOD_GET, HTTP_VERSION_1_1,
         "/apis/XMLrequest"},
        {"GET /path\r\n", 1, HTTP_METHOD_GET, HTTP_VERSION_NONE, "/path"},
        {"POST /x http/1.0\r\n", 1, HTTP_METHOD_POST, HTTP_VERSION_1_0, "/x"},
        {"get /x HTTP/1.1\r\n", 1, HTTP_METHOD_UNKNOWN, HTTP_VERSION_1_1, "/x"},
        {"PUT /x HTTP/1.1\r\n", 1, HTTP_METHOD_UNKNOWN, HTTP_VERSION_1_1, "/x"},
        {"\r\n\n\r\nGET /after-blank-lines HTTP/1.1\r\n", 1, HTTP_METHOD_GET, HTTP_VERSION_1_1,
         "/after-blank-lines"},
        // Two spaces after the method make an empty field: four fields.
        {"GET  /path HTTP/1.1\r\n", 0, -1, -1, nullptr},
        {"GET / HTTP/1.1 extra\r\n", 0, -1, -1, nullptr},
        {"GET\r\n", 0, -1, -1, nullptr},
        {" \r\n", 0, -1, -1, nullptr},
        {"GET / HTTP/2.0\r\n", 0, -1, -1, nullptr},
        {"GET / HTTP/1.1x\r\n", 0, -1, -1, nullptr},
        {"GET / HTTP/1.1", 0, -1, -1, nullptr},  // no line feed before the end
        {"", 0, -1, -1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        const RequestLine r = read_request(c.bytes);
        EXPECT_EQ(r.ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(r.method, c.method);
            EXPECT_EQ(r.version, c.version);
            EXPECT_EQ(r.uri, c.uri);
        } else {
            EXPECT_TRUE(r.uri_null);
        }
    }
}

TEST(HttpUtil, RequestLineRefusalsAreLoggedWithTheirReason)
{
    TraceCapture capture;
    // Console echo is off, so the messages are checked only in the application log file.
    syslog_echo_to_console(0);
    read_request("GET  /p HTTP/1.1\r\n");
    read_request("GET\r\n");
    read_request("GET / HTTP/9\r\n");
    const std::string log = capture.log();
    EXPECT_NE(log.find("Malformed request line \"GET  /p HTTP/1.1\""), std::string::npos) << log;
    EXPECT_NE(log.find("No URI in request line \"GET\""), std::string::npos) << log;
    EXPECT_NE(log.find("Malformed HTTP version \"GET / HTTP/9\""), std::string::npos) << log;
}

TEST(HttpUtil, HeaderBlock)
{
    // Names are matched without regard to case, and whitespace after the colon is trimmed, tab
    // included. A line without a colon is dropped, an empty value is kept as "", and a value keeps
    // any later colons. That leaves four entries.
    Feed feed(
        "Content-Length:   12\r\n"
        "no colon on this line\r\n"
        "X-Empty:\r\n"
        "Host: a\r\n"
        "host:\tb\r\n"
        "X-Colons: a:b: c\r\n"
        "\r\n"
        "GET /next HTTP/1.1\r\n");
    stab_t* header = http_read_header(&feed.conn);
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(stab_getu(header, "CONTENT-LENGTH"), 12u);
    EXPECT_STREQ(stab_get(header, "Content-Length"), "12");
    EXPECT_STREQ(stab_get(header, "X-Empty"), "");
    EXPECT_STREQ(stab_get(header, "Host"), "b");  // a repeated name keeps the last value
    EXPECT_STREQ(stab_get(header, "X-Colons"), "a:b: c");
    EXPECT_EQ(stab_size(header), 4);
    stab_delete(header);
    // The next request stays readable.
    char line[HTTP_LINE_MAX];
    ASSERT_EQ(http_read_line(&feed.conn, 16, line, sizeof line), 1);
    EXPECT_STREQ(line, "GET /next HTTP/1.1");
}

TEST(HttpUtil, HeaderBlockFailures)
{
    {
        Feed cut_short("Host: a\r\n");  // end of stream before the empty line
        EXPECT_EQ(http_read_header(&cut_short.conn), nullptr);
    }
    {
        Feed too_long("X: " + std::string(HTTP_LINE_MAX, 'v') + "\r\n\r\n");
        EXPECT_EQ(http_read_header(&too_long.conn), nullptr);
    }
    {
        // Many short lines: the block as a whole is bounded.
        std::string many;
        // The loop runs until the text exceeds HTTP_HEADER_BLOCK_MAX. Each line is about 110
        // bytes, far under the line limit, so only the block limit can refuse it.
        for (int i = 0; many.size() <= HTTP_HEADER_BLOCK_MAX; ++i)
            many += "X-" + std::to_string(i) + ": " + std::string(100, 'v') + "\r\n";
        // The peer stays open, so end of stream cannot be what makes the read fail.
        Feed flood(many + "\r\n", false);
        EXPECT_EQ(http_read_header(&flood.conn), nullptr);
    }
}

// Whether the bytes so far let the server answer, or the connection must
// wait in the poller for more: never ready before the head can be read
// without waiting, always ready once it can.
TEST(HttpUtil, HeadReadiness)
{
    // The cases show that the blank line ending the headers makes a head ready. So does a request
    // line without a version, or one that is refused. Blank lines in front of the request line are
    // skipped and never count as a head.
    const struct {
        const char* bytes;
        bool ready;
    } cases[] = {
        {"", false},
        {"GET / HTTP/1.1", false},
        {"GET / HTTP/1.1\r\n", false},
        {"GET / HTTP/1.1\r\nHost: x\r\n", false},
        {"GET / HTTP/1.1\r\nHost: x\r\n\r", false},
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", true},
        {"GET / HTTP/1.1\r\n\r\n", true},
        {"GET / HTTP/1.1\n\n", true},
        {"GET / HTTP/1.0\nHost: x\n\nPOST", true},
        {"\r\n\r\n\nGET / HTTP/1.1\r\n", false},
        {"\r\n\r\n\nGET / HTTP/1.1\r\n\r\n", true},
        {"\r\n\r\n", false},
        // Answered (or refused) from the request line alone.
        {"GET /\r\n", true},
        {"GET\r\n", true},
        {"GET / HTTP/1.1 extra\r\n", true},
    };
    for (const auto& c : cases) {
        const std::string bytes = c.bytes;
        EXPECT_EQ(c.ready, 1 == http_head_ready(reinterpret_cast<const unsigned char*>(bytes.data()),
                                           bytes.size()))
            << bytes;
    }
}

TEST(HttpUtil, CredentialsNeverReachTheTrace)
{
    TraceCapture capture;
    const std::string secret = "s3cret:pass";
    char* encoded = base64_encode(("alice:" + secret).c_str());
    const std::string authorization = std::string("Basic ") + encoded;
    pool_default_free(encoded);

    // The peer stays open, because the header is written back through the same socket.
    Feed feed(
        "authorization: " + authorization + "\r\nProxy-Authorization: Basic Zm9vOmJhcg==\r\n\r\n",
        false);
    stab_t* header = http_read_header(&feed.conn);
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(authorization, stab_get(header, "Authorization"));
    // The header goes out with the name as it was received; the trace shows the value only as
    // asterisks.
    EXPECT_EQ(http_write_header(&feed.conn, header), 1);
    char* password = nullptr;
    char* user = http_auth_to_username_password(stab_get(header, "Authorization"), &password);
    ASSERT_NE(user, nullptr);
    EXPECT_STREQ(user, "alice");
    EXPECT_EQ(password, secret);
    pool_default_free(user);
    stab_delete(header);
    // Values that are refused are not logged either.
    EXPECT_EQ(http_auth_to_username_password("Bearer s3cret-token", &password), nullptr);
    char* no_colon = base64_encode("s3cretnocolon");
    EXPECT_EQ(http_auth_to_username_password((std::string("Basic ") + no_colon).c_str(), &password),
              nullptr);
    pool_default_free(no_colon);

    const std::string trace = capture.trace() + capture.log();
    EXPECT_NE(trace.find("Read: authorization: ********"), std::string::npos) << trace;
    EXPECT_NE(trace.find("Write: authorization: ********"), std::string::npos) << trace;
    EXPECT_NE(trace.find("HTTP auth username: \"alice\" password: \"********\""), std::string::npos)
        << trace;
    EXPECT_EQ(trace.find("s3cret"), std::string::npos) << trace;
    EXPECT_EQ(trace.find(authorization.substr(6)), std::string::npos) << trace;
    EXPECT_EQ(trace.find("Zm9vOmJhcg"), std::string::npos) << trace;
}

TEST(HttpUtil, BasicCredentials)
{
    struct Case {
        const char* authorization;
        const char* user;  // null: refused
        const char* password;
    };
    const Case cases[] = {
        {"Basic dXNlcjpwYTpzczp3b3Jk", "user", "pa:ss:word"},  // user:pa:ss:word
        {"bAsIc dXNlcjo=", "user", ""},                        // user:
        {"Basic OnB3", "", "pw"},                              // :pw
        {"Basic dXNlcg==", nullptr, nullptr},                  // no colon
        {"Digest dXNlcjpwdw==", nullptr, nullptr},
        {"Basic", nullptr, nullptr},
        {"", nullptr, nullptr},
        {nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.authorization ? c.authorization : "(null)");
        // Primed with a non-null value, so the cases can show that a refusal sets the password to
        // null.
        char* password = reinterpret_cast<char*>(1);
        char* user = http_auth_to_username_password(c.authorization, &password);
        if (!c.user) {
            EXPECT_EQ(user, nullptr);
            EXPECT_EQ(password, nullptr);
            continue;
        }
        ASSERT_NE(user, nullptr);
        EXPECT_STREQ(user, c.user);
        EXPECT_STREQ(password, c.password);
        pool_default_free(user);  // frees the password with it
    }
}

TEST(HttpUtil, StatusLineAndHeaderBlockOnTheWire)
{
    // No input and no close: the socket is used only for writing. A null or empty reason gives a
    // status line with nothing after the code. A header table is followed by its blank line, so an
    // empty table writes only a blank line, and print_line adds the line ending.
    Feed feed("", false);
    EXPECT_EQ(http_write_response_line(&feed.conn, 200, "OK"), 1);
    EXPECT_EQ(http_write_response_line(&feed.conn, 204, nullptr), 1);
    EXPECT_EQ(http_write_response_line(&feed.conn, 100, ""), 1);
    stab_t* header = stab_new("Content-Type", "text/xml", nullptr);
    EXPECT_EQ(http_write_header(&feed.conn, header), 1);
    stab_t* empty = stab_new(nullptr);
    EXPECT_EQ(http_write_header(&feed.conn, empty), 1);
    EXPECT_EQ(http_print_line(&feed.conn, 16, "%s-%d", "line", 7), 1);
    stab_delete(header);
    stab_delete(empty);
    EXPECT_EQ(feed.sent(),
              "HTTP/1.1 200 OK\r\nHTTP/1.1 204\r\nHTTP/1.1 100\r\n"
              "Content-Type: text/xml\r\n\r\n\r\nline-7\r\n");
}

TEST(HttpUtil, UriSplitting)
{
    struct Case {
        const char* uri;
        int ok;
        const char *scheme, *authority, *path, *query;
    };
    const Case cases[] = {
        {"http://host.example:8080/apis/x?y=1", 1, "http", "host.example:8080", "/apis/x", "y=1"},
        {"/apis/x", 1, nullptr, nullptr, "/apis/x", nullptr},
        {"HTTPS://h/", 1, "HTTPS", "h", "/", nullptr},
        {"//h-1:/p", 1, nullptr, "h-1:", "/p", nullptr},
        {"/a?b?c", 1, nullptr, nullptr, "/a", "b?c"},
        {"?q", 1, nullptr, nullptr, "", "q"},
        {"", 1, nullptr, nullptr, "", nullptr},
        {"http://10.0.0.1/x", 0, nullptr, nullptr, nullptr, nullptr},
        {"ftp://h/x", 0, nullptr, nullptr, nullptr, nullptr},
        {"http://h:80x/", 0, nullptr, nullptr, nullptr, nullptr},
        {"relative/path", 0, nullptr, nullptr, nullptr, nullptr},
        {"*", 0, nullptr, nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        http_uri_t parts{};
        ASSERT_EQ(http_qapid_parse_uri(c.uri, &parts), c.ok);
        auto check = [](const char* got, const char* want) {
            if (want)
                EXPECT_STREQ(got, want);
            else
                EXPECT_EQ(got, nullptr);
        };
        check(parts.hu_scheme, c.scheme);
        check(parts.hu_authority, c.authority);
        check(parts.hu_path, c.path);
        check(parts.hu_query, c.query);
        http_uri_free(&parts);
    }
}

// The split follows this expression exactly (POSIX leftmost-longest
// matching decides between the absolute form and a path starting with
// "//"); random texts over the characters that matter must split the same.
TEST(HttpUtil, UriSplittingAgreesWithItsRegularExpression)
{
    regex_t expression;
    ASSERT_EQ(
        regcomp(&expression,
                "^((([hH][tT][tT][pP][sS]?):)?//(([a-zA-Z][-a-zA-Z0-9]*(\\.[a-zA-Z][-a-zA-Z0-9]*)*)"
                "(:([0-9]*))?))?((/[^?]*)?)(\\?(.*))?$",
                REG_EXTENDED),
        0);
    // The newline, 0xff and space lie outside the grammar, so they test rejection.
    const std::string alphabet = "hHtTpPsSaZ09-.:/?x\n\xff ";
    std::mt19937 random(20261212);
    // Groups that did not take part have rm_so of -1 and become nullopt, which compares equal to a
    // null part.
    auto group = [](const std::string& text, const regmatch_t& m) -> std::optional<std::string> {
        if (m.rm_so < 0) return std::nullopt;
        return text.substr(m.rm_so, m.rm_eo - m.rm_so);
    };
    auto part = [](const char* p) -> std::optional<std::string> {
        if (!p) return std::nullopt;
        return std::string(p);
    };
    // n % 6 cycles through the prefixes, followed by 0 to 9 random characters.
    const std::string prefixes[] = {"", "//", "http://", "HTTPS://", "http:", "//a"};
    for (int n = 0; n < 20000; ++n) {
        std::string uri = prefixes[n % 6];
        const int length = static_cast<int>(random() % 10);
        for (int i = 0; i < length; ++i) uri += alphabet[random() % alphabet.size()];
        SCOPED_TRACE(uri);
        // By counting parentheses in the expression, group 3 is the scheme, group 4 the authority,
        // group 9 the path and group 12 the query; m[0] is the whole match, hence 13 entries.
        regmatch_t m[13];
        const bool matches = regexec(&expression, uri.c_str(), 13, m, 0) == 0;
        http_uri_t parts{};
        ASSERT_EQ(http_qapid_parse_uri(uri.c_str(), &parts), matches ? 1 : 0);
        if (matches) {
            EXPECT_EQ(part(parts.hu_scheme), group(uri, m[3]));
            EXPECT_EQ(part(parts.hu_authority), group(uri, m[4]));
            EXPECT_EQ(part(parts.hu_path), group(uri, m[9]));
            EXPECT_EQ(part(parts.hu_query), group(uri, m[12]));
        }
        http_uri_free(&parts);
    }
    regfree(&expression);
}

TEST(HttpUtil, HttpDates)
{
    // Sunday 6 November 1994, 08:49:37 GMT.
    const time_t instant = 784111777;
    struct Case {
        const char* text;
        time_t expected;
    };
    // Three layouts are accepted and leading spaces are skipped. Month names are case-sensitive.
    // Days that do not exist, hour 24, minute 60, day 0, and a missing time or zone all give 0.
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", instant},
        {"Sunday, 06-Nov-94 08:49:37 GMT", instant},
        {"Sun Nov  6 08:49:37 1994", instant},
        {"  Sun, 6 Nov 1994 08:49:37 GMT", instant},
        {"Xyz, 06 Nov 1994 08:49:37 GMT", instant},  // the weekday is not checked
        {"Thu, 01-Jan-70 00:00:01 GMT", 1},
        {"Tue, 01-Jan-69 00:00:00 GMT", 3124224000},  // two-digit years below 70 are 20xx
        {"Thu, 29 Feb 1996 00:00:00 GMT", 825552000},
        {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
        {"Mon, 31 Apr 2000 00:00:00 GMT", 0},
        {"Thu, 29 Feb 1900 00:00:00 GMT", 0},
        {"Sun, 30 Feb 1996 00:00:00 GMT", 0},
        {"Sun, 06 nov 1994 08:49:37 GMT", 0},
        {"Sun, 06 Nov 1994 24:00:00 GMT", 0},
        {"Sun, 06 Nov 1994 08:60:00 GMT", 0},
        {"Sun, 00 Nov 1994 08:49:37 GMT", 0},
        {"Sun, 06 Nov 1994 08:49:37", 0},
        {"Sun, 06 Nov 1994", 0},
        {"Sun,", 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(http_parse_date(c.text), c.expected);
    }
    // A null text also gives 0.
    EXPECT_EQ(http_parse_date(nullptr), 0);
}

TEST(HttpUtil, HttpDatesAreGreenwichTimeInAnyLocalZone)
{
    const char* saved = std::getenv("TZ");
    const std::string old = saved ? saved : "";
    // Under POSIX rules "XYZ-5" is a zone five hours ahead of Greenwich. Getting the same value as
    // in Greenwich shows that parsing ignores the local zone. TZ is restored before the check, so
    // a failure does not leave the zone changed.
    setenv("TZ", "XYZ-5", 1);
    tzset();
    const time_t t = http_parse_date("Sun, 06 Nov 1994 08:49:37 GMT");
    if (saved)
        setenv("TZ", old.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    EXPECT_EQ(t, 784111777);
}

TEST(HttpUtil, MethodAndVersionNames)
{
    EXPECT_EQ(http_method_from_string("GET"), HTTP_METHOD_GET);
    EXPECT_EQ(http_method_from_string("POST"), HTTP_METHOD_POST);
    EXPECT_EQ(http_method_from_string("Post"), HTTP_METHOD_UNKNOWN);
    EXPECT_EQ(http_method_from_string(nullptr), HTTP_METHOD_UNKNOWN);
    EXPECT_STREQ(http_method_to_string(HTTP_METHOD_GET), "GET");
    EXPECT_STREQ(http_method_to_string(HTTP_METHOD_POST), "POST");
    // A value that names no method gives "Unknown", and no version gives the empty string.
    EXPECT_STREQ(http_method_to_string(7), "Unknown");
    EXPECT_STREQ(http_version_to_string(HTTP_VERSION_NONE), "");
    EXPECT_STREQ(http_version_to_string(HTTP_VERSION_1_0), "HTTP/1.0");
    EXPECT_STREQ(http_version_to_string(HTTP_VERSION_1_1), "HTTP/1.1");
}

TEST(HttpUtil, AddressText)
{
    char text[64];
    const unsigned char v4[4] = {192, 168, 0, 17};
    EXPECT_STREQ(http_ntop(AF_INET, v4, text, sizeof text), "192.168.0.17");
    in6_addr v6{};
    ASSERT_EQ(inet_pton(AF_INET6, "fe80::1:2", &v6), 1);
    EXPECT_STREQ(http_ntop(AF_INET6, &v6, text, sizeof text), "fe80::1:2");
    EXPECT_EQ(http_ntop(AF_INET, v4, text, 5), nullptr);
}

// ---- Fuzzer regressions ----------------------------------------------------

namespace {

// Reads the whole file in binary mode, so zero bytes and line endings are kept.
std::string read_bytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Looks in TVX_TEST_SOURCE_DIR, or the current directory when that is unset. A missing directory
// means zero inputs, not a failure. Each regular file is fed once and named in failure messages.
template <typename Fn>
int replay(const char* target, Fn feed)
{
    const char* source = std::getenv("TVX_TEST_SOURCE_DIR");
    const std::filesystem::path dir =
        std::filesystem::path(source ? source : ".") / "tests/fuzz/regressions" / target;
    int count = 0;
    if (!std::filesystem::is_directory(dir)) return count;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        SCOPED_TRACE(entry.path().string());
        feed(read_bytes(entry.path()));
        ++count;
    }
    return count;
}

}  // namespace

// Nothing is compared: each saved input only has to run through parsing and freeing without
// failing a check or ending the program.
TEST(HttpUtil, FuzzerRegressionsStaySound)
{
    replay("http_request", [](const std::string& bytes) {
        Feed feed(bytes);
        int method, version;
        char* uri = nullptr;
        // The URI and header are parsed only when the request line was accepted, as the server
        // itself would.
        if (http_read_request_line(&feed.conn, &method, &uri, &version)) {
            http_uri_t parts{};
            http_qapid_parse_uri(uri, &parts);
            http_uri_free(&parts);
            stab_delete(http_read_header(&feed.conn));
        }
        pool_default_free(uri);
    });
    replay("http_uri", [](const std::string& bytes) {
        http_uri_t parts{};
        // Building a string from c_str() cuts the input at its first zero byte, so the parser gets
        // the C string it expects.
        http_qapid_parse_uri(std::string(bytes.c_str()).c_str(), &parts);
        http_uri_free(&parts);
    });
    replay("http_date", [](const std::string& bytes) { http_parse_date(bytes.c_str()); });
    replay("http_auth", [](const std::string& bytes) {
        char* password = nullptr;
        pool_default_free(http_auth_to_username_password(bytes.c_str(), &password));
    });
}
