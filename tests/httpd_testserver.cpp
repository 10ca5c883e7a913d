// A small program around the HTTP server for end-to-end tests and load
// benchmarks: plain and TLS listeners on loopback with a few handlers.
//
//   httpd_testserver [--port N] [--tls-port N] [--parallelism N]
//                    [--timeout MS] [--address ADDR]
//
// Port 0 (the default) picks a free port.  Once listening it prints
// "READY <plain port> <tls port>" and serves until SIGTERM, SIGINT or the
// end of its standard input.
//
// Handlers: GET /fixed (a short fixed body), GET and POST /echo (request
// variables and the body), GET /chunked (a chunked response), POST /upload
// (body read piecewise, chunked or not, with Expect: 100-continue), GET
// /slow?MS (answers after MS milliseconds, at most 5000).
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "base/pool.h"
#include "base/stab.h"
#include "http/http.h"
#include "http/httpd.h"
#include "http/https_util.h"
#include "runtime/syslog.h"
#include "testserver_support.h"

namespace {

// Static storage, so fixed can point the response at it without copying and without setting
// rq_body_owned.
const char kFixedBody[] = "Hello from the Tarvex test server.\n";

// Gives the response a heap copy of text and sets rq_body_owned, unlike fixed, whose body is
// static. If the copy fails, it answers 500 and leaves the body unset.
void reply_copy(httpd_request_t* rq, const std::string& text)
{
    char* body = PSTRDUP(nullptr, text.c_str());
    if (!body) {
        httpd_error(rq, 500, "Internal Server Error");
        return;
    }
    rq->rq_response_body = body;
    rq->rq_response_body_length = text.size();
    rq->rq_body_owned = 1;
}

void fixed(httpd_request_t* rq, void*)
{
    rq->rq_response_body = kFixedBody;
    // sizeof counts the terminating NUL, so subtracting one gives the length of the visible text.
    rq->rq_response_body_length = sizeof kFixedBody - 1;
    stab_add(rq->rq_response_headers, "Content-Type", "text/plain");
}

void echo(httpd_request_t* rq, void*)
{
    std::string text;
    // Only variables present in rq_vars are written, one "NAME=value" line each, in this fixed
    // order. Absent ones are skipped, not printed empty.
    for (const char* name : {"REQUEST_METHOD", "SERVER_PROTOCOL", "REMOTE_ADDR", "REMOTE_HOSTNAME",
                             "REQUEST_URI", "QUERY_STRING", "SCRIPT_NAME", "PATH_INFO"}) {
        const char* value = stab_get_def(rq->rq_vars, name, nullptr);
        if (value) text += std::string(name) + "=" + value + "\n";
    }
    text += std::string("scheme=") + rq->rq_scheme + "\n";
    // The body is copied by its explicit length, so embedded NUL bytes survive. There is no body
    // line when rq_body is null.
    if (rq->rq_body) text += "body=" + std::string(rq->rq_body, rq->rq_body_length) + "\n";
    stab_add(rq->rq_response_headers, "Content-Type", "text/plain");
    reply_copy(rq, text);
}

void chunked(httpd_request_t* rq, void*)
{
    // separator is threaded through every chunk call: begin fills it, each write receives its
    // address, and end gets the last value.
    const char* separator = nullptr;
    httpd_begin_chunking(rq, &separator);
    // The headers must go out before the first chunk is written.
    httpd_flush_response_headers(rq);
    for (const char* piece : {"first piece;", "second, a little longer piece;", "end"})
        httpd_write_chunk(rq, piece, std::strlen(piece), &separator);
    httpd_end_chunking(rq, nullptr, separator);
}

void upload(httpd_request_t* rq, void*)
{
    // A client sending Expect: 100-continue waits for the interim response. So it is acknowledged
    // and written, with an empty header table, before any body read.
    if (strcasecmp(stab_get(rq->rq_headers, "Expect"), "100-continue") == 0) {
        stab_t* empty = stab_new(nullptr);
        httpd_acknowledge_expect_continue(rq);
        http_write_header(rq->rq_connection, empty);
        stab_delete(empty);
    }
    // A chunked body ends when httpd_read_chunk yields a null piece. A plain body ends after
    // Content-Length bytes, which is 0 when the header is absent.
    const bool coded = httpd_in_chunking(rq);
    const unsigned long wanted = stab_getlu_def(rq->rq_headers, "Content-Length", 0);
    std::string body;
    for (;;) {
        // With a wanted length of 0, the loop leaves before any read.
        if (!coded && body.size() >= wanted) break;
        char* piece = nullptr;
        size_t length = 0;
        // A false return is a read failure and answers 400. A true return with a null piece marks
        // the end of the body.
        if (!httpd_read_chunk(rq, &piece, &length)) {
            httpd_error(rq, 400, "Bad Request");
            return;
        }
        if (!piece) break;
        body.append(piece, length);
        // Each piece comes from the default pool and is freed as soon as it has been appended.
        pool_default_free(piece);
    }
    // A plain body that stopped short of Content-Length, for example 10 of 20 bytes, is refused
    // with 400.
    if (!coded && body.size() != wanted) {
        httpd_error(rq, 400, "Bad Request");
        return;
    }
    // The reply reports the full byte count but echoes at most the first 64 bytes.
    reply_copy(rq, "received " + std::to_string(body.size()) + " bytes: " + body.substr(0, 64));
}

void slow(httpd_request_t* rq, void*)
{
    // A missing query counts as "0", and text that isn't a number reads as 0. Values above 5000
    // are capped, so "?9000" sleeps 5000 ms.
    const long ms = std::min(std::atol(rq->rq_query ? rq->rq_query : "0"), 5000L);
    // A negative value sleeps 0 ms, while the reply still reports the value itself, for example
    // "slept -5 ms".
    std::this_thread::sleep_for(std::chrono::milliseconds(std::max(ms, 0L)));
    reply_copy(rq, "slept " + std::to_string(ms) + " ms\n");
}

// Returns the number after the first argument equal to name. The last argument is never taken as a
// name, since no value follows it. A non-numeric value gives 0.
unsigned option(int argc, char** argv, const char* name, unsigned def)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return unsigned(std::strtoul(argv[i + 1], nullptr, 10));
    return def;
}

}  // namespace

int main(int argc, char** argv)
{
    // The signals are blocked before httpd_new, so any thread the server starts inherits the block
    // and only wait_for_stop receives them.
    const sigset_t stop_signals = tvx_testserver::block_stop_signals();

    const char* address = tvx_testserver::text_option(argc, argv, "--address", "127.0.0.1");
    httpd_t* server = httpd_new(option(argc, argv, "--parallelism", 8));
    if (!server) return 1;
    httpd_set_receive_timeout(server, option(argc, argv, "--timeout", HTTPD_RECEIVE_TIMEOUT_MS));
    httpd_register_handler(server, HTTP_METHOD_GET, "/fixed", fixed, nullptr);
    httpd_register_handler(server, HTTP_METHOD_GET, "/echo", echo, nullptr);
    httpd_register_handler(server, HTTP_METHOD_POST, "/echo", echo, nullptr);
    httpd_register_handler(server, HTTP_METHOD_GET, "/chunked", chunked, nullptr);
    // Only /upload gets HTTPD_HANDLER_OWN_BODY; its handler reads the body itself through
    // httpd_read_chunk.
    httpd_register_handler_flags(server, HTTP_METHOD_POST, "/upload", HTTPD_HANDLER_OWN_BODY,
                                 upload, nullptr);
    httpd_register_handler(server, HTTP_METHOD_GET, "/slow", slow, nullptr);

    // The plain listener is added first, so it is index 0. With port 0, the port actually bound is
    // read back from the listener.
    if (!httpd_add_listener(server, address, option(argc, argv, "--port", 0), nullptr)) return 1;
    const unsigned plain = httpd_listener_port(server, 0);
    unsigned tls = 0;
    // Any --tls value other than "off" adds the TLS listener as index 1, with a fresh self-signed
    // certificate for "localhost".
    if (std::strcmp(tvx_testserver::text_option(argc, argv, "--tls", "on"), "off") != 0) {
        char* certificate = https_self_signed_certificate("localhost", nullptr, nullptr);
        if (!certificate ||
            !httpd_add_listener(server, address, option(argc, argv, "--tls-port", 0), certificate))
            return 1;
        pool_default_free(certificate);
        tls = httpd_listener_port(server, 1);
    }
    // With TLS off, the second number is 0. The flush matters because the test reads this line
    // through a pipe, where stdout is buffered.
    std::printf("READY %u %u\n", plain, tls);
    std::fflush(stdout);

    // Blocks until a stop signal or the end of stdin; only then is the server deleted.
    tvx_testserver::wait_for_stop(stop_signals);
    httpd_delete(server);
    return 0;
}
