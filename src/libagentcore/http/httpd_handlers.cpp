// The handler table of the HTTP server: registration by (method, path) and
// the lookup with its remapping rules (directory forms, index pages, and
// prefixes whose rest becomes PATH_INFO).
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "base/hash.h"
#include "base/pool.h"
#include "base/stab.h"
#include "base/stab_impl.h"
#include "http/httpd_private.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"

namespace {

// Names used on every request, hashed once.
const stab_detail::Key kScriptName("SCRIPT_NAME");

// Only the first 31 characters of a key are hashed; equality still compares
// the whole method and path.
constexpr size_t kHashedKeyLength = 31;

// Hashes at most the first 31 characters, so keys that share those characters land in the same
// bucket and handler_compare tells them apart by the whole text.
uint16_t handler_hash(const char* key)
{
    return hash_stringn(key, strnlen(key, kHashedKeyLength));
}

// Returns 0 only when the lookup key equals the stored "method path" key exactly, case included.
int handler_compare(const char* key, const void* item)
{
    return std::strcmp(key, static_cast<const httpd_handler*>(item)->hh_key);
}

// Frees the path copy, the key copy and the record; registration also calls it on a half-built
// record whose hh_key (and maybe hh_path) is still null.
void handler_destroy(void* item)
{
    auto* handler = static_cast<httpd_handler*>(item);
    pool_free(nullptr, handler->hh_path);
    pool_free(nullptr, handler->hh_key);
    pool_free(nullptr, handler);
}

// Builds the stored key as decimal method, one space, path: method 1 and "/a" give "1 /a"; Key
// must produce the same text or lookups miss.
std::string handler_key(int method, std::string_view path)
{
    std::string key = std::to_string(method);
    key += ' ';
    key += path;
    return key;
}

// The key of a candidate path, built in place: lookups run for every
// request and most keys fit the inline space.
class Key {
public:
    // Writes the same "method path" text as handler_key; the 16-byte prefix holds any int with its
    // sign. It switches to the heap when text plus terminator exceeds 128 bytes: method 1 with a
    // 126-byte path gives head 2, length 128, needing 129 bytes.
    Key(int method, std::string_view path)
    {
        char prefix[16];
        const auto end = std::to_chars(prefix, prefix + sizeof prefix, method).ptr;
        const size_t head = static_cast<size_t>(end - prefix) + 1;
        const size_t length = head + path.size();
        if (length + 1 > sizeof inline_) {
            heap_.resize(length + 1);
            text_ = heap_.data();
        }
        std::memcpy(text_, prefix, head - 1);
        text_[head - 1] = ' ';
        std::memcpy(text_ + head, path.data(), path.size());
        text_[length] = '\0';
    }
    // Copying is deleted because text_ may point into the object's own inline_, and a copy would
    // keep pointing at the original's buffer.
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    const char* c_str() const { return text_; }

private:
    char inline_[128];
    std::string heap_;
    char* text_ = inline_;
};

// A terminated copy of a short text in place, of a long one on the heap.
class Terminated {
public:
    // Keeps up to 127 bytes inline; longer text goes to heap_, and text_ then points at its
    // buffer.
    explicit Terminated(std::string_view text)
    {
        if (text.size() + 1 > sizeof inline_) {
            heap_.assign(text);
            text_ = heap_.c_str();
            return;
        }
        std::memcpy(inline_, text.data(), text.size());
        inline_[text.size()] = '\0';
    }
    Terminated(const Terminated&) = delete;
    Terminated& operator=(const Terminated&) = delete;
    const char* c_str() const { return text_; }

private:
    char inline_[128];
    std::string heap_;
    const char* text_ = inline_;
};

// Looks one candidate path up; the caller holds the table lock shared.
const httpd_handler* find(httpd_t* server, int method, std::string_view path)
{
    // Builds the key anew for each candidate; the returned record is valid only while the caller
    // holds the lock.
    const Key key(method, path);
    return static_cast<const httpd_handler*>(hash_get(server->hd_handlers, key.c_str()));
}

void trace_remap(const char* from, std::string_view to)
{
    const std::string shown = to.empty() ? std::string("(empty)") : std::string(to);
    httpd_trace(48, "Remapped URL %s to %s\n", from, shown.c_str());
}

// The directory and index-page forms of the path.
const httpd_handler* find_remapped(httpd_t* server, int method, const std::string& path,
                                   std::string* matched)
{
    // Tries the suffixes in order and takes the first hit: "/a" tries "/a/", "/aindex.html", then
    // "/a/index.html".
    for (const char* suffix : {"/", "index.html", "/index.html"}) {
        const std::string candidate = path + suffix;
        if (const httpd_handler* hit = find(server, method, candidate)) {
            trace_remap(path.c_str(), candidate);
            *matched = candidate;
            return hit;
        }
    }
    // With a trailing slash, the form without it is tried last: "/a/" also tries "/a".
    if (!path.empty() && path.back() == '/') {
        const std::string candidate = path.substr(0, path.size() - 1);
        if (const httpd_handler* hit = find(server, method, candidate)) {
            *matched = candidate;
            return hit;
        }
    }
    return nullptr;
}

// The prefixes at each slash from the right, with and without the slash;
// the rest of the path from that slash is the PATH_INFO.
const httpd_handler* find_prefix(httpd_t* server, int method, const std::string& path,
                                 std::string* matched, std::string* path_info)
{
    // Walks the slashes from right to left, stopping after the one at index 0. For "/x/y/z" it
    // tries "/x/y/" and "/x/y" with PATH_INFO "/z", then "/x/" and "/x" with "/y/z", then "/" and
    // "" with "/x/y/z".
    for (size_t slash = path.rfind('/'); slash != std::string::npos;
         slash = slash == 0 ? std::string::npos : path.rfind('/', slash - 1)) {
        for (const size_t length : {slash + 1, slash}) {
            const std::string candidate = path.substr(0, length);
            if (const httpd_handler* hit = find(server, method, candidate)) {
                trace_remap(path.c_str(), candidate);
                *matched = candidate;
                *path_info = path.substr(slash);
                return hit;
            }
        }
    }
    return nullptr;
}

}  // namespace

// The link sits inside each httpd_handler, so the table uses the record itself as its entry and
// frees it through handler_destroy.
hash_t* httpd_handlers_new(void)
{
    return hash_new(0, offsetof(httpd_handler, hh_link), handler_hash, handler_compare,
                    handler_destroy);
}

namespace {

// Order: the exact path, then the directory and index forms, then the prefixes; only a prefix hit
// sets PATH_INFO. The function, context and flags are copied out before the lock is released, so a
// later unregister cannot affect this match, and the vars are written outside the lock.
bool lookup(httpd_t* server, int method, std::string_view wanted, stab_t* vars, httpd_match* match)
{
    std::shared_lock lock(server->hd_handlers_lock);
    // The exact path is by far the most common hit: no copies for it.
    if (const httpd_handler* hit = find(server, method, wanted)) {
        match->function = hit->hh_function;
        match->context = hit->hh_context;
        match->flags = hit->hh_flags;
        lock.unlock();
        // A string_view need not be zero-terminated, so the value stored as SCRIPT_NAME gets its
        // own terminated copy.
        const Terminated matched(wanted);
        stab_detail::put(vars, kScriptName, matched.c_str());
        return true;
    }
    // The remapping steps build candidates by concatenation, which needs an owned string.
    const std::string path(wanted);
    std::string matched = path;
    std::string path_info;
    bool with_path_info = false;
    const httpd_handler* hit = find_remapped(server, method, path, &matched);
    if (!hit) {
        hit = find_prefix(server, method, path, &matched, &path_info);
        with_path_info = hit != nullptr;
    }
    if (!hit) return false;
    match->function = hit->hh_function;
    match->context = hit->hh_context;
    match->flags = hit->hh_flags;
    lock.unlock();
    stab_add(vars, "SCRIPT_NAME", matched.c_str());
    if (with_path_info) stab_add(vars, "PATH_INFO", path_info.c_str());
    return true;
}

}  // namespace

// An allocation failure in any lookup step unwinds the shared lock and is reported as "no
// handler".
bool httpd_lookup_handler(httpd_t* server, int method, std::string_view path, stab_t* vars,
                          httpd_match* match)
{
    try {
        return lookup(server, method, path, vars, match);
    } catch (const std::bad_alloc&) {
        msgs_log_no_memory("handler lookup");
        return false;
    }
}

// The record and both copies are built before the exclusive lock is taken, so writers hold it only
// for hash_add. The key is copied only when the path copy succeeded.
int httpd_register_handler_flags(httpd_t* server, int method, const char* path, int flags,
                                 httpd_handler_fn function, void* context)
{
    AC_ASSERT(server != nullptr);
    AC_ASSERT(path != nullptr);
    AC_ASSERT(function != nullptr);
    auto* handler = static_cast<httpd_handler*>(PZALLOC(nullptr, sizeof(httpd_handler)));
    if (!handler) {
        msgs_log_no_memory("httpd_handler");
        return 0;
    }
    handler->hh_method = method;
    handler->hh_function = function;
    handler->hh_context = context;
    handler->hh_flags = flags;
    handler->hh_path = PSTRDUP(nullptr, path);
    handler->hh_key =
        handler->hh_path ? PSTRDUP(nullptr, handler_key(method, path).c_str()) : nullptr;
    if (!handler->hh_key) {
        msgs_log_no_memory("URI path");
        handler_destroy(handler);
        return 0;
    }
    // Unlocked before logging and freeing, so the failure path does no I/O while holding the lock.
    std::unique_lock lock(server->hd_handlers_lock);
    const int status = hash_add(server->hd_handlers, handler->hh_key, handler);
    if (status != 0) {
        lock.unlock();
        msgs_log(TVX_LOG_ERR, "Failed to add handler to hash table (status %d)\n", status);
        handler_destroy(handler);
        return 0;
    }
    return 1;
}

int httpd_register_handler(httpd_t* server, int method, const char* path, httpd_handler_fn function,
                           void* context)
{
    return httpd_register_handler_flags(server, method, path, 0, function, context);
}

// Returns 1 only when hash_remove returns 0.
int httpd_unregister_handler(httpd_t* server, int method, const char* path)
{
    AC_ASSERT(server != nullptr);
    AC_ASSERT(path != nullptr);
    // Starts non-zero so that a failure to build the key is logged and returned as a failure.
    int status = 3;
    try {
        const std::string key = handler_key(method, path);
        std::unique_lock lock(server->hd_handlers_lock);
        status = hash_remove(server->hd_handlers, key.c_str());
    } catch (const std::bad_alloc&) {
        msgs_log_no_memory("URI path");
    }
    if (status != 0) {
        msgs_log(TVX_LOG_ERR, "Failed to remove handler from hash table (status %d)\n", status);
        return 0;
    }
    return 1;
}
