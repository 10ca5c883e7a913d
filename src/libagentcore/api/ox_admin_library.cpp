// The administration-library wire form: the request handed as UTF-16 text
// to the entry "QapiInvoke" of "tvxadmin.so", which answers UTF-16 text.
//
// The entry's contract: unsigned QapiInvoke(const char16_t* request,
// char16_t** reply).  0 is success with *reply a malloc'ed, terminated
// reply the caller frees; any other value is an errno-style code.
#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "api/ox_client.h"
#include "api/ox_client_private.h"
#include "base/pool.h"
#include "base/str.h"
#include "xml/api_util.h"

namespace {

using QapiInvokeFn = unsigned (*)(const char16_t* request, char16_t** reply);

// Guards the library handle and the entry pointer, which load and unload always change together.
std::mutex g_library_lock;
void* g_library = nullptr;
QapiInvokeFn g_entry = nullptr;

QapiInvokeFn entry()
{
    // Returns null until the library is loaded and again after it is unloaded.
    std::lock_guard<std::mutex> lock(g_library_lock);
    return g_entry;
}

// The reply text the library's failure stands for.
std::string rpc_error_reply(unsigned status)
{
    // The strerror text is escaped because it lands inside an XML attribute; for status ENOENT the
    // reason reads "RPC Error - No such file or directory". The errno attribute carries
    // API_ERR_REPLY, not status, and snprintf truncates the whole text to 511 characters.
    char* reason = ox_xml_escape(std::strerror(static_cast<int>(status)), 0);
    char text[512];
    std::snprintf(text, sizeof text,
                  "<tarvex version='1.1'><results status=\"failed\" reason=\"RPC Error - %s\" "
                  "errno=\"%d\"></results></tarvex>",
                  reason ? reason : "", API_ERR_REPLY);
    ox_free(reason);
    return text;
}

}  // namespace

bool ox_admin_library_load(void)
{
    std::lock_guard<std::mutex> lock(g_library_lock);
    // Loading while already loaded is a successful no-op. RTLD_NOW makes unresolved symbols fail
    // here instead of at the first call.
    if (g_library) return true;
    void* library = dlopen("tvxadmin.so", RTLD_NOW | RTLD_LOCAL);
    if (!library) return false;
    auto* found = reinterpret_cast<QapiInvokeFn>(dlsym(library, "QapiInvoke"));
    // A library without the entry is closed again, so both globals stay null.
    if (!found) {
        dlclose(library);
        return false;
    }
    g_library = library;
    g_entry = found;
    return true;
}

void ox_admin_library_unload(void)
{
    std::lock_guard<std::mutex> lock(g_library_lock);
    if (!g_library) return;
    dlclose(g_library);
    g_library = nullptr;
    g_entry = nullptr;
}

ox_elem* ox_admin_library_invoke(ox_server_s* server, ox_elem* api)
{
    QapiInvokeFn invoke = entry();
    if (!invoke) return ox_failed("Failed to load tvxadmin.so", API_ERR_REPLY);
    std::string text;
    if (!ox_request_text(server, api, ox_dtd(OX_SERVER_FILER), &text))
        return ox_failed_status(ox_transport_name(server->transport), 553, false);
    char16_t* wide = str_a2w(text.c_str());
    if (!wide) return ox_failed_status(ox_transport_name(server->transport), 558, false);
    char16_t* reply = nullptr;
    // The UTF-16 request is freed right after the call; the reply was allocated by the library
    // with malloc and so is released with std::free.
    const unsigned status = invoke(wide, &reply);
    pool_free(nullptr, wide);
    std::string reply_text;
    // A library failure is turned into a failed-results document so it passes through the same
    // parse and result path as a real reply.
    if (status != 0) {
        std::free(reply);
        reply_text = rpc_error_reply(status);
    } else if (!reply) {
        return ox_failed("Error in QapiInvoke RPC", API_ERR_REPLY);
    } else {
        char* narrow = str_w2a(reply);
        std::free(reply);
        if (!narrow) return ox_failed("Error in QapiInvoke RPC", API_ERR_REPLY);
        reply_text = narrow;
        pool_free(nullptr, narrow);
    }
    char* error = nullptr;
    ox_elem* root = ox_xml_parse_string(reply_text.c_str(), -1, &error);
    // Parse failures are reported with API_ERR_REQUEST, unlike the load and conversion failures
    // above.
    if (error) {
        char reason[512];
        std::snprintf(reason, sizeof reason, "Parsing error in results: %s", error);
        ox_free(error);
        return ox_failed(reason, API_ERR_REQUEST);
    }
    return ox_qapi_get_result(root);
}
