// API server: dispatch of request documents through in-memory registrations,
// the reply framing, the input and output checks, the masking of secret
// inputs in request traces, and the handler support functions.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/qapid.h"
#include "base/pool.h"
#include "runtime/syslog.h"
#include "runtime/testpoint.h"
#include "runtime/tracelog.h"
#include "support.h"
#include "xml/api_util.h"
#include "xml/ox.h"

namespace {

// Exact prefix of every reply: XML declaration, the DOCTYPE naming the DTD address given to
// qapi_server_new, and the tarvex opening tag with version 1.3 and the namespace. run strips it
// when unchanged.
const std::string kHead =
    "<?xml version='1.0' encoding='UTF-8' ?>\n"
    "<!DOCTYPE tarvex SYSTEM 'http://host:4092/tarvex_agent.dtd'>\n"
    "<tarvex version='1.3' xmlns='" QAPI_XMLNS "'>\n";

// What the handlers saw, for the checks.
struct Seen {
    // API names in the order their handlers ran. Tests use it to see which APIs were dispatched
    // and which were never reached.
    std::vector<std::string> calls;
    std::string user, remote, app_name, api_intent, password;
    void* handler_context = nullptr;
    std::string refuse;  // API name the permission callback refuses
    // Last user seen by the permission callback. It is written under a lock because concurrent
    // requests call the callback at once.
    std::string permission_user;
};

void echo_handler(ox_apicontext* context, ox_elem* input, ox_elem* results)
{
    // The handler context is the Seen passed at registration. The concurrency test registers null
    // and uses a handler that never reads it.
    auto* seen = static_cast<Seen*>(context->ac_handler_context);
    seen->calls.push_back(ox_elem_name(input));
    seen->user = context->ac_user;
    seen->remote = context->ac_remote_addr;
    // Null app-name and api-intent become "(none)", so tests can tell absent attributes from empty
    // ones.
    seen->app_name = context->ac_app_name ? context->ac_app_name : "(none)";
    seen->api_intent = context->ac_api_intent ? context->ac_api_intent : "(none)";
    const char* password = ox_child_get_string(input, "password");
    if (password) seen->password = password;
    const char* text = ox_child_get_string(input, "text");
    // echo is always added, empty when text is absent. A passing call therefore always shows
    // <echo></echo>.
    ox_child_add_string(results, "echo", text ? text : "");
}

// Fails in its own results, which must not stop the document.
void failing_handler(ox_apicontext* context, ox_elem* input, ox_elem* results)
{
    // Records the call before failing, so tests can see that a later API still ran.
    static_cast<Seen*>(context->ac_handler_context)->calls.push_back(ox_elem_name(input));
    ox_results_set_failed(results, API_ERR_NOT_SUPPORTED, "Operation not supported");
}

// Adds an output nobody declared: caught only by the output check.
void extra_output_handler(ox_apicontext* context, ox_elem* input, ox_elem* results)
{
    // junk is in no declaration list, so only the output check can notice it.
    static_cast<Seen*>(context->ac_handler_context)->calls.push_back(ox_elem_name(input));
    ox_child_add_string(results, "junk", "x");
}

int permission(const char* api, const char* user, void* server_context, char* reason)
{
    // Returns 0 to allow the call, or API_ERR_PERMISSION with a reason written into the caller's
    // buffer. It records the user before deciding, so even allowed calls leave their user.
    auto* seen = static_cast<Seen*>(server_context);
    {
        // Concurrent requests call it from several threads at once.
        static std::mutex lock;
        std::lock_guard guard(lock);
        seen->permission_user = user;
    }
    // refuse starts empty and no API name is empty, so everything is allowed unless a test sets
    // it.
    if (seen->refuse != api) return 0;
    // The reason is cut to QAPI_REASON_SIZE bytes. The dispatcher reports it as the API's results
    // with 13003.
    std::snprintf(reason, QAPI_REASON_SIZE, "Access to /api/%s denied for %s", api, user);
    return API_ERR_PERMISSION;
}

// Each list ends with an all-null entry. Flags mark an input optional, secret (masked in request
// traces) or an output; echo is the one output the echo API must give once the output check is on.
const qapi_elem_decl_t kEchoDecls[] = {
    {"text", "string", QAPI_ELEM_OPTIONAL, 0},
    {"password", "string", QAPI_ELEM_OPTIONAL | QAPI_ELEM_SECRET, 0},
    {"echo", "string", QAPI_ELEM_OUTPUT, 0},
    {nullptr, nullptr, 0, 0},
};
// role-name has no flags, so it is required. count and flag carry CHECK_FORM, so their text is
// checked. limit is declared integer without that bit and passes any non-empty text; options is
// structured and taken as is.
const qapi_elem_decl_t kRoleDecls[] = {
    {"role-name", "string", 0, 0},
    {"count", "integer", QAPI_ELEM_OPTIONAL | QAPI_ELEM_INTEGER | QAPI_ELEM_CHECK_FORM, 0},
    {"limit", "integer", QAPI_ELEM_OPTIONAL | QAPI_ELEM_INTEGER, 0},
    {"flag", "boolean", QAPI_ELEM_OPTIONAL | QAPI_ELEM_BOOLEAN | QAPI_ELEM_CHECK_FORM, 0},
    {"label", "string", QAPI_ELEM_OPTIONAL | QAPI_ELEM_NONEMPTY, 0},
    {"options", "admin-option-info[]", QAPI_ELEM_OPTIONAL, 0},
    {nullptr, nullptr, 0, 0},
};
// An empty list: test-extra-output's junk child is undeclared.
const qapi_elem_decl_t kNoDecls[] = {{nullptr, nullptr, 0, 0}};

// test-foreign is registered under service "other". The server below is created as "agent", so
// dispatch never finds it.
const qapi_spec_t kSpecs[] = {
    {"agent", "test-echo", echo_handler, "administrator", 0, -1, 0, kEchoDecls},
    {"agent", "test-role", echo_handler, "administrator", 0, -1, 0, kRoleDecls},
    {"agent", "test-fail", failing_handler, "administrator", 0, -1, 0, kNoDecls},
    {"agent", "test-extra-output", extra_output_handler, "administrator", 0, -1, 0, kNoDecls},
    {"other", "test-foreign", echo_handler, "administrator", 0, -1, 0, kNoDecls},
    {nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
};

class Server {
public:
    Server()
    {
        // The same Seen serves as the permission callback's context and as every handler's
        // context, so both can be checked after one request.
        server_ =
            qapi_server_new("agent", "http://host:4092/tarvex_agent.dtd", permission, &seen, 1, 3);
        EXPECT_NE(server_, nullptr);
        // The array registration returns 1 when every entry of kSpecs was added.
        EXPECT_EQ(qapi_add_handler_array(server_, kSpecs, &seen), 1);
    }
    ~Server() { qapi_server_free(server_); }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The reply to a request document, without the three header lines when
    // they are the usual ones.
    std::string run(const std::string& request, const char* user = "builtin*admin")
    {
        char* reply = qapi_execute(server_, user, request.c_str(), "10.1.2.3");
        EXPECT_NE(reply, nullptr);
        if (!reply) return "";
        std::string text = reply;
        // Replies are pool memory and are freed with pool_free and a null pool.
        pool_free(nullptr, reply);
        // The header is stripped only when it matches kHead exactly. A reply with a replaced DTD
        // address, or any other header, comes back whole.
        if (text.compare(0, kHead.size(), kHead) == 0) return text.substr(kHead.size());
        return text;
    }
    std::string run_api(const std::string& apis, const char* version = "1.3")
    {
        // Defaults to version 1.3, the only version the server supports above 0.9.
        return run(std::string("<tarvex version='") + version + "'>" + apis + "</tarvex>");
    }

    qapi_server_t* server_ = nullptr;
    Seen seen;
};

// Attributes come in the attribute table's own order.
std::string failed(int number, const std::string& reason)
{
    // Example: failed(13001, "x") gives <results reason="x" status="failed" errno="13001"/>. The
    // reason is inserted unescaped, so callers pass text that is already escaped, as with a&amp;b.
    return "<results reason=\"" + reason + "\" status=\"failed\" errno=\"" +
           std::to_string(number) + "\"/>";
}

}  // namespace

TEST(Qapid, ReplyFramingByteForByte)
{
    Server s;
    // An empty tarvex root yields the header and the closing tag with no results. A null remote
    // address still gets a reply.
    char* reply = qapi_execute(s.server_, "u", "<tarvex/>", nullptr);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(std::string(reply), kHead + "</tarvex>");
    pool_free(nullptr, reply);

    // Escaped input text is unescaped for the handler and escaped again in the reply. Each API
    // gets its own results element, in document order.
    EXPECT_EQ(s.run("<tarvex><test-echo><text>a&amp;b</text></test-echo>"
                    "<test-echo><text>2</text></test-echo></tarvex>"),
              "<results status=\"passed\"><echo>a&amp;b</echo></results>"
              "<results status=\"passed\"><echo>2</echo></results></tarvex>");

    // A replaced DTD address shows in the next reply.
    ASSERT_EQ(qapi_set_dtd_uri(s.server_, "file:/x.dtd"), 0);
    reply = qapi_execute(s.server_, "u", "<tarvex/>", nullptr);
    ASSERT_NE(reply, nullptr);
    EXPECT_NE(std::string(reply).find("<!DOCTYPE tarvex SYSTEM 'file:/x.dtd'>\n"),
              std::string::npos);
    pool_free(nullptr, reply);
}

TEST(Qapid, DocumentAndVersionErrors)
{
    struct Case {
        const char* request;
        std::string reply;
    };
    // The root must be exactly lowercase tarvex. The version must have major.minor form. Any
    // version above 1.3 fails the whole document, even when it holds APIs, which then never run;
    // 0.9 is accepted.
    const Case cases[] = {
        {"<tarvex><test-echo/></tarvex>", "<results status=\"passed\"><echo></echo></results>"},
        {"<other/>", failed(13001, "No tarvex element in API request")},
        {"<Tarvex/>", failed(13001, "No tarvex element in API request")},
        {"<tarvex version='1.3'/>", ""},
        {"<tarvex version='0.9'/>", ""},
        {"<tarvex version='1'/>", failed(13010, "invalid version format")},
        {"<tarvex version='x.y'/>", failed(13010, "invalid version format")},
        {"<tarvex version='1.4'/>",
         failed(13010, "Version 1.4 was requested, but only 1.3 is supported.")},
        {"<tarvex version='2.0'/>",
         failed(13010, "Version 2.0 was requested, but only 1.3 is supported.")},
        {"<tarvex version='2.0'><test-echo/></tarvex>",
         failed(13010, "Version 2.0 was requested, but only 1.3 is supported.")},
    };
    for (const Case& c : cases) {
        Server s;
        // Every reply ends with </tarvex>, failed ones included, so the case table leaves it out.
        EXPECT_EQ(s.run(c.request), c.reply + "</tarvex>") << c.request;
    }

    // Text that is no XML: the parser's message with 13001.
    Server s;
    // The parser's wording varies, so only the frame and 13001 are fixed. No handler runs for a
    // document that does not parse.
    const std::string reply = s.run("<tarvex><unclosed></tarvex>");
    EXPECT_EQ(reply.find("<results reason=\""), 0u) << reply;
    EXPECT_NE(reply.find("errno=\"13001\"/></tarvex>"), std::string::npos) << reply;
    EXPECT_TRUE(s.seen.calls.empty());
}

TEST(Qapid, UnknownApiStopsTheDocument)
{
    Server s;
    // An unknown API ends the document. The test-echo after it gets no results at all and its
    // handler never runs.
    EXPECT_EQ(s.run_api("<test-echo/><nope/><test-echo/>"),
              "<results status=\"passed\"><echo></echo></results>" +
                  failed(13001, "Unable to find API: nope") + "</tarvex>");
    EXPECT_EQ(s.seen.calls.size(), 1u);

    // Registered under another service name: not found either.
    EXPECT_EQ(s.run_api("<test-foreign/>"),
              failed(13001, "Unable to find API: test-foreign") + "</tarvex>");
    // Names are matched exactly.
    EXPECT_EQ(s.run_api("<TEST-ECHO/>"),
              failed(13001, "Unable to find API: TEST-ECHO") + "</tarvex>");

    // A handler that fails in its own results does not stop the loop.
    s.seen.calls.clear();
    // A handler failing inside its own results is not a dispatch failure, so the next API still
    // runs and both calls are recorded.
    EXPECT_EQ(s.run_api("<test-fail/><test-echo/>"),
              failed(13012, "Operation not supported") +
                  "<results status=\"passed\"><echo></echo></results></tarvex>");
    EXPECT_EQ(s.seen.calls.size(), 2u);
}

TEST(Qapid, RegistrationAddRemoveAndReplace)
{
    Server s;
    // Removal returns 1 when the name was registered and 0 once it is gone.
    EXPECT_EQ(qapi_remove_handler(s.server_, "test-echo"), 1);
    EXPECT_EQ(qapi_remove_handler(s.server_, "test-echo"), 0);
    EXPECT_EQ(s.run_api("<test-echo/>"),
              failed(13001, "Unable to find API: test-echo") + "</tarvex>");
    // The array removal goes on past the missing one and reports it.
    EXPECT_EQ(qapi_remove_handler_array(s.server_, kSpecs), 0);
    EXPECT_EQ(s.run_api("<test-fail/>"),
              failed(13001, "Unable to find API: test-fail") + "</tarvex>");

    // A second registration of a name replaces the first.
    static const qapi_spec_t replacement = {"agent", "test-echo", failing_handler, "", 0,
                                            -1,      0,           kNoDecls};
    // The later registration of the same name wins, so test-echo now runs failing_handler.
    EXPECT_EQ(qapi_add_handler(s.server_, &kSpecs[0], &s.seen), 1);
    EXPECT_EQ(qapi_add_handler(s.server_, &replacement, &s.seen), 1);
    EXPECT_EQ(s.run_api("<test-echo/>"), failed(13012, "Operation not supported") + "</tarvex>");
}

TEST(Qapid, ContextCarriesCallerAndDocumentAttributes)
{
    Server s;
    // The user string reaches both the permission callback and the handler unchanged, backslash
    // included. The root's app-name and api-intent attributes reach the handler context.
    s.run("<tarvex app-name='console' api-intent='probe'><test-echo/></tarvex>", "HOST\\alice");
    EXPECT_EQ(s.seen.user, "HOST\\alice");
    EXPECT_EQ(s.seen.permission_user, "HOST\\alice");
    EXPECT_EQ(s.seen.remote, "10.1.2.3");
    EXPECT_EQ(s.seen.app_name, "console");
    EXPECT_EQ(s.seen.api_intent, "probe");
    s.run("<tarvex><test-echo/></tarvex>");
    // On a document without those attributes, app-name is null again and nothing is kept from the
    // previous request.
    EXPECT_EQ(s.seen.app_name, "(none)");
}

TEST(Qapid, PermissionRefusalCarriesNumberAndReason)
{
    Server s;
    s.seen.refuse = "test-fail";
    // A refusal becomes that API's results, with 13003 and the callback's reason, and ends the
    // document. The trailing test-echo gets no results and is not called.
    EXPECT_EQ(s.run_api("<test-echo/><test-fail/><test-echo/>"),
              "<results status=\"passed\"><echo></echo></results>" +
                  failed(13003, "Access to /api/test-fail denied for builtin*admin") + "</tarvex>");
    EXPECT_EQ(s.seen.calls, std::vector<std::string>{"test-echo"});
}

TEST(Qapid, InputCheckMessages)
{
    struct Case {
        const char* inputs;
        int number;
        const char* reason;
    };
    // Integer and boolean inputs reject empty text even without CHECK_FORM (limit), and whitespace
    // counts as empty for count. Missing inputs alone give 13006; extras give 22, joined to the
    // missing list by ';'. Value errors are joined by "; ".
    const Case cases[] = {
        {"", 13006, "Missing required input(s) - role-name"},
        {"<bogus/><more/>", 22,
         "Missing required input(s) - role-name;Extra input(s) - bogus, more"},
        {"<role-name>r</role-name><bogus/>", 22, "Extra input(s) - bogus"},
        {"<role-name>r</role-name><limit></limit>", 13006, "Invalid empty value for input - limit"},
        {"<role-name>r</role-name><count> </count>", 13006,
         "Invalid empty value for input - count"},
        {"<role-name>r</role-name><label/>", 13006, "Invalid empty value for input - label"},
        {"<role-name>r</role-name><flag/>", 13006, "Invalid empty value for input - flag"},
        {"<role-name>r</role-name><count>12x</count>", 13006,
         "Invalid integer value for input - count"},
        {"<role-name>r</role-name><count>-</count>", 13006,
         "Invalid integer value for input - count"},
        {"<role-name>r</role-name><flag>maybe</flag>", 13006,
         " Invalid boolean value for input - flag"},
        {"<role-name>r</role-name><count>x</count><limit/>", 13006,
         "Invalid integer value for input - count; Invalid empty value for input - limit"},
        // Declared integer without the form bit: the form is the handler's business.
        {"<role-name>r</role-name><limit>12x</limit>", 0, nullptr},
        {"<role-name>r</role-name><count>-42</count><flag>F</flag>", 0, nullptr},
        // Structured inputs are taken as they are.
        {"<role-name>r</role-name><options><x><y/></x></options>", 0, nullptr},
        // A string without the empty-value flag may be empty.
        {"<role-name></role-name>", 0, nullptr},
    };
    for (const Case& c : cases) {
        // A fresh server per case, so seen.calls shows whether this case's handler ran.
        Server s;
        const std::string reply = s.run_api(std::string("<test-role>") + c.inputs + "</test-role>");
        if (c.number == 0) {
            EXPECT_EQ(reply, "<results status=\"passed\"><echo></echo></results></tarvex>")
                << c.inputs;
            continue;
        }
        EXPECT_EQ(reply, failed(c.number, c.reason) + "</tarvex>") << c.inputs;
        // A failed input check means the handler is never called.
        EXPECT_TRUE(s.seen.calls.empty()) << c.inputs;
    }
}

TEST(Qapid, CheckTextIsCutAt256Bytes)
{
    Server s;
    std::string extras;
    // Forty extra names make the "Extra input(s)" list far longer than 256 bytes.
    for (int i = 0; i < 40; ++i) extras += "<extra-child-" + std::to_string(i) + "/>";
    const std::string reply = s.run_api("<test-role>" + extras + "</test-role>");
    // Adding 8 skips past reason=" to the first byte of the text. The names hold no characters
    // that need escaping, so the length is the raw length.
    const size_t start = reply.find("reason=\"") + 8;
    const size_t end = reply.find('"', start);
    // The message is cut to 255 bytes.
    EXPECT_EQ(end - start, 255u) << reply;
}

TEST(Qapid, OutputCheckOnlyAfterSchemaValidatorSwitch)
{
    Server s;
    // "yes" leaves the output check off and "ON" turns it on. A failing output check ends the
    // document: the test-echo after it gets no results.
    unsetenv("SCHEMA_VALIDATOR");
    EXPECT_EQ(s.run_api("<test-extra-output/>"),
              "<results status=\"passed\"><junk>x</junk></results></tarvex>");
    setenv("SCHEMA_VALIDATOR", "yes", 1);
    EXPECT_EQ(s.run_api("<test-extra-output/>"),
              "<results status=\"passed\"><junk>x</junk></results></tarvex>");
    setenv("SCHEMA_VALIDATOR", "ON", 1);
    EXPECT_EQ(s.run_api("<test-extra-output/><test-echo/>"),
              failed(22, "Extra output(s) - junk") + "</tarvex>");
    // Once on, it stays on for the server's lifetime.
    unsetenv("SCHEMA_VALIDATOR");
    EXPECT_EQ(s.run_api("<test-extra-output/>"),
              failed(22, "Extra output(s) - junk") + "</tarvex>");
    EXPECT_EQ(s.run_api("<test-echo/>"),
              "<results status=\"passed\"><echo></echo></results></tarvex>");
    // A missing required output.
    static const qapi_spec_t quiet = {"agent", "test-quiet", failing_handler, "", 0, -1,
                                      0,       kEchoDecls};
    static const qapi_spec_t silent = {
        "agent", "test-silent", [](ox_apicontext*, ox_elem*, ox_elem*) {}, "", 0, -1,
        0,       kEchoDecls};
    ASSERT_EQ(qapi_add_handler(s.server_, &quiet, &s.seen), 1);
    ASSERT_EQ(qapi_add_handler(s.server_, &silent, &s.seen), 1);
    // Failed results are not checked.
    EXPECT_EQ(s.run_api("<test-quiet/>"), failed(13012, "Operation not supported") + "</tarvex>");
    EXPECT_EQ(s.run_api("<test-silent/>"),
              failed(13006, "Missing required output(s) - echo") + "</tarvex>");

    // A new server starts with the check off.
    Server fresh;
    // The switch belongs to each server, not the process, so a new server starts with the check
    // off even though the earlier server already turned it on.
    EXPECT_EQ(fresh.run_api("<test-extra-output/>"),
              "<results status=\"passed\"><junk>x</junk></results></tarvex>");
}

TEST(Qapid, DebugSwitchPrintsTheDispatch)
{
    Server s;
    // The debug switch makes dispatch print the input document and each API name to stdout, and
    // the parser its element trace. It is turned off right after capture.
    ox_xml_set_debug(1);
    testing::internal::CaptureStdout();
    s.run_api("<test-echo/><test-fail/>");
    const std::string out = testing::internal::GetCapturedStdout();
    ox_xml_set_debug(0);
    EXPECT_NE(out.find("qapi dispatcher input:\n<tarvex version=\"1.3\">\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("qapi dispatcher api: test-echo\n"), std::string::npos) << out;
    EXPECT_NE(out.find("qapi dispatcher api: test-fail\n"), std::string::npos) << out;
    EXPECT_NE(out.find("OX_XML_STARTELEMENT name=test-echo\n"), std::string::npos) << out;
}

namespace {

// Option values of password options are secret: the agent knows which.
int secret_option(const char* api, ox_elem* parent, ox_elem* element, void*)
{
    // Returns nonzero to mark an element secret. It gets the API name, the parent and the element,
    // and masks option-value when the sibling option-name contains "Password".
    if (std::string(api) != "test-role" || std::string(ox_elem_name(element)) != "option-value")
        return 0;
    const char* option = ox_child_get_string(parent, "option-name");
    return option && std::string(option).find("Password") != std::string::npos;
}

}  // namespace

TEST(Qapid, RequestTracesMaskSecretInputs)
{
    Server s;
    // The trailing null is passed as the last argument of secret_option each time it is called.
    qapi_set_secret_func(s.server_, secret_option, nullptr);
    const char* request =
        "<tarvex><test-echo><text>hello</text><password>hunter2</password></test-echo>"
        "<test-role><role-name>r</role-name><options>"
        "<admin-option-info><option-name>Admin-Password</option-name>"
        "<option-value>s3cret</option-value></admin-option-info>"
        "<admin-option-info><option-name>HTTP-Port</option-name>"
        "<option-value>4092</option-value></admin-option-info></options></test-role>"
        "<unknown-api><user>bob</user><pw><x>deep</x></pw></unknown-api></tarvex>";
    char* error = nullptr;
    ox_elem* root = ox_xml_parse_string(request, -1, &error);
    ASSERT_NE(root, nullptr);
    // Masked are declared secret inputs, elements the secret function marks, and every leaf of an
    // API the server does not know. Each value becomes eight asterisks. The result is ox memory
    // and is freed with ox_free.
    char* masked = qapi_masked_request(s.server_, root);
    ASSERT_NE(masked, nullptr);
    EXPECT_EQ(std::string(masked),
              "<tarvex><test-echo><text>hello</text><password>********</password></test-echo>"
              "<test-role><role-name>r</role-name><options>"
              "<admin-option-info><option-name>Admin-Password</option-name>"
              "<option-value>********</option-value></admin-option-info>"
              "<admin-option-info><option-name>HTTP-Port</option-name>"
              "<option-value>4092</option-value></admin-option-info></options></test-role>"
              "<unknown-api><user>********</user><pw><x>********</x></pw></unknown-api></tarvex>");
    ox_free(masked);
    // The tree is given back as it was.
    EXPECT_STREQ(ox_child_get_string(ox_elem_child(root, "test-echo"), "password"), "hunter2");
    ox_elem_free(root);

    // Through the traced execution: the trace shows the mask, the handler
    // the password.
    tvx_test::TempDir dir;
    // Points syslog output at the temp dir so trace.log can be read back. Verbosity and the httpd
    // module are turned on for the traced calls and reset afterwards, so later tests do not trace.
    syslog_force_directory(dir.path().c_str());
    tracelog_set_verbosity(255);
    tracelog_set_module_enabled("httpd", 1);
    char* reply = qapi_execute_traced(
        s.server_, "u", "<tarvex><test-echo><password>hunter2</password></test-echo></tarvex>", "");
    pool_free(nullptr, reply);
    // The request does not parse. It is traced as not a well-formed API request, and its password
    // must not appear either.
    reply = qapi_execute_traced(s.server_, "u", "<tarvex><password>hunter2</tarvex>", "");
    pool_free(nullptr, reply);
    tracelog_set_verbosity(0);
    tracelog_clear_enabled_modules();
    // The handler still got the real password; masking only changes the trace text.
    EXPECT_EQ(s.seen.password, "hunter2");
    const std::string trace = tvx_test::read_file(dir.file("trace.log"));
    EXPECT_NE(trace.find("<password>********</password>"), std::string::npos) << trace;
    EXPECT_NE(trace.find("not a well-formed API request"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("hunter2"), std::string::npos) << trace;
}

// Requests run on several workers while APIs come and go and the DTD
// address changes (a port change): every reply stays whole.
TEST(Qapid, ConcurrentRequestsAndRegistrations)
{
    Server s;
    // test-echo is removed, so every request reaches only the handler below, which touches no
    // shared state.
    qapi_remove_handler(s.server_, "test-echo");
    // Fails without recording anything: the workers share no state.
    static const qapi_spec_t fail = {"agent",
                                     "test-fail",
                                     [](ox_apicontext*, ox_elem*, ox_elem* results) {
                                         ox_results_set_failed(results, 13012, "Not supported");
                                     },
                                     "",
                                     0,
                                     -1,
                                     0,
                                     kNoDecls};
    // Null handler context: the lambda never reads it.
    ASSERT_EQ(qapi_add_handler(s.server_, &fail, nullptr), 1);
    std::vector<std::thread> workers;
    // One counter per worker, so the two threads never write the same int.
    std::vector<int> bad(2, 0);
    for (int w = 0; w < 2; ++w)
        workers.emplace_back([&s, &bad, w] {
            for (int i = 0; i < 300; ++i) {
                char* reply = qapi_execute(s.server_, "u", "<tarvex><test-fail/></tarvex>", "");
                const std::string text = reply ? reply : "";
                pool_free(nullptr, reply);
                // A reply counts as whole when it has the full header prefix, ends in </tarvex>,
                // and holds either 13012 or "Unable to find API: test-fail". The second case
                // happens when a request lands between a remove and an add.
                const bool whole =
                    text.rfind("<?xml version='1.0' encoding='UTF-8' ?>\n<!DOCTYPE tarvex SYSTEM '",
                               0) == 0 &&
                    text.size() > 9 && text.compare(text.size() - 9, 9, "</tarvex>") == 0 &&
                    (text.find("errno=\"13012\"") != std::string::npos ||
                     text.find("Unable to find API: test-fail") != std::string::npos);
                if (!whole) ++bad[w];
            }
        });
    // The main thread keeps removing and re-adding test-fail and switches between two DTD
    // addresses of different lengths while the workers run. A torn address or handler lookup would
    // show as a broken reply.
    for (int i = 0; i < 300; ++i) {
        qapi_remove_handler(s.server_, "test-fail");
        qapi_add_handler(s.server_, &fail, nullptr);
        qapi_set_dtd_uri(s.server_, i % 2 ? "http://a:1/d.dtd" : "http://bb:22/d.dtd");
    }
    for (std::thread& t : workers) t.join();
    EXPECT_EQ(bad[0] + bad[1], 0);
}

// ---- Handler support ---------------------------------------------------------

namespace {

struct Input {
    Input()
    {
        // The text child holds a non-ASCII UTF-8 string; empty is present with no text. The result
        // holder is set up here and cleaned up in the destructor, and copying is disabled so
        // cleanup runs once.
        root = ox_elem_new("api");
        ox_child_add_string(root, "text", "caf\xc3\xa9");
        ox_child_add_string(root, "empty", "");
        qapid_result_init(&result);
    }
    ~Input()
    {
        qapid_result_cleanup(&result);
        ox_elem_free(root);
    }
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
    void set(const char* name, const char* text) { ox_child_add_string(root, name, text); }
    // Returns "(none)" when no message was set, so a missing message can be told apart from an
    // empty one.
    std::string message() const { return result.qr_message ? result.qr_message : "(none)"; }

    ox_elem* root;
    qapid_result result;
};

}  // namespace

TEST(Qapid, UtilIntegerAndBooleanConversions)
{
    struct IntCase {
        const char* text;
        int64_t value;  // when valid
        bool valid;
    };
    // Valid values fill the whole int64 range. INT64_MAX plus one, trailing letters, a fraction
    // and empty text fail with 13115.
    const IntCase ints[] = {
        {"42", 42, true},
        {"-9223372036854775808", INT64_MIN, true},
        {"9223372036854775807", INT64_MAX, true},
        {"9223372036854775808", 0, false},
        {"12abc", 0, false},
        {"", 0, false},
        {"1.5", 0, false},
    };
    for (const IntCase& c : ints) {
        Input in;
        in.set("n", c.text);
        int64_t value = 7;
        const int rc = qapid_util_get_integer(in.root, "n", &value, &in.result);
        if (c.valid) {
            EXPECT_EQ(rc, 0) << c.text;
            EXPECT_EQ(value, c.value) << c.text;
            EXPECT_EQ(in.result.qr_errno, 0);
        } else {
            EXPECT_EQ(rc, 13115) << c.text;
            // On failure the output keeps its old value, 7, and the message quotes the offending
            // text.
            EXPECT_EQ(value, 7) << c.text;
            EXPECT_EQ(in.message(), std::string("Invalid integer value: \"") + c.text + "\"");
        }
    }

    struct BoolCase {
        const char* text;
        int value;  // -1: invalid
    };
    // true, T, 1, FALSE, f and 0 parse in either case. "yes", empty text and "2" fail, with the
    // text unquoted in the message.
    const BoolCase bools[] = {{"true", 1}, {"T", 1},    {"1", 1}, {"FALSE", 0}, {"f", 0},
                              {"0", 0},    {"yes", -1}, {"", -1}, {"2", -1}};
    for (const BoolCase& c : bools) {
        Input in;
        int value = 5;
        const int rc = qapid_util_string_to_boolean(c.text, &value, &in.result);
        if (c.value >= 0) {
            EXPECT_EQ(rc, 0) << c.text;
            EXPECT_EQ(value, c.value) << c.text;
        } else {
            EXPECT_EQ(rc, 13115) << c.text;
            EXPECT_EQ(in.message(), std::string("Invalid boolean value: ") + c.text);
        }
    }
}

TEST(Qapid, UtilRequiredAndOptionalGetters)
{
    Input in;
    in.set("n", "17");
    in.set("b", "t");

    char* text = nullptr;
    // The required string getter returns a pool copy freed with pool_free. A present but empty
    // child yields "", not a missing-argument error.
    ASSERT_EQ(qapid_util_get_string(in.root, "text", &text, &in.result), 0);
    EXPECT_STREQ(text, "caf\xc3\xa9");
    pool_free(nullptr, text);
    text = nullptr;
    ASSERT_EQ(qapid_util_get_string(in.root, "empty", &text, &in.result), 0);
    EXPECT_STREQ(text, "");
    pool_free(nullptr, text);

    // Optional ones: absent leaves the value alone.
    int absent = -1;
    int64_t number = 99;
    // absent becomes 1 when the child is missing and 0 when it is present. On absence the output
    // keeps its old value, 99.
    EXPECT_EQ(qapid_util_get_integer_opt(in.root, "missing", &number, &absent, &in.result), 0);
    EXPECT_EQ(absent, 1);
    EXPECT_EQ(number, 99);
    EXPECT_EQ(qapid_util_get_integer_opt(in.root, "n", &number, &absent, &in.result), 0);
    EXPECT_EQ(absent, 0);
    EXPECT_EQ(number, 17);
    int flag = 0;
    EXPECT_EQ(qapid_util_get_boolean_opt(in.root, "b", &flag, &absent, &in.result), 0);
    EXPECT_EQ(flag, 1);
    text = nullptr;
    EXPECT_EQ(qapid_util_get_string_opt(in.root, "missing", &text, &absent, &in.result), 0);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(absent, 1);
    ox_elem* elem = nullptr;
    // With the fourth argument 1 the element is optional: a missing one leaves elem null and the
    // result untouched. The table below passes 0 and gets 13115.
    EXPECT_EQ(qapid_util_get_elem(in.root, "missing", &elem, 1, &in.result), 0);
    EXPECT_EQ(elem, nullptr);
    EXPECT_EQ(in.result.qr_errno, 0);

    // Each required getter reports a missing child the same way.
    using Getter = int (*)(ox_elem*, qapid_result*);
    // Captureless lambdas convert to the plain function pointer type. Each one calls a different
    // required getter on the same missing child.
    const Getter getters[] = {
        [](ox_elem* e, qapid_result* r) {
            ox_elem* out;
            return qapid_util_get_elem(e, "missing", &out, 0, r);
        },
        [](ox_elem* e, qapid_result* r) {
            char* out;
            return qapid_util_get_string(e, "missing", &out, r);
        },
        [](ox_elem* e, qapid_result* r) {
            int64_t out;
            return qapid_util_get_integer(e, "missing", &out, r);
        },
        [](ox_elem* e, qapid_result* r) {
            int out;
            return qapid_util_get_boolean(e, "missing", &out, r);
        },
        [](ox_elem* e, qapid_result* r) {
            char16_t* out;
            return qapid_util_get_ole_string(e, "missing", &out, r);
        },
    };
    for (Getter get : getters) {
        // A fresh Input per getter, so one getter's message cannot carry over into the next check.
        Input fresh;
        EXPECT_EQ(get(fresh.root, &fresh.result), 13115);
        EXPECT_EQ(fresh.message(), "Missing argument: missing");
    }
}

TEST(Qapid, UtilAddersAndWideStrings)
{
    Input in;
    ox_elem* out = ox_results_new("passed", nullptr, -1);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(qapid_util_add_string(out, "s", "x<y", &in.result), 0);
    EXPECT_EQ(qapid_util_add_integer(out, "min", INT64_MIN, &in.result), 0);
    // Any nonzero value encodes as true and zero as false. Integers are written as decimal text,
    // INT64_MIN included.
    EXPECT_EQ(qapid_util_add_boolean(out, "yes", 7, &in.result), 0);
    EXPECT_EQ(qapid_util_add_boolean(out, "no", 0, &in.result), 0);

    // UTF-8 -> wide -> UTF-8 keeps non-ASCII text.
    char16_t* wide = nullptr;
    // Converts UTF-8 input to char16_t. qapi_ole_w2w makes a separate copy, so both buffers are
    // freed with qapi_ole_free.
    ASSERT_EQ(qapid_util_get_ole_string(in.root, "text", &wide, &in.result), 0);
    EXPECT_EQ(std::u16string(wide), u"caf\u00e9");
    char16_t* copy = qapi_ole_w2w(wide);
    EXPECT_EQ(std::u16string(copy), u"caf\u00e9");
    EXPECT_EQ(qapid_util_add_ole_string(out, "w", copy, &in.result), 0);
    qapi_ole_free(wide);
    qapi_ole_free(copy);

    // Encoding the whole element checks every adder at once, including the escaping of < and the
    // wide string written back as UTF-8.
    char* text = ox_elem_encode(out, -1, nullptr);
    EXPECT_STREQ(text,
                 "<results status=\"passed\"><s>x&lt;y</s><min>-9223372036854775808</min>"
                 "<yes>true</yes><no>false</no><w>caf\xc3\xa9</w></results>");
    ox_free(text);

    // Defaults.
    int64_t number = 0;
    int flag = 0;
    char* string = nullptr;
    char16_t* wstring = nullptr;
    // Each init sets its default and returns 0. init_string allocates in the pool and
    // init_ole_string converts to wide text, so both need freeing.
    EXPECT_EQ(qapid_util_init_integer(&number, -3, &in.result), 0);
    EXPECT_EQ(qapid_util_init_boolean(&flag, 1, &in.result), 0);
    EXPECT_EQ(qapid_util_init_string(&string, "def", &in.result), 0);
    EXPECT_EQ(qapid_util_init_ole_string(&wstring, "def", &in.result), 0);
    EXPECT_EQ(number, -3);
    EXPECT_EQ(flag, 1);
    EXPECT_STREQ(string, "def");
    EXPECT_EQ(std::u16string(wstring), u"def");
    pool_free(nullptr, string);
    qapi_ole_free(wstring);

    // Text that is no UTF-8 cannot become a wide string.
    EXPECT_EQ(qapid_util_string_to_ole_string("\xff\xfe", &wstring, &in.result), 13114);
    EXPECT_EQ(in.message(), "Not enough memory to convert UTF-8 string to wide-character string");
    ox_elem_free(out);
}

TEST(Qapid, ResultHolderMarksResultsFailed)
{
    struct Case {
        int number;
        const char* message;
        std::string expected;
    };
    const Case cases[] = {
        {0, nullptr, failed(13114, "Internal Error")},
        {19007, "Role not found: a&b", failed(19007, "Role not found: a&amp;b")},
    };
    for (const Case& c : cases) {
        qapid_result result;
        qapid_result_init(&result);
        // A null message means the holder is left as initialised, with no number and no message
        // set.
        if (c.message) qapid_result_set(&result, c.number, "%s", c.message);
        ox_elem* results = ox_results_new("passed", nullptr, -1);
        ox_child_add_string(results, "partial", "output");
        // Turns the passed results into failed ones and drops the partial output. An unset holder
        // gives 13114 with "Internal Error", and the message is escaped when encoded.
        qapid_result_to_elem(&result, results);
        char* text = ox_elem_encode(results, -1, nullptr);
        EXPECT_EQ(std::string(text), c.expected);
        ox_free(text);
        ox_elem_free(results);
        qapid_result_cleanup(&result);
        // Cleanup frees the message and leaves the pointer null.
        EXPECT_EQ(result.qr_message, nullptr);
    }
    // A second set replaces the message.
    qapid_result result;
    qapid_result_init(&result);
    // Messages are formatted printf-style. A later set replaces both the number and the message.
    qapid_result_set(&result, 1, "first %d", 1);
    qapid_result_set(&result, 2, "second %s", "x");
    EXPECT_EQ(result.qr_errno, 2);
    EXPECT_STREQ(result.qr_message, "second x");
    qapid_result_cleanup(&result);
}

// Every allocation fails (the "mem"/"alloc" test point): nothing crashes,
// no reply is made up, and handlers learn of the shortage as 13114.
TEST(Qapid, AllocationFailuresFailCleanly)
{
    tvx_test::TempDir dir;
    const std::string spec = dir.file("testpoints");
    // The test points only take effect once TARVEX_TESTPOINTS is set and testpoint_start runs. The
    // Server, Input and results element inside the block are made before that, with normal
    // allocation.
    tvx_test::write_file(spec, "testpoint -m mem -n alloc -e 1 -r 0\n");
    // Runs in a death-test child, so the failing allocator never reaches other tests. bad becomes
    // 1 if any expectation fails, and exit code 0 means all of them held.
    EXPECT_EXIT(
        {
            Server s;
            Input in;
            ox_elem* out = ox_results_new("passed", nullptr, -1);
            setenv("TARVEX_TESTPOINTS", spec.c_str(), 1);
            testpoint_start("qapid-test", 0);
            int bad = 0;
            bad |= qapi_execute(s.server_, "u", "<tarvex><test-echo/></tarvex>", "") != nullptr;
            errno = 0;
            bad |= qapi_server_new("agent", "x", permission, nullptr, 1, 3) != nullptr ||
                   errno != ENOMEM;
            bad |= qapi_set_dtd_uri(s.server_, "y") != -1;
            bad |= qapi_add_handler(s.server_, &kSpecs[0], nullptr) != 0;
            char* text = nullptr;
            bad |= qapid_util_get_string(in.root, "text", &text, &in.result) != 13114;
            bad |= qapid_util_add_string(out, "a", "b", &in.result) != 13114;
            bad |= ox_elem_has_children(out) != 0;
            std::_Exit(bad);
        },
        testing::ExitedWithCode(0), "");
}
