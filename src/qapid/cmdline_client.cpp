// The command-line client: builds the API element from the words, checks
// that the caller is an administrator, forms the "cmdline" password from the
// stored certificate, sends the call to the agent on 127.0.0.1 and prints
// the outcome.
#include "cmdline_client.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "agent.h"
#include "api/ox_client.h"
#include "base/digest.h"
#include "base/pool.h"
#include "persist.h"
#include "platform/port_owner.h"
#include "platform/process_admin.h"
#include "platform/regstore.h"
#include "xml/ox.h"

namespace {

// Verb phrases slotted into the "Failed to %s" messages of send and check_administrator.
constexpr const char* kVerbApi = "invoke API";
constexpr const char* kVerbOption = "set option(s)";
// Passed to ox_server_set_timeout for the single call.
constexpr int kClientTimeout = 10;

// Frees the held element when it goes out of scope, so every early return releases it; setting
// element to nullptr hands ownership elsewhere.
struct ElementOwner {
    ox_elem* element = nullptr;
    ~ElementOwner() { ox_elem_free(element); }
};

// Returns 1 so callers of read_words can negate it into their error signal and turn it back into
// exit code 1.
int no_memory()
{
    std::fprintf(stderr, "Not enough memory\n");
    return 1;
}

// Reads words from index into parent up to the matching "-e" (or the end);
// returns the index after it, or -(exit code) on an error.
int read_words(ox_elem* parent, int count, char** words, int index)
{
    // A "-b name" pair opens a child element that takes the following words up to its own "-e", so
    // children nest. Words "a 1 -b c x 2 -e y 3" give the parent a=1, a child c holding x=2, then
    // y=3, and return 9.
    while (index < count) {
        const char* word = words[index];
        // At the top level a "-e" simply stops reading and returns the index after it.
        if (std::strcmp(word, "-e") == 0) return index + 1;
        if (std::strcmp(word, "-b") == 0) {
            if (index + 1 >= count) {
                std::fprintf(stderr, "No child name for -b flag.\n");
                return -1;
            }
            ox_elem* child = ox_elem_new(words[index + 1]);
            if (!child) return -no_memory();
            ox_child_add(parent, child);
            index = read_words(child, count, words, index + 2);
            // A negative result from the nested call is passed up unchanged to the outermost
            // caller.
            if (index < 0) return index;
            continue;
        }
        // Every other word is a tag name and must be followed by its value word.
        if (index + 1 >= count) {
            std::fprintf(stderr, "No value for tag %s.\n", word);
            return -1;
        }
        if (!ox_child_add_string(parent, word, words[index + 1])) return -no_memory();
        index += 2;
    }
    return index;
}

// The uid that owns the stored certificate's key, or -1.
long cert_key_owner()
{
    // The owner is taken from a stat of the key's directory; any failure to open or stat gives -1.
    reg_key_t* key = nullptr;
    if (reg_open_key(REG_HKEY_LOCAL_MACHINE, AGENT_CERT_KEY, &key) != REG_OK) return -1;
    struct stat st {};
    const bool ok = stat(reg_key_directory(key), &st) == 0;
    reg_close_key(key);
    return ok ? static_cast<long>(st.st_uid) : -1;
}

// The password goes only to a listener run by root or by the owner of the
// certificate's key: any other local user could have taken the port while
// the agent was down.  No listener at all is left to the connect to report.
bool port_held_by_another_user(uint16_t port)
{
    // A negative uid (no listener or no lookup) and uid 0 (root) both allow sending. When
    // cert_key_owner gives -1, every non-root listener counts as another user.
    const long listener = tcp_loopback_listener_uid(port);
    if (listener < 0 || listener == 0) return false;
    return listener != cert_key_owner();
}

// Exit codes: 0 when the caller is an administrator, 1 when the check itself failed, 3 when
// permission is lacking.
int check_administrator(const char* verb)
{
    unsigned error = 0;
    switch (process_is_administrator(&error)) {
        case PROCESS_ADMIN_YES:
            return 0;
        case PROCESS_ADMIN_GROUP_LOOKUP_FAILED:
            std::fprintf(stderr, "Failed to create Admin SID (%u)\n", error);
            return 1;
        case PROCESS_ADMIN_GROUPS_FAILED:
            std::fprintf(stderr, "Failed to check token membership (%u)\n", error);
            return 1;
        default:
            std::fprintf(stderr, "Failed to %s: Administrator permission required\n", verb);
            return 3;
    }
}

void print_children(ox_elem* element, int depth)
{
    // Four spaces per depth level; depth 1 gives four spaces.
    const std::string indent(static_cast<size_t>(depth) * 4, ' ');
    for (ox_elem* child = element->oe_first; child; child = child->oe_next) {
        std::printf("%s%s", indent.c_str(), ox_elem_name(child));
        // Elements with null or empty content print as their name alone.
        if (child->oe_content && child->oe_content[0]) std::printf(": %s", child->oe_content);
        std::printf("\n");
        if (ox_elem_has_children(child)) {
            std::printf("%s{\n", indent.c_str());
            print_children(child, depth + 1);
            std::printf("%s}\n", indent.c_str());
        }
    }
}

const char* reason_of(ox_elem* results)
{
    // Without a "reason" attribute the reason prints as empty text.
    if (!ox_attr_get(results, "reason")) return "";
    const char* reason = ox_results_reason(results);
    return reason ? reason : "";
}

int error_number_of(ox_elem* results)
{
    const int number = ox_results_errno(results);
    // A negative error number prints as 0.
    return number < 0 ? 0 : number;
}

void report_api(ox_elem* request, ox_elem* results)
{
    std::printf("API: %s\n{\n", ox_elem_name(request));
    print_children(request, 1);
    std::printf("}\n");
    // On success the result's children print in the same braced tree form as the request.
    if (ox_results_status(results)) {
        std::printf("Success\n{\n");
        print_children(results, 1);
        std::printf("}\n");
    } else {
        std::printf("Failed, errno=%d, reason=%s\n", error_number_of(results), reason_of(results));
    }
    std::fflush(stdout);
}

int report_option(ox_elem* results)
{
    // A successful option change prints nothing; a rejection prints its reason and gives exit code
    // 4.
    if (ox_results_status(results)) return 0;
    std::fprintf(stderr, "Error: %s (%d)\n", reason_of(results), error_number_of(results));
    return 4;
}

// The sending steps shared by both commands; the exit code.
int send(ox_elem* request, const char* verb, bool api_report)
{
    // The administrator check comes first, before the certificate is read.
    if (const int code = check_administrator(verb)) return code;
    char* certificate = persist_cert_load(AGENT_CERT_KEY);
    if (!certificate) {
        std::fprintf(stderr,
                     "Failed to load superuser authentication token for command line access\n");
        return 1;
    }
    // Two hex digits per digest byte plus the terminating NUL.
    char password[2 * DIGEST_MD5_LENGTH + 1];
    const int digested = digest_md5_hex(certificate, password);
    // The certificate is freed right after digesting; only its hex digest is used from here on.
    pool_free(nullptr, certificate);
    if (!digested) return no_memory();
    const uint16_t port = read_http_port();
    // Checked before the client starts, so the password is not sent to a listener owned by another
    // user.
    if (port_held_by_another_user(port)) {
        std::fprintf(stderr, "Failed to %s: the agent's port is held by another user\n", verb);
        return 1;
    }
    char error[256] = "";
    if (!ox_startup_without_tvxadmin(error, sizeof error)) {
        std::fprintf(stderr, "Error in ox_startup_without_tvxadmin: %s\n", error);
        return 1;
    }
    ox_server_t* server = ox_server_open("127.0.0.1", 1, 0);
    if (!server) {
        std::fprintf(stderr, "ox_server_open failed\n");
        ox_shutdown();
        return 1;
    }
    ox_server_set_style(server, OX_STYLE_PASSWORD);
    // Authenticates as the built-in "cmdline" user with the certificate digest as password.
    ox_server_set_admin_user(server, "cmdline", password);
    ox_server_set_server_type(server, OX_SERVER_AGENT);
    ox_server_set_transport(server, OX_TRANSPORT_HTTP, nullptr, port);
    ox_server_set_timeout(server, kClientTimeout);
    ox_elem* results = ox_server_invoke_elem(server, request);
    int code = 0;
    if (!results) {
        std::fprintf(stderr, "ox_server_invoke_elem failed\n");
        code = 1;
    } else if (api_report) {
        report_api(request, results);
    } else {
        code = report_option(results);
    }
    // Results, server and client library are released in this order on every path that reached an
    // open server.
    ox_elem_free(results);
    ox_server_close(server);
    ox_shutdown();
    return code;
}

}  // namespace

int client_read_api_words(ox_elem* element, int count, char** words)
{
    // A negative end is an error and becomes its exit code; a successful end index is discarded.
    const int end = read_words(element, count, words, 0);
    return end < 0 ? -end : 0;
}

int client_build_options(int count, char** words, ox_elem** element)
{
    *element = nullptr;
    ElementOwner owner;
    owner.element = ox_elem_new("admin-set-options");
    if (!owner.element) return no_memory();
    ox_elem* options = ox_child_add(owner.element, ox_elem_new("options"));
    if (!options) return no_memory();
    for (int i = 0; i < count; ++i) {
        // The name is split at the first '=': "a=b=c" sets a to "b=c", "a=" sets a to empty text,
        // and a word without '=' gives exit code 2.
        const char* equals = std::strchr(words[i], '=');
        if (!equals) {
            std::fprintf(stderr, "Missing value for option: %s\n", words[i]);
            return 2;
        }
        const std::string name(words[i], static_cast<size_t>(equals - words[i]));
        ox_elem* info = ox_child_add(options, ox_elem_new("admin-option-info"));
        if (!info || !ox_child_add_string(info, "option-name", name.c_str()) ||
            !ox_child_add_string(info, "option-value", equals + 1))
            return no_memory();
    }
    *element = owner.element;
    // Ownership moved to *element, so the guard frees nothing.
    owner.element = nullptr;
    return 0;
}

int client_api(int count, char** words)
{
    ElementOwner request;
    // words[0] is the API name and becomes the request's element name.
    request.element = ox_elem_new(words[0]);
    if (!request.element) return no_memory();
    // The remaining count - 1 words after the API name are the inputs.
    if (const int code = client_read_api_words(request.element, count - 1, words + 1)) return code;
    return send(request.element, kVerbApi, true);
}

int client_option(int count, char** words)
{
    ElementOwner request;
    if (const int code = client_build_options(count, words, &request.element)) return code;
    return send(request.element, kVerbOption, false);
}
