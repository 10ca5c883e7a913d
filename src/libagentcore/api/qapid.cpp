// The API server: registration of API records, the reply framing and
// the dispatch of a request document's API elements to their handlers.
#include "api/qapid.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "api/qapid_private.h"
#include "base/pool.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"
#include "runtime/tracelog.h"
#include "xml/api_util.h"

namespace {

// One registered API.  The key pointer comes first: the hash table's
// string comparison reads it.
struct qapi_registration {
    // The name is not copied but borrowed from the spec, so the spec must outlive its
    // registration.
    const char* qr_name;  // points into the API record
    // Intrusive link; its offset is what hash_new is given.
    hash_link_t qr_link;
    const qapi_spec_t* qr_spec;
    void* qr_context;
};

// Frees only the registration, never the spec or the handler context.
void free_registration(void* item)
{
    pool_free(nullptr, item);
}

// Holds the server's mutex for a scope.
class ServerLock {
public:
    // Guards the handler table, the DTD address and the secret callback, so readers see either the
    // old pointer or the new one.
    explicit ServerLock(qapi_server_t* server) : lock_(server->qs_lock)
    {
        zthread_mutex_lock(lock_);
    }
    ~ServerLock() { zthread_mutex_unlock(lock_); }
    ServerLock(const ServerLock&) = delete;
    ServerLock& operator=(const ServerLock&) = delete;

private:
    zthread_mutex_s* lock_;
};

int validation_on(qapi_server_t* server)
{
    // Relaxed atomic access, since dispatch may switch validation on while other requests read it.
    // Nothing shown here switches it off again.
    return std::atomic_ref<int>(server->qs_validation).load(std::memory_order_relaxed);
}

void switch_validation_on(qapi_server_t* server)
{
    std::atomic_ref<int>(server->qs_validation).store(1, std::memory_order_relaxed);
}

// ---- Reply -----------------------------------------------------------------

int reply_sink(const char* text, void* context)
{
    // Encoder callback: returns 1 to go on, or 0 when the reply buffer could not grow.
    return qapi_reply_append(static_cast<ox_apicontext*>(context), text, std::strlen(text)) ? 1 : 0;
}

bool reply_append_str(ox_apicontext* context, std::string_view text)
{
    return qapi_reply_append(context, text.data(), text.size());
}

// The three header lines: declaration, document type, root start tag.
bool begin_reply(ox_apicontext* context)
{
    qapi_server_t* server = context->ac_server;
    if (!reply_append_str(context,
                          "<?xml version='1.0' encoding='UTF-8' ?>\n<!DOCTYPE tarvex SYSTEM '"))
        return false;
    {
        // The address may be replaced while requests run (a port change).
        ServerLock lock(server);
        // Copied into the reply under the lock because qapi_set_dtd_uri frees the old string right
        // after the swap.
        if (!reply_append_str(context, server->qs_dtd_uri)) return false;
    }
    char major[16];
    char minor[16];
    *std::to_chars(major, major + sizeof major - 1, server->qs_major).ptr = '\0';
    *std::to_chars(minor, minor + sizeof minor - 1, server->qs_minor).ptr = '\0';
    // Stops at the first failed append. The partial header left behind is discarded by execute.
    return reply_append_str(context, "'>\n<tarvex version='") && reply_append_str(context, major) &&
           reply_append_str(context, ".") && reply_append_str(context, minor) &&
           reply_append_str(context, "' xmlns='") && reply_append_str(context, QAPI_XMLNS) &&
           reply_append_str(context, "'>\n");
}

// Appends results in compact form and frees them.
bool append_results(ox_apicontext* context, ox_elem* results)
{
    // results is freed whether or not encoding succeeded, so callers must not use it afterwards. A
    // zero from the encoder, such as reply_sink failing, makes this false.
    const bool done = ox_elem_encode_cb(results, -1, nullptr, reply_sink, context, 1) != 0;
    ox_elem_free(results);
    return done;
}

bool append_failed(ox_apicontext* context, int error_number, const char* reason)
{
    ox_elem* results = ox_results_new("failed", reason, error_number);
    // A results element that cannot be built counts as a broken reply, like a failed append.
    if (!results) {
        msgs_log_no_memory("API results");
        return false;
    }
    return append_results(context, results);
}

// ---- Dispatch ----------------------------------------------------------------

char* copy_attr(ox_elem* root, const char* name)
{
    const char* value = ox_attr_get(root, name);
    // A pool copy owned by the context, released by ox_apicontext_free.
    return value ? PSTRDUP(nullptr, value) : nullptr;
}

// One "%d" conversion as scanf does it: white space, a sign, decimal
// digits; the value converted as strtol does and cut to an int.
bool scan_int(const char*& text, int* value)
{
    char* end = nullptr;
    // Example: " -3.5" gives -3 and leaves text at ".5".
    const long number = std::strtol(text, &end, 10);
    if (end == text) return false;
    *value = static_cast<int>(number);
    text = end;
    return true;
}

// The version text read as "%d.%d" (what follows is ignored), without
// running the scanf machinery on every request.
bool scan_version(const char* text, int* major, int* minor)
{
    // Example: "1.10" gives major 1 and minor 10, and "1.2beta" passes as 1.2. "2" and "2,1" fail.
    if (!scan_int(text, major) || *text != '.') return false;
    ++text;
    return scan_int(text, minor);
}

// 0 when the requested version is served, else the error already appended
// (or -1 when even that failed).
enum class version_check { ok, refused, broken };

version_check check_version(ox_apicontext* context, ox_elem* root)
{
    qapi_server_t* server = context->ac_server;
    const char* text = ox_attr_get(root, "version");
    if (!text) return version_check::ok;  // absent means 1.0
    int major = 0;
    int minor = 0;
    if (!scan_version(text, &major, &minor))
        return append_failed(context, API_ERR_VERSION, "invalid version format")
                   ? version_check::refused
                   : version_check::broken;
    // A request at or below the served version is accepted. With 1.20 served, 1.5 and 0.99 pass,
    // while 1.21 and 2.0 are refused.
    if (major < server->qs_major || (major == server->qs_major && minor <= server->qs_minor))
        return version_check::ok;
    char reason[160];
    std::snprintf(reason, sizeof reason,
                  "Version %d.%d was requested, but only %d.%d is supported.", major, minor,
                  server->qs_major, server->qs_minor);
    // refused means the error is already in the reply and the document ends normally. broken means
    // even that append failed.
    return append_failed(context, API_ERR_VERSION, reason) ? version_check::refused
                                                           : version_check::broken;
}

// Runs one API element.  Returns false when the document must stop (the
// failed results were appended) or the reply broke (*broken set).
bool run_api(ox_apicontext* context, ox_elem* api, bool* broken)
{
    qapi_server_t* server = context->ac_server;
    const char* name = ox_elem_name(api);
    if (ox_xml_get_debug()) std::printf("qapi dispatcher api: %s\n", name);

    const qapi_spec_t* spec = nullptr;
    void* handler_context = nullptr;
    // Lookup also fails for an API registered under another service name, which reads the same as
    // an unknown API.
    if (!qapi_lookup(server, name, &spec, &handler_context)) {
        char reason[QAPI_REASON_SIZE + 32];
        std::snprintf(reason, sizeof reason, "Unable to find API: %s", name);
        *broken = !append_failed(context, API_ERR_REQUEST, reason);
        return false;
    }
    // Results start as passed, so the handler only has to add outputs or mark a failure.
    ox_elem* results = ox_results_new("passed", nullptr, -1);
    if (!results) {
        msgs_log_no_memory("API results");
        *broken = true;
        return false;
    }
    // Stored before the checks so that the checks and the handler reach the spec and its context
    // through the context.
    context->ac_spec = spec;
    context->ac_handler_context = handler_context;

    char reason[QAPI_REASON_SIZE] = {};
    // A nonzero return from the permission callback becomes the error number. reason starts zeroed
    // and its last byte is forced to end the string, however the callback filled it.
    const int refused = server->qs_permission(name, context->ac_user, server->qs_context, reason);
    if (refused != 0) {
        reason[QAPI_REASON_SIZE - 1] = '\0';
        ox_results_set_failed(results, refused, reason);
        *broken = !append_results(context, results);
        return false;
    }
    // qapi_check_inputs records its failure in results itself, and the handler is not run.
    if (!qapi_check_inputs(context, api, results)) {
        *broken = !append_results(context, results);
        return false;
    }
    spec->qs_handler(context, api, results);
    // Outputs are checked only when validation is on and the handler left the results passed.
    if (validation_on(server) && ox_results_status(results) &&
        !qapi_check_outputs(context, results)) {
        *broken = !append_results(context, results);
        return false;
    }
    *broken = !append_results(context, results);
    // An API whose handler marked it failed still lets the loop go on. Only lookup, permission,
    // input-check and output-check failures stop the document.
    return !*broken;
}

// Dispatches the root element; false when the reply could not be built.
bool dispatch(ox_apicontext* context, ox_elem* root)
{
    if (ox_xml_get_debug()) {
        std::printf("qapi dispatcher input:\n");
        ox_elem_printf_stdout(root);
    }
    // A wrong root gets one failed results, and dispatch still reports success because the reply
    // was built.
    if (std::strcmp(ox_elem_name(root), "tarvex") != 0)
        return append_failed(context, API_ERR_REQUEST, "No tarvex element in API request");

    // Read on every request. Setting SCHEMA_VALIDATOR to on or ON enables output validation for
    // the whole server from then on, and no value turns it off.
    const char* validator = std::getenv("SCHEMA_VALIDATOR");
    if (validator && (std::strcmp(validator, "on") == 0 || std::strcmp(validator, "ON") == 0))
        switch_validation_on(context->ac_server);

    switch (check_version(context, root)) {
        case version_check::ok:
            break;
        case version_check::refused:
            return true;
        case version_check::broken:
            return false;
    }
    // Copied before the API loop so that handlers can read them; they are freed with the context.
    context->ac_app_name = copy_attr(root, "app-name");
    context->ac_api_intent = copy_attr(root, "api-intent");

    ox_iterator it = ox_child_iterator(root);
    while (ox_elem* api = ox_iterator_next(&it)) {
        bool broken = false;
        // A stopped API ends the document. Its failed results are the last in the reply, and later
        // API elements are not run.
        if (!run_api(context, api, &broken)) return !broken;
    }
    return true;
}

// Traces the request with its secret inputs masked.  An unparsable body is
// not shown: it may hold a password that no declaration could point at.
void trace_request(qapi_server_t* server, ox_elem* root, const char* request)
{
    constexpr int kBodyTraceLevel = 112;
    // Below this verbosity nothing is built, so masking costs something only when the body is
    // traced.
    if (tracelog_get_verbosity() < kBodyTraceLevel) return;
    const unsigned long length = std::strlen(request);
    char* masked = root ? qapi_masked_request(server, root) : nullptr;
    tracelog_printf("httpd", kBodyTraceLevel, "Request body (%lu bytes): %s\n", length,
                    masked ? masked : "(not shown: not a well-formed API request)");
    ox_free(masked);
}

char* execute(qapi_server_t* server, const char* user_name, const char* request,
              const char* remote_addr, bool traced)
{
    AC_ASSERT(server != nullptr);
    AC_ASSERT(user_name != nullptr);
    AC_ASSERT(request != nullptr);
    ox_apicontext* context = ox_apicontext_new(server, user_name);
    // A context that cannot be made returns null, the same as a reply that could not be built.
    if (!context) return nullptr;
    // A null address is stored as an empty string, so handlers see a string either way.
    context->ac_remote_addr = remote_addr ? remote_addr : "";

    // The header goes in before parsing, so every failure below becomes failed results inside a
    // complete document.
    bool built = begin_reply(context);
    if (built) {
        char* error = nullptr;
        ox_elem* root = ox_xml_parse_string(request, -1, &error);
        if (traced) trace_request(server, error ? nullptr : root, request);
        // A parse error is reported ahead of an empty document. Both count as request errors, not
        // broken replies.
        if (error)
            built = append_failed(context, API_ERR_REQUEST, error);
        else if (!root)
            built = append_failed(context, API_ERR_REQUEST, "No elements in API request");
        else
            built = dispatch(context, root);
        ox_free(error);
        // The request tree is freed after dispatch, so handlers must not keep pointers into it.
        ox_elem_free(root);
    }
    if (built) built = reply_append_str(context, "</tarvex>");
    // When built, ownership of the buffer moves to the caller. Otherwise the context is freed with
    // the partial reply.
    char* reply = built ? context->ac_reply : nullptr;
    if (built) context->ac_reply = nullptr;
    ox_apicontext_free(context);
    return reply;
}

}  // namespace

// ---- Shared internals ----------------------------------------------------------

bool qapi_lookup(qapi_server_t* server, const char* name, const qapi_spec_t** spec,
                 void** handler_context)
{
    ServerLock lock(server);
    auto* reg = static_cast<qapi_registration*>(hash_get(server->qs_table, name));
    // A spec whose qs_service is null, or differs from the server's service, is treated as not
    // registered.
    if (!reg || !reg->qr_spec->qs_service ||
        std::strcmp(reg->qr_spec->qs_service, server->qs_service) != 0)
        return false;
    *spec = reg->qr_spec;
    *handler_context = reg->qr_context;
    return true;
}

bool qapi_reply_append(ox_apicontext* context, const char* text, size_t length)
{
    // The extra byte keeps the buffer terminated after each append.
    const size_t needed = context->ac_reply_length + length + 1;
    if (needed > context->ac_reply_size) {
        // Doubling, with at least 1024 bytes on the first growth. Example: empty, a 50-byte append
        // needs 51 and 1024 are allocated. At 1024 with 1000 used, a 100-byte append needs 1101
        // and gets 2048.
        size_t grown = context->ac_reply_size * 2;
        if (grown < needed) grown = needed < 1024 ? 1024 : needed;
        auto* moved = static_cast<char*>(PREALLOC(nullptr, context->ac_reply, grown));
        // On failure the old buffer and its contents stay as they were.
        if (!moved) {
            msgs_log_no_memory("API reply");
            return false;
        }
        context->ac_reply = moved;
        context->ac_reply_size = grown;
    }
    std::memcpy(context->ac_reply + context->ac_reply_length, text, length);
    context->ac_reply_length += length;
    context->ac_reply[context->ac_reply_length] = '\0';
    return true;
}

const qapi_elem_decl_t* qapi_find_decl(const qapi_spec_t* spec, const char* name, int output)
{
    if (!spec || !spec->qs_decls) return nullptr;
    // The declaration array ends at an entry with a null name.
    for (const qapi_elem_decl_t* d = spec->qs_decls; d->ed_name; ++d) {
        // A negative output matches both kinds, 0 matches only inputs, and a nonzero value only
        // outputs, as marked by QAPI_ELEM_OUTPUT.
        if (output >= 0 && ((d->ed_flags & QAPI_ELEM_OUTPUT) != 0) != (output != 0)) continue;
        if (std::strcmp(d->ed_name, name) == 0) return d;
    }
    return nullptr;
}

// ---- Server ------------------------------------------------------------------

AC_API qapi_server_t* qapi_server_new(const char* service_name, const char* dtd_uri,
                                      qapi_permission_fn permission, void* server_context,
                                      int major, int minor)
{
    AC_ASSERT(service_name != nullptr);
    AC_ASSERT(dtd_uri != nullptr);
    AC_ASSERT(permission != nullptr);
    // Zeroed, so validation starts off and the secret callback is null.
    auto* server = static_cast<qapi_server_t*>(PZALLOC(nullptr, sizeof(qapi_server_t)));
    if (!server) {
        msgs_log_no_memory("qapi_server");
        errno = ENOMEM;
        return nullptr;
    }
    server->qs_permission = permission;
    server->qs_context = server_context;
    server->qs_major = major;
    server->qs_minor = minor;
    server->qs_service = PSTRDUP(nullptr, service_name);
    server->qs_dtd_uri = PSTRDUP(nullptr, dtd_uri);
    server->qs_lock = zthread_mutex_new();
    server->qs_table = hash_new(0, offsetof(qapi_registration, qr_link), hash_string,
                                hash_string_comparer, free_registration);
    // Whatever did succeed is released through qapi_server_free.
    if (!server->qs_service || !server->qs_dtd_uri || !server->qs_lock || !server->qs_table) {
        msgs_log_no_memory("qapi_server");
        qapi_server_free(server);
        errno = ENOMEM;
        return nullptr;
    }
    return server;
}

AC_API int qapi_server_free(qapi_server_t* server)
{
    // Returns 0 in every case, null included.
    if (!server) return 0;
    hash_delete(server->qs_table);
    pool_free(nullptr, server->qs_service);
    pool_free(nullptr, server->qs_dtd_uri);
    if (server->qs_lock) zthread_mutex_delete(server->qs_lock);
    pool_free(nullptr, server);
    return 0;
}

AC_API int qapi_set_dtd_uri(qapi_server_t* server, const char* dtd_uri)
{
    AC_ASSERT(server != nullptr);
    AC_ASSERT(dtd_uri != nullptr);
    // The copy is made before locking and the old string freed after unlocking, so the lock is
    // held only for the swap that begin_reply reads under.
    char* copy = PSTRDUP(nullptr, dtd_uri);
    if (!copy) {
        msgs_log_no_memory("dtd_uri");
        errno = ENOMEM;
        return -1;
    }
    char* old = nullptr;
    {
        ServerLock lock(server);
        old = server->qs_dtd_uri;
        server->qs_dtd_uri = copy;
    }
    pool_free(nullptr, old);
    return 0;
}

AC_API void qapi_set_secret_func(qapi_server_t* server, qapi_secret_fn function, void* context)
{
    AC_ASSERT(server != nullptr);
    // Set under the lock so that the function and its context change together.
    ServerLock lock(server);
    server->qs_secret = function;
    server->qs_secret_context = context;
}

AC_API int qapi_add_handler(qapi_server_t* server, const qapi_spec_t* spec, void* handler_context)
{
    AC_ASSERT(server != nullptr);
    AC_ASSERT(spec != nullptr && spec->qs_name != nullptr);
    AC_ASSERT(spec->qs_handler != nullptr);
    AC_ASSERT(spec->qs_decls != nullptr);
    // Allocated before taking the lock, so no allocation happens while it is held.
    auto* reg = static_cast<qapi_registration*>(PZALLOC(nullptr, sizeof(qapi_registration)));
    if (!reg) {
        msgs_log_no_memory("qapi handler");
        return 0;
    }
    reg->qr_name = spec->qs_name;
    reg->qr_spec = spec;
    reg->qr_context = handler_context;
    ServerLock lock(server);
    const int status = hash_add(server->qs_table, reg->qr_name, reg);
    // On a nonzero status the table did not take the registration, so it is freed here.
    if (status != 0) {
        msgs_log(TVX_LOG_ERR, "Failed to add API %s (status %d)\n", spec->qs_name, status);
        pool_free(nullptr, reg);
        return 0;
    }
    return 1;
}

AC_API int qapi_remove_handler(qapi_server_t* server, const char* api_name)
{
    AC_ASSERT(server != nullptr);
    AC_ASSERT(api_name != nullptr);
    ServerLock lock(server);
    // Returns 1 only when the table held the name.
    return hash_remove(server->qs_table, api_name) == 0 ? 1 : 0;
}

AC_API int qapi_add_handler_array(qapi_server_t* server, const qapi_spec_t* specs,
                                  void* handler_context)
{
    AC_ASSERT(specs != nullptr);
    int all = 1;
    // Stops at the spec with a null name. A failure does not stop the loop, so the rest are still
    // added, and 0 reports that at least one failed.
    for (const qapi_spec_t* spec = specs; spec->qs_name; ++spec)
        if (!qapi_add_handler(server, spec, handler_context)) all = 0;
    return all;
}

AC_API int qapi_remove_handler_array(qapi_server_t* server, const qapi_spec_t* specs)
{
    AC_ASSERT(specs != nullptr);
    int all = 1;
    for (const qapi_spec_t* spec = specs; spec->qs_name; ++spec)
        if (!qapi_remove_handler(server, spec->qs_name)) all = 0;
    return all;
}

AC_API char* qapi_execute(qapi_server_t* server, const char* user_name, const char* request,
                          const char* remote_addr)
{
    return execute(server, user_name, request, remote_addr, false);
}

AC_API char* qapi_execute_traced(qapi_server_t* server, const char* user_name, const char* request,
                                 const char* remote_addr)
{
    // Also writes the masked request body to the trace log when the verbosity is high enough.
    return execute(server, user_name, request, remote_addr, true);
}

// ---- API context ---------------------------------------------------------------

AC_API ox_apicontext* ox_apicontext_new(qapi_server_t* server, const char* user_name)
{
    AC_ASSERT(server != nullptr);
    AC_ASSERT(user_name != nullptr);
    // Zeroed, so the reply buffer starts null with size 0, and qapi_reply_append grows it on first
    // use.
    auto* context = static_cast<ox_apicontext*>(PZALLOC(nullptr, sizeof(ox_apicontext)));
    if (context) context->ac_user = PSTRDUP(nullptr, user_name);
    if (!context || !context->ac_user) {
        msgs_log_no_memory("API context");
        pool_free(nullptr, context);
        return nullptr;
    }
    context->ac_server = server;
    return context;
}

AC_API void ox_apicontext_free(ox_apicontext* context)
{
    // Frees the strings and the reply buffer the context owns, but not the server.
    if (!context) return;
    pool_free(nullptr, context->ac_user);
    pool_free(nullptr, context->ac_reply);
    pool_free(nullptr, context->ac_app_name);
    pool_free(nullptr, context->ac_api_intent);
    pool_free(nullptr, context);
}
