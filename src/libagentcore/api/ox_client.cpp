// The API client's start-up and its handles: defaults, setters and getters.
#include <libxml/parser.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "api/ox_client.h"
#include "api/ox_client_private.h"
#include "http/http_client.h"
#include "runtime/msgs.h"

namespace {

// Guards both flags; only one start is allowed until ox_shutdown clears g_started.
std::mutex g_startup_lock;
bool g_started = false;
bool g_atexit_registered = false;

// Copies text into the caller's buffer, truncating to size; a null buffer or zero size writes
// nothing.
void write_error(char* buffer, size_t size, const char* text)
{
    if (buffer && size) std::snprintf(buffer, size, "%s", text);
}

int startup(char* error, size_t size, bool with_admin_library)
{
    // The buffer is cleared first so a successful start leaves an empty error string.
    write_error(error, size, "");
    std::lock_guard<std::mutex> lock(g_startup_lock);
    if (g_started) {
        write_error(error, size, "ox_startup failed: already in use");
        return 0;
    }
    xmlInitParser();
    // A failure to load the administration library does not fail the start;
    // ox_admin_library_invoke then reports the missing library on each call.
    if (with_admin_library) ox_admin_library_load();
    // atexit cannot be undone, so ox_shutdown is registered once per process; a start after an
    // ox_shutdown reuses that registration, and ox_shutdown returns early when nothing is started.
    if (!g_atexit_registered) {
        if (std::atexit(ox_shutdown) != 0) {
            write_error(error, size, "Failed to register ox_shutdown with atexit.");
            ox_admin_library_unload();
            return 0;
        }
        g_atexit_registered = true;
    }
    g_started = true;
    return 1;
}

// Every setter and getter checks its handle here; a null handle sets errno to EINVAL, then setters
// return 0 and getters -1.
bool valid(ox_server_t* server)
{
    if (server) return true;
    errno = EINVAL;
    return false;
}

bool valid_port(int port)
{
    return port >= 1 && port <= 65535;
}

}  // namespace

int ox_startup(char* error, size_t size)
{
    return startup(error, size, true);
}

int ox_startup_without_tvxadmin(char* error, size_t size)
{
    return startup(error, size, false);
}

// The parser's global state is left alone: other threads of the process
// (an agent's servers) may still parse, and libxml2 sets itself up again
// only on its own terms.
void ox_shutdown(void)
{
    std::lock_guard<std::mutex> lock(g_startup_lock);
    if (!g_started) return;
    ox_admin_library_unload();
    g_started = false;
}

ox_server_t* ox_server_open(const char* host, int major, int minor)
{
    if (!host) {
        errno = EINVAL;
        return nullptr;
    }
    try {
        // Allocation failure surfaces as std::bad_alloc and is turned into a null return with
        // errno set to ENOMEM.
        auto server = std::make_unique<ox_server_s>();
        server->host = host;
        server->major = major;
        server->minor = minor;
        return server.release();
    } catch (const std::bad_alloc&) {
        msgs_log_no_memory("ox_server_open");
        errno = ENOMEM;
        return nullptr;
    }
}

int ox_server_close(ox_server_t* server)
{
    if (!server) return 1;
    // owned takes the handle first, so it is deleted at scope exit after ox_zsm_close returns. A
    // null handle counts as closed.
    std::unique_ptr<ox_server_s> owned(server);
    ox_zsm_close(server);
    return 1;
}

int ox_server_set_server_type(ox_server_t* server, int type)
{
    if (!valid(server)) return 0;
    // Accepted types form the inclusive range from OX_SERVER_FILER to OX_SERVER_CLUSTER.
    if (type < OX_SERVER_FILER || type > OX_SERVER_CLUSTER) {
        errno = EINVAL;
        return 0;
    }
    server->server_type = type;
    return 1;
}

int ox_server_set_style(ox_server_t* server, int style)
{
    if (!valid(server)) return 0;
    // Any open connection is closed before the style changes; choosing OX_STYLE_ZSM goes through
    // the transport setter, which also resets port and keep_open.
    ox_zsm_close(server);
    if (style == OX_STYLE_ZSM)
        return ox_server_set_transport_type(server, OX_TRANSPORT_ZSM, nullptr);
    server->style = style;
    return 1;
}

int ox_server_get_style(ox_server_t* server)
{
    return valid(server) ? server->style : -1;
}

int ox_server_set_debugstyle(ox_server_t* server, int style)
{
    if (!valid(server)) return 0;
    server->debug_style = style;
    return 1;
}

int ox_server_get_debugstyle(ox_server_t* server)
{
    return valid(server) ? server->debug_style : -1;
}

int ox_server_set_transport_type(ox_server_t* server, int type, const void* options)
{
    if (!valid(server)) return 0;
    switch (type) {
        case OX_TRANSPORT_HTTP:
            break;
        case OX_TRANSPORT_HTTPS:
            // HTTPS is refused while a nonzero timeout is set, so the timeout must be 0 before
            // switching to it.
            if (server->timeout != 0) {
                errno = EINVAL;
                return 0;
            }
            break;
        case OX_TRANSPORT_ZSM:
        case OX_TRANSPORT_ZSM_TLS:
            // ZSM transports drop any connection, force the ZSM style and clear port and
            // keep_open.
            ox_zsm_close(server);
            server->style = OX_STYLE_ZSM;
            server->port = 0;
            server->keep_open = 0;
            break;
        default:
            errno = EINVAL;
            return 0;
    }
    server->transport = type;
    // options, when given, must point to at least sizeof transport_options bytes; null keeps the
    // previous options.
    if (options) std::memcpy(server->transport_options, options, sizeof server->transport_options);
    return 1;
}

int ox_server_get_transport_type(ox_server_t* server)
{
    return valid(server) ? server->transport : -1;
}

int ox_server_set_transport(ox_server_t* server, int type, const void* options, int port)
{
    if (!valid(server)) return 0;
    if (type != OX_TRANSPORT_HTTP && type != OX_TRANSPORT_HTTPS) {
        errno = EINVAL;
        return 0;
    }
    // The type is set before the port is checked, so a rejected port leaves the new transport type
    // in place.
    return ox_server_set_transport_type(server, type, options) && ox_server_set_port(server, port);
}

int ox_server_set_port(ox_server_t* server, int port)
{
    if (!valid(server)) return 0;
    if (!valid_port(port)) {
        errno = EINVAL;
        return 0;
    }
    // The connection is closed only when the port actually changes.
    if (port != server->port) ox_zsm_close(server);
    server->port = port;
    return 1;
}

int ox_server_get_port(ox_server_t* server)
{
    return valid(server) ? server->port : -1;
}

int ox_server_set_timeout(ox_server_t* server, int seconds)
{
    if (!valid(server)) return 0;
    if (seconds < 0) {
        errno = EINVAL;
        return 0;
    }
    server->timeout = seconds;
    return 1;
}

int ox_server_get_timeout(ox_server_t* server)
{
    return valid(server) ? server->timeout : -1;
}

int ox_server_set_admin_user(ox_server_t* server, const char* user, const char* password)
{
    if (!valid(server)) return 0;
    try {
        // A null user or password is stored as an empty string.
        server->user = user ? user : "";
        server->password = password ? password : "";
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return 0;
    }
    return 1;
}

int ox_server_namespace(ox_server_t* server, const char* prefix)
{
    if (!valid(server)) return 0;
    try {
        server->prefix = prefix ? prefix : "";
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return 0;
    }
    return 1;
}

const char* ox_server_get_reply_copy(ox_server_t* server)
{
    if (!valid(server) || !server->has_reply_copy) return nullptr;
    // The pointer refers to the handle's own string and stays valid only until that string changes
    // or the handle is closed.
    return server->reply_copy.c_str();
}

ox_elem* ox_server_invoke(ox_server_t* server, const char* api, ...)
{
    if (!server || !api) {
        errno = EINVAL;
        return nullptr;
    }
    ox_elem* element = ox_elem_new(api);
    if (!element) return ox_failed("Can't allocate request XML buffer", 13922);
    va_list args;
    va_start(args, api);
    bool built = true;
    // Arguments are name/value pairs ended by a null name; a null value also ends the list and
    // drops its name. Example: ox_server_invoke(server, "get", "a", "1", "b", nullptr) adds only
    // a.
    for (;;) {
        const char* name = va_arg(args, const char*);
        if (!name) break;
        const char* value = va_arg(args, const char*);
        if (!value) break;
        if (!ox_child_add_string(element, name, value)) {
            built = false;
            break;
        }
    }
    va_end(args);
    ox_elem* results = built ? ox_server_invoke_elem(server, element)
                             : ox_failed("Can't allocate request XML buffer", 13922);
    // The request element is freed on both paths; the results, a failure element included, go to
    // the caller.
    ox_elem_free(element);
    return results;
}
