/*
 * Maps fixed URL paths and content types onto the bytes the build embedded, resolving that table
 * once on first use. Registration adds one GET handler per entry and passes that entry as the
 * handler's context, so serving needs no lookup. An answer points the response body at the
 * embedded bytes without copying them. Registration registers nothing if any listed file was not
 * embedded.
 */
#include "static_files.h"

#include <cstring>
#include <vector>

#include "base/stab.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"
#include "static_embedded.h"

namespace {

struct Entry {
    const char* path;
    const char* type;
    const char* source;  // name under src/qapid/static
};

// The path is what clients request and the source is the embedded name. They differ for
// favicon.ico, which is served at the root but embedded under media/.
constexpr Entry kEntries[] = {
    {"/tarvex.css", "text/css", "tarvex.css"},
    {"/tarvex_agent.dtd", "text/plain", "tarvex_agent.dtd"},
    {"/media/vendor.gif", "image/gif", "media/vendor.gif"},
    {"/media/vendor_bg.gif", "image/gif", "media/vendor_bg.gif"},
    {"/favicon.ico", "image/x-icon", "media/favicon.ico"},
    {"/media/info.png", "image/png", "media/info.png"},
    {"/media/spacer.png", "image/png", "media/spacer.png"},
    {"/media/error.png", "image/png", "media/error.png"},
    {"/media/warning.png", "image/png", "media/warning.png"},
    {"/media/lock.png", "image/png", "media/lock.png"},
};

const static_embedded_t* embedded(const char* name)
{
    for (const static_embedded_t* file = static_embedded_files; file->se_name; ++file)
        if (std::strcmp(file->se_name, name) == 0) return file;
    return nullptr;
}

// The table with each file's bytes, resolved once.  A file the build did
// not embed is left out (and reported when the handlers are registered).
const std::vector<static_file_t>& files()
{
    // The function-local static is built once, so the vector's element addresses stay fixed and
    // can be handed out as handler contexts and as static_file_find results.
    static const std::vector<static_file_t> table = [] {
        std::vector<static_file_t> resolved;
        for (const Entry& entry : kEntries)
            if (const static_embedded_t* file = embedded(entry.source))
                resolved.push_back({entry.path, entry.type, file->se_data, file->se_size});
        return resolved;
    }();
    return table;
}

void serve(httpd_request_t* request, void* context)
{
    static_file_answer(request, static_cast<const static_file_t*>(context));
}

}  // namespace

const static_file_t* static_file_find(const char* path)
{
    for (const static_file_t& file : files())
        if (std::strcmp(file.sf_path, path) == 0) return &file;
    return nullptr;
}

void static_file_answer(httpd_request_t* request, const static_file_t* file)
{
    if (stab_add(request->rq_response_headers, "Content-Type", file->sf_type) != 0) {
        msgs_log_no_memory("response headers");
        httpd_error(request, 500, "Internal Server Error");
        return;
    }
    request->rq_response_body = reinterpret_cast<const char*>(file->sf_data);
    request->rq_response_body_length = file->sf_size;
    // The body points into the embedded static bytes, so the response is marked as not owning it.
    request->rq_body_owned = 0;
}

int static_files_register(httpd_t* server)
{
    // A count below the number of kEntries means a source was not embedded. For example, one
    // missing image leaves 9 of 10, and then no handler at all is registered.
    if (files().size() != sizeof kEntries / sizeof kEntries[0]) {
        msgs_log(TVX_LOG_ERR, "The build is missing static files of the web pages\n");
        return 0;
    }
    for (const static_file_t& file : files()) {
        if (!httpd_register_handler(server, HTTP_METHOD_GET, file.sf_path, serve,
                                    const_cast<static_file_t*>(&file))) {
            msgs_log(TVX_LOG_ERR, "Failed to register the static file %s\n", file.sf_path);
            return 0;
        }
    }
    return 1;
}
