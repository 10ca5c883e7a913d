// The API client against scripted peers: statuses, reply shapes, stalls,
// request bytes per server type, connect failures, reserved ports and the
// ZSM framing.
#include "api/ox_client.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "http/http.h"
#include "scripted_peer.h"
#include "support.h"
#include "xml/ox.h"

using tvx_test::ScriptedPeer;

namespace {

// The smallest reply that passes: a tarvex root with one passed results child. Most peers send it,
// and the debug tests look for it verbatim in captured output, so changing it changes those
// expectations too.
const std::string kOne =
    "<tarvex version='1.0'><results status=\"passed\"><v>1</v></results></tarvex>";

// Plain copy of a results element's fields, so checks can run after the element itself has been
// freed.
struct Outcome {
    bool passed;
    int error_number;
    std::string reason;
    std::string root;
};

Outcome outcome_of(ox_elem* results)
{
    // The reason attribute is looked up first, so an absent reason becomes an empty string and the
    // starts-with checks below still work.
    Outcome o{ox_results_status(results) != 0, ox_results_errno(results),
              ox_attr_get(results, "reason") ? ox_results_reason(results) : "",
              ox_elem_name(results)};
    // Frees the element it was given, so a caller must not touch results after this returns.
    ox_elem_free(results);
    return o;
}

// Builds an HTTP agent handle for a loopback peer with admin credentials. The stall tests pass a
// timeout of 1 so the client gives up long before the peer's 3000 stall ends.
ox_server_t* handle_for(uint16_t port, int timeout = 5)
{
    ox_server_t* server = ox_server_open("127.0.0.1", 1, 0);
    ox_server_set_server_type(server, OX_SERVER_AGENT);
    ox_server_set_transport(server, OX_TRANSPORT_HTTP, nullptr, port);
    ox_server_set_timeout(server, timeout);
    ox_server_set_admin_user(server, "cmdline", "secret");
    return server;
}

Outcome call(ox_server_t* server, const char* api = "system-get-version")
{
    // The request element has no children and is freed right after invoke. The results go to
    // outcome_of, which frees them.
    ox_elem* element = ox_elem_new(api);
    ox_elem* results = ox_server_invoke_elem(server, element);
    ox_elem_free(element);
    return outcome_of(results);
}

// The peer ignores the request and writes raw bytes unchanged, so status lines, headers and bodies
// can be scripted byte for byte. The handle is closed before the peer leaves scope.
Outcome call_with_reply(const std::string& raw, int timeout = 5)
{
    ScriptedPeer peer([&](int fd, const std::string&) { ScriptedPeer::write_all(fd, raw); });
    ox_server_t* server = handle_for(peer.port, timeout);
    Outcome o = call(server);
    ox_server_close(server);
    return o;
}

}  // namespace

// Every non-200 status fails. Only 401 and 407 give 13002; the rest give 13011. A status without
// its own text, such as 599, gets a message that quotes the number.
TEST(OxClient, StatusesGiveTheirTextsAndNumbers)
{
    struct Case {
        int status;
        const char* reason;
        int error_number;
    } cases[] = {
        {204, "HTTP POST - No content", 13011},
        {301, "HTTP POST - Moved permanently", 13011},
        {401, "HTTP POST - Authorization failed", 13002},
        {403, "HTTP POST - Forbidden", 13011},
        {404, "HTTP POST - URL not found", 13011},
        {407, "HTTP POST - Proxy authentication required", 13002},
        {500, "HTTP POST - Internal error", 13011},
        {503, "HTTP POST - Service unavailable", 13011},
        {599, "HTTP POST - failed, status code = 599", 13011},
    };
    for (const Case& c : cases) {
        // The reason phrase is always "Whatever", so the expected texts can only come from the
        // numeric status.
        Outcome o = call_with_reply("HTTP/1.1 " + std::to_string(c.status) + " Whatever\r\n\r\n");
        EXPECT_FALSE(o.passed) << c.status;
        EXPECT_EQ(o.reason, c.reason) << c.status;
        EXPECT_EQ(o.error_number, c.error_number) << c.status;
    }
}

// How the client reads the XML body. A single results child comes back as the element itself. Two
// results children return the tarvex root, whose status reads as not passed. An empty body, a
// wrong root, a missing results child and truncated XML each give their own results element.
TEST(OxClient, ReplyShapes)
{
    struct Case {
        std::string body;
        bool passed;
        int error_number;
        const char* reason_start;
        const char* root;
    } cases[] = {
        {kOne, true, -1, "", "results"},
        {"<tarvex><results status=\"passed\"/><results status=\"failed\" errno=\"1\"/></tarvex>",
         false, -1, "", "tarvex"},
        {"", false, 13011, "No elements in response", "results"},
        {"<other><results status=\"passed\"/></other>", false, 13011,
         "No tarvex element in response", "results"},
        {"<tarvex><nothing/></tarvex>", false, 13011, "No results element in response", "results"},
        {"<tarvex><results status=\"passed\">", false, 13001,
         "Parsing error in results: ", "results"},
    };
    for (const Case& c : cases) {
        Outcome o = call_with_reply(ScriptedPeer::http_reply(c.body));
        EXPECT_EQ(o.passed, c.passed) << c.body;
        EXPECT_EQ(o.root, c.root) << c.body;
        // Only results roots carry the client's errno and reason. For the tarvex root only passed
        // and root are compared.
        if (c.root == std::string("results")) {
            EXPECT_EQ(o.error_number, c.error_number) << c.body;
            // rfind(prefix, 0) == 0 is a starts-with test. Parse errors append the parser's own
            // text after the fixed prefix, so only the prefix is compared.
            EXPECT_EQ(o.reason.rfind(c.reason_start, 0), 0u) << o.reason;
        }
    }
}

TEST(OxClient, MalformedResponsesFailCleanly)
{
    // A 5000-byte status line. Like plain garbage, it is expected to end as "HTTP POST - Internal
    // error" rather than be read as a status.
    const std::string long_line(5000, 'x');
    struct Case {
        std::string raw;
        int error_number;
        const char* reason_start;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 12x\r\n\r\n" + kOne, 13001,
         "Parsing error in results: invalid Content-Length"},
        {"HTTP/1.1 200 OK " + long_line + "\r\n\r\n", 13011, "HTTP POST - Internal error"},
        {"garbage\r\n\r\n", 13011, "HTTP POST - Internal error"},
        // No Content-Length: read to the end of the stream.
        {"HTTP/1.1 200 OK\r\n\r\n" + kOne, -1, ""},
    };
    for (const Case& c : cases) {
        // Each malformed reply must still produce a results element: a bad Content-Length is a
        // 13001 parse error, and a missing one means the body is read until the peer closes.
        Outcome o = call_with_reply(c.raw);
        EXPECT_EQ(o.error_number, c.error_number) << o.reason;
        EXPECT_EQ(o.reason.rfind(c.reason_start, 0), 0u) << o.reason;
    }
}

// A stall before any status line gives "Timed out" with 13011. A stall part way through the body
// gives errno 60 and a different text, so the two read phases report timeouts differently.
TEST(OxClient, StallsBeforeTheStatusAndMidBodyTimeOut)
{
    {
        // Captures peer by reference so the handler can stall its own connection; nothing is
        // written at all.
        ScriptedPeer peer([&](int, const std::string&) { peer.stall(3000); });
        ox_server_t* server = handle_for(peer.port, 1);
        Outcome o = call(server);
        EXPECT_EQ(o.reason, "HTTP POST - Timed out");
        EXPECT_EQ(o.error_number, 13011);
        ox_server_close(server);
    }
    {
        ScriptedPeer peer([&](int fd, const std::string&) {
            std::string reply = ScriptedPeer::http_reply(kOne);
            // Drops the last 20 bytes, so the Content-Length header promises more body than ever
            // arrives.
            ScriptedPeer::write_all(fd, reply.substr(0, reply.size() - 20));
            peer.stall(3000);
        });
        ox_server_t* server = handle_for(peer.port, 1);
        Outcome o = call(server);
        EXPECT_EQ(o.reason, "Timeout. Could not read API response.");
        EXPECT_EQ(o.error_number, 60);
        // The handle stays usable.
        ScriptedPeer good([](int fd, const std::string&) {
            ScriptedPeer::write_all(fd, ScriptedPeer::http_reply(kOne));
        });
        // Pointing the same handle at a second, well-behaved peer shows that a read timeout leaves
        // nothing behind that blocks the next invoke.
        ox_server_set_port(server, good.port);
        EXPECT_TRUE(call(server).passed);
        ox_server_close(server);
    }
}

// The request line path and the DOCTYPE both depend on the server type. Types 2 and 3 share a path
// and differ only in DTD, as do types 0 and 4.
TEST(OxClient, RequestBytesPerServerType)
{
    struct Case {
        int type;
        const char* path;
        const char* dtd;
    } cases[] = {
        {0, "/servlets/tarvex.servlets.admin.XMLrequest_filer", "file:/etc/tarvex_filer.dtd"},
        {1, "/servlets/tarvex.servlets.admin.XMLrequest", "file:/etc/tarvex.dtd"},
        {2, "/apis/XMLrequest", "file:/etc/tarvex_agent.dtd"},
        {3, "/apis/XMLrequest", "file:/etc/tarvex_plx.dtd"},
        {4, "/servlets/tarvex.servlets.admin.XMLrequest_filer", "file:/etc/tarvex_cluster.dtd"},
    };
    for (const Case& c : cases) {
        ScriptedPeer peer([](int fd, const std::string&) {
            ScriptedPeer::write_all(fd, ScriptedPeer::http_reply(kOne));
        });
        ox_server_t* server = ox_server_open("127.0.0.1", 1, 3);
        // An accepted type returns 1; SettersCheckTheirRanges shows type 5 refused with 0.
        ASSERT_EQ(ox_server_set_server_type(server, c.type), 1);
        ox_server_set_port(server, peer.port);
        ox_server_set_admin_user(server, "cmdline", "pw");
        // The trailing arguments are name/value pairs ended by nullptr, so "a", "1" becomes
        // <a>1</a> inside the API element of the body.
        ox_elem* results = ox_server_invoke(server, "system-get-version", "a", "1", nullptr);
        EXPECT_TRUE(outcome_of(results).passed);
        ox_server_close(server);
        // One invoke sends exactly one request, and the handle is closed before the recorded bytes
        // are read.
        ASSERT_EQ(peer.requests().size(), 1u);
        // Content-Length is computed from this same body string, so the expected header always
        // matches the bytes that follow it.
        const std::string body =
            "<?xml version='1.0' encoding='utf-8' ?>\n<!DOCTYPE tarvex SYSTEM '" +
            std::string(c.dtd) +
            "'>\n<tarvex xmlns=\"urn:tarvex:host-agent:api\" "
            "version=\"1.3\"><system-get-version><a>1</a></system-get-version></tarvex>";
        // The whole request is compared byte for byte, so header order matters: Authorization,
        // then Host with the peer's port, then Content-Length, then the blank line and the body.
        const std::string expected = "POST " + std::string(c.path) +
                                     " HTTP/1.1\r\nAuthorization: Basic Y21kbGluZTpwdw==\r\n"
                                     "Host: 127.0.0.1:" +
                                     std::to_string(peer.port) +
                                     "\r\nContent-Length: " + std::to_string(body.size()) +
                                     "\r\n\r\n" + body;
        EXPECT_EQ(peer.requests()[0], expected);
    }
}

TEST(OxClient, NamespacePrefixAndNoCredentials)
{
    ScriptedPeer peer([](int fd, const std::string&) {
        ScriptedPeer::write_all(fd, ScriptedPeer::http_reply(kOne));
    });
    // No admin user is set on this handle, so the request must carry no Authorization header at
    // all.
    ox_server_t* server = ox_server_open("127.0.0.1", 1, 0);
    ox_server_set_port(server, peer.port);
    // The namespace prefix applies both to the root element name and to its xmlns attribute.
    ox_server_namespace(server, "na");
    call(server);
    ox_server_close(server);
    const std::string request = peer.requests().at(0);
    EXPECT_EQ(request.find("Authorization"), std::string::npos);
    EXPECT_NE(request.find("<na:tarvex na:xmlns="), std::string::npos) << request;
}

TEST(OxClient, Ipv6LiteralHostHeaderIsBracketed)
{
    ScriptedPeer peer(
        [](int fd, const std::string&) {
            ScriptedPeer::write_all(fd, ScriptedPeer::http_reply(kOne));
        },
        true);
    // The host is an IPv6 literal. Its colons would clash with the port separator, so the Host
    // header must wrap it in brackets.
    ox_server_t* server = ox_server_open("::1", 1, 0);
    ox_server_set_port(server, peer.port);
    EXPECT_TRUE(call(server).passed);
    ox_server_close(server);
    EXPECT_NE(peer.requests().at(0).find("\r\nHost: [::1]:" + std::to_string(peer.port) + "\r\n"),
              std::string::npos);
}

TEST(OxClient, RefusedPortGivesTheSocketError)
{
    // free_port gives a port with nothing listening, so connect fails. The socket error appears
    // negated inside the reason text and positive as the errno.
    ox_server_t* server = handle_for(tvx_test::free_port());
    Outcome o = call(server);
    EXPECT_EQ(o.reason, "Can't connect to host (err=-111).");
    EXPECT_EQ(o.error_number, 111);
    ox_server_close(server);
}

TEST(OxClient, ReservedPortAsRootAndUnprivileged)
{
    // Hosts-equiv style binds a reserved source port, which needs root, so the test is skipped for
    // other users.
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    {
        ScriptedPeer peer([](int fd, const std::string&) {
            ScriptedPeer::write_all(fd, ScriptedPeer::http_reply(kOne));
        });
        ox_server_t* server = handle_for(peer.port);
        ox_server_set_style(server, OX_STYLE_HOSTS_EQUIV);
        EXPECT_TRUE(call(server).passed);
        ox_server_close(server);
        ASSERT_EQ(peer.client_ports().size(), 1u);
        // The peer records the client's source port. Hosts-equiv must use one in 512..1023.
        EXPECT_LT(peer.client_ports()[0], 1024);
        EXPECT_GE(peer.client_ports()[0], 512);
    }
    // Unprivileged: a child that gave up root.
    const uint16_t port = tvx_test::free_port();
    pid_t child = fork();
    if (child == 0) {
        // The group is dropped before the user, because after setuid the process can no longer
        // change its group. A failure here exits 2, which the parent counts as a failure.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        ox_server_t* server = handle_for(port);
        ox_server_set_style(server, OX_STYLE_HOSTS_EQUIV);
        Outcome o = call(server);
        // The verdict travels in the exit code, because gtest expectations made inside a forked
        // child are not reported by the parent.
        _exit(o.reason == "No permission to use 'hostsequiv' authentication, must be root." &&
                      o.error_number == 1
                  ? 0
                  : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(OxClient, UnknownStyleAndStartupTwice)
{
    ox_server_t* server = ox_server_open("127.0.0.1", 1, 0);
    // Style 7 is no known style. It is rejected at invoke time with 13002, not when set.
    ox_server_set_style(server, 7);
    Outcome o = call(server);
    EXPECT_EQ(o.reason, "Unrecognized server authentication style");
    EXPECT_EQ(o.error_number, 13002);
    ox_server_set_style(server, OX_STYLE_ADMIN_LIBRARY);
    // The admin-library style fails at invoke when no administration library has been loaded.
    EXPECT_EQ(call(server).reason, "Failed to load tvxadmin.so");
    ox_server_close(server);

    char error[128];
    // Startup without the admin library works once until ox_shutdown. A second call returns 0 and
    // writes its message into error; after shutdown it succeeds again.
    ASSERT_EQ(ox_startup_without_tvxadmin(error, sizeof error), 1);
    EXPECT_EQ(ox_startup_without_tvxadmin(error, sizeof error), 0);
    EXPECT_STREQ(error, "ox_startup failed: already in use");
    ox_shutdown();
    EXPECT_EQ(ox_startup_without_tvxadmin(error, sizeof error), 1);
    ox_shutdown();
}

TEST(OxClient, SettersCheckTheirRanges)
{
    ox_server_t* server = ox_server_open("h", 1, 0);
    // A fresh handle starts on port 80. Each setter returns 0 for a value out of range: ports 0
    // and 65536, type 5 and a negative timeout.
    EXPECT_EQ(ox_server_get_port(server), 80);
    EXPECT_EQ(ox_server_set_port(server, 0), 0);
    EXPECT_EQ(ox_server_set_port(server, 65536), 0);
    EXPECT_EQ(ox_server_set_server_type(server, 5), 0);
    EXPECT_EQ(ox_server_set_timeout(server, -1), 0);
    ox_server_set_timeout(server, 3);
    // HTTPS is refused when called with a null third argument.
    EXPECT_EQ(ox_server_set_transport_type(server, OX_TRANSPORT_HTTPS, nullptr), 0);
    // Choosing ZSM style also switches the transport to ZSM, and the port then reads as 0.
    ox_server_set_style(server, OX_STYLE_ZSM);
    EXPECT_EQ(ox_server_get_transport_type(server), OX_TRANSPORT_ZSM);
    EXPECT_EQ(ox_server_get_port(server), 0);
    ox_server_close(server);
}

TEST(OxClient, XmlDebugEchoesTheRequestAndRawReplyOnly)
{
    ScriptedPeer peer([](int fd, const std::string&) {
        ScriptedPeer::write_all(fd, ScriptedPeer::http_reply(kOne));
    });
    // ScopedEnv sets XMLDEBUG only for this test. The flag it turns on is reset by hand after
    // capture.
    tvx_test::ScopedEnv env("XMLDEBUG", std::string("1"));
    ox_server_t* server = handle_for(peer.port);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(call(server).passed);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    // Resets the process-wide XML debug flag so later tests do not print parser traces.
    ox_xml_set_debug(0);
    ox_server_close(server);
    // The debug URL line brackets the host even for an IPv4 literal.
    EXPECT_EQ(err.rfind("OX_SERVER_INVOKE_ELEM:\nURL=::http://[127.0.0.1]:", 0), 0u) << err;
    EXPECT_NE(err.find("::XML DEBUG BEGIN::\n" + kOne + "::XML DEBUG END::\n"), std::string::npos)
        << err;
    // XMLDEBUG echoes the request and raw reply on stderr only. The parser's element trace on
    // stdout stays off.
    EXPECT_EQ(out.find("OX_XML_STARTELEMENT"), std::string::npos) << out;
}

TEST(OxClient, DebugStyleBypassesTheParse)
{
    ScriptedPeer peer([](int fd, const std::string&) {
        ScriptedPeer::write_all(fd, ScriptedPeer::http_reply(kOne));
    });
    ox_server_t* server = handle_for(peer.port);
    // Debug style skips parsing the reply. Invoke returns a failed results element with 13001,
    // prints INPUT and OUTPUT to stdout, and keeps the raw reply on the handle.
    ox_server_set_debugstyle(server, 1);
    testing::internal::CaptureStdout();
    Outcome o = call(server);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(o.reason, "debugging bypassed xml parsing");
    EXPECT_EQ(o.error_number, 13001);
    EXPECT_EQ(out.rfind("INPUT:\n<?xml", 0), 0u);
    EXPECT_NE(out.find("\nOUTPUT:\n" + kOne), std::string::npos);
    // The kept reply is exactly the HTTP body, without status line or headers.
    EXPECT_STREQ(ox_server_get_reply_copy(server), kOne.c_str());
    ox_server_close(server);
}

TEST(OxClient, ZsmOutcomes)
{
    // ZSM framing is a status line, a Content-length header, a blank line and the body. The length
    // is computed from kOne so the passing case reads the body exactly.
    const std::string head =
        "CordalI-D/1.0 200\r\nContent-length: " + std::to_string(kOne.size()) + "\r\n\r\n";
    struct Case {
        std::string raw;
        int error_number;
        const char* reason;
    } cases[] = {
        {head + kOne, -1, ""},
        {"CordalI-D/1.0 403\r\n", 13011, "ZSM - Forbidden"},
        {"Hello there\r\n", 13011,
         "ZSM - Can't decode the embedded status/outcome value from the reply"},
        {"CordalI-D/1.0 200\r\nContent-length: 1x\r\n\r\n", 13011,
         "ZSM - Can't decode the embedded 'Content-length' value from the reply"},
        {"CordalI-D/1.0 200\r\nContent-length: 5\r\nextra\r\n", 13057,
         "ZSM - Can't read reply header (line 3)"},
        {"", 13011, "ZSM - Server unexpectedly dropped the connection for this request"},
        {std::string(200, 'x') + "\r\n", 13057, "ZSM - Can't read reply header (line 1)"},
    };
    for (const Case& c : cases) {
        // Captures the case by reference. The peer thread runs while c is still alive in this loop
        // pass.
        ScriptedPeer peer([&](int fd, const std::string&) { ScriptedPeer::write_all(fd, c.raw); });
        ox_server_t* server = ox_server_open("127.0.0.1", 1, 0);
        ox_server_set_transport_type(server, OX_TRANSPORT_ZSM, nullptr);
        ox_server_set_port(server, peer.port);
        ox_server_set_timeout(server, 5);
        ox_server_set_admin_user(server, "u", "p");
        Outcome o = call(server);
        EXPECT_EQ(o.error_number, c.error_number) << c.raw;
        EXPECT_EQ(o.reason, c.reason) << c.raw;
        ox_server_close(server);
        // The request prefix is checked even when the reply fails. This shows each failure happens
        // after the protocol line and the User and Password headers were sent.
        const std::string request = peer.requests().at(0);
        EXPECT_EQ(request.rfind("CordalI-D/1.0\r\nUser: u\r\nPassword: p\r\nContent-length: ", 0),
                  0u);
    }
}

TEST(OxClient, ZsmHeaderOverLimitIsRefusedWhole)
{
    // The handler writes nothing. The peer only records whatever request bytes arrive.
    ScriptedPeer peer([](int, const std::string&) {});
    ox_server_t* server = ox_server_open("127.0.0.1", 1, 0);
    ox_server_set_transport_type(server, OX_TRANSPORT_ZSM, nullptr);
    ox_server_set_port(server, peer.port);
    // A 120-byte password pushes the header block over the client's limit. The whole block is
    // refused before anything is written, so the peer records no request at all.
    ox_server_set_admin_user(server, "u", std::string(120, 'p').c_str());
    Outcome o = call(server);
    EXPECT_EQ(o.reason, "ZSM - Can't write request headers");
    EXPECT_EQ(o.error_number, 13011);
    ox_server_close(server);
    EXPECT_TRUE(peer.requests().empty());
}

TEST(OxClient, AdministrationLibraryStyle)
{
    // RTLD_NOW loads the test administration library into the process before ox_startup, which
    // then succeeds with the admin-library style usable.
    void* fake = dlopen(TVX_FAKE_ADMIN_LIBRARY, RTLD_NOW);
    ASSERT_NE(fake, nullptr) << dlerror();
    char error[128];
    ASSERT_EQ(ox_startup(error, sizeof error), 1);
    ox_server_t* server = ox_server_open("filer", 1, 0);
    ox_server_set_style(server, OX_STYLE_ADMIN_LIBRARY);
    ox_elem* results = ox_server_invoke(server, "volume-list-info", nullptr);
    // The reply comes from the loaded library, not from any socket, since the handle's host has no
    // peer.
    EXPECT_TRUE(ox_results_status(results));
    EXPECT_GT(ox_child_get_int(results, "seen", 0), 100);
    ox_elem_free(results);
    // Two API names the library fails on in different ways. One gives an RPC reason with 13011;
    // the other gives the invoke error text.
    Outcome o = call(server, "fail-me");
    EXPECT_EQ(o.reason, "RPC Error - Permission denied");
    EXPECT_EQ(o.error_number, 13011);
    o = call(server, "no-reply");
    EXPECT_EQ(o.reason, "Error in QapiInvoke RPC");
    ox_server_close(server);
    // Shutdown runs while the library is still loaded; dlclose comes last.
    ox_shutdown();
    dlclose(fake);
}

// Replies the fuzzer found troublesome, and the seeds, read as a reply after
// an earlier parse on the same thread (so its kept parser is reused).
TEST(OxClient, FuzzRegressionsAndSeedsReplay)
{
    // Each input holds a path and raw bytes. The path is only used to label failures.
    const auto inputs = tvx_test::fuzz_inputs("ox_reply");
    for (const auto& input : inputs) {
        ox_elem_free(ox_xml_parse_string("<warm/>", -1, nullptr));
        int fds[2];
        // Each input is written whole and the write end is closed. The reader then sees exactly
        // those bytes followed by end of stream, with no server involved.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ASSERT_EQ(write(fds[1], input.bytes.data(), input.bytes.size()),
                  static_cast<ssize_t>(input.bytes.size()));
        close(fds[1]);
        // The reader is nonblocking and has a timeout, so a truncated input ends in a timeout
        // result instead of hanging the test.
        http_socket_make_nonblocking(fds[0]);
        http_socket_t* conn = http_socket_new(fds[0], nullptr);
        http_socket_set_timeout(conn, 1000);
        ox_elem* results = ox_read_reply(conn);
        // Any input, however broken, must produce a results element, never null.
        EXPECT_NE(results, nullptr) << input.path;
        ox_elem_free(results);
        http_socket_delete(conn);
        close(fds[0]);
    }
    // Stops an empty input set from letting the loop pass without checking anything.
    EXPECT_FALSE(inputs.empty());
}
