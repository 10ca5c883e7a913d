// Results elements: the outcome of one API call in the attributes "status",
// "reason" and "errno".  Reasons are stored escaped because the serialiser
// writes attribute values as they are; they are decoded when read back.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/pool.h"
#include "runtime/msgs.h"
#include "xml/ox.h"

namespace {

// Uses the serialiser's mapping plus the newline, which becomes "&#xA;" only when newlines is
// true.
const char* entity_of(char c, bool newlines)
{
    switch (c) {
        case '"':
            return "&quot;";
        case '&':
            return "&amp;";
        case '\'':
            return "&apos;";
        case '<':
            return "&lt;";
        case '>':
            return "&gt;";
        case '\n':
            return newlines ? "&#xA;" : nullptr;
        default:
            return nullptr;
    }
}

// Replaces every `entity` in text by `c`, in place (the text only shrinks).
void replace_entity(char* text, std::string_view entity, char c)
{
    // out never gets ahead of in, because each match writes one byte and skips the whole entity,
    // so the copy can run in place.
    char* out = text;
    for (const char* in = text; *in;) {
        if (std::strncmp(in, entity.data(), entity.size()) == 0) {
            *out++ = c;
            in += entity.size();
        } else {
            *out++ = *in++;
        }
    }
    *out = '\0';
}

// "&amp;" goes last so that an escaped entity ("&amp;lt;") comes back as
// the text it was ("&lt;") and not as the character it names.
char* decode_reason(const char* stored)
{
    // Decodes a copy, so the stored attribute keeps its escaped form.
    char* text = pstrdup(nullptr, stored, AC_HERE);
    if (!text) return nullptr;
    // Only the five markup entities are decoded; set_reason escapes with newlines off and never
    // writes "&#xA;".
    replace_entity(text, "&apos;", '\'');
    replace_entity(text, "&lt;", '<');
    replace_entity(text, "&gt;", '>');
    replace_entity(text, "&quot;", '"');
    replace_entity(text, "&amp;", '&');
    return text;
}

int set_reason(ox_elem* results, const char* reason)
{
    // Escaped here because the serialiser writes attribute values unchanged; newlines stay raw
    // bytes.
    char* escaped = ox_xml_escape(reason, 0);
    if (!escaped) return 0;
    int ok = ox_attr_set(results, "reason", escaped);
    // The escaped copy is freed whether or not the attribute was set.
    ox_free(escaped);
    return ok;
}

int set_errno(ox_elem* results, int error_number)
{
    // Sixteen bytes hold any 32-bit int in decimal with its sign and terminator.
    char text[16];
    std::snprintf(text, sizeof text, "%d", error_number);
    return ox_attr_set(results, "errno", text);
}

void free_all_children(ox_elem* element)
{
    // Each child is detached before it is freed, so the next pass finds the following child as the
    // new first one.
    while (ox_elem* child = element->oe_first) {
        ox_child_detach(element, child);
        ox_elem_free(child);
    }
}

}  // namespace

// Returns a new pooled string in which markup characters, and newlines if asked, are replaced by
// entities. Null text gives EINVAL.
AC_API char* ox_xml_escape(const char* text, int newlines)
{
    if (!text) {
        errno = EINVAL;
        return nullptr;
    }
    size_t length = 0;
    // The first pass measures the exact output size: "a<b" needs 1 + 4 + 1 = 6 bytes plus the
    // terminator.
    for (const char* p = text; *p; ++p) {
        const char* entity = entity_of(*p, newlines);
        length += entity ? std::strlen(entity) : 1;
    }
    auto* escaped = static_cast<char*>(pool_alloc(nullptr, length + 1, AC_HERE));
    if (!escaped) {
        msgs_log_no_memory("XML escaped text");
        errno = ENOMEM;
        return nullptr;
    }
    // The second pass makes the same choice for each byte, so it writes exactly the measured
    // length.
    char* out = escaped;
    for (const char* p = text; *p; ++p) {
        if (const char* entity = entity_of(*p, newlines)) {
            size_t n = std::strlen(entity);
            std::memcpy(out, entity, n);
            out += n;
        } else {
            *out++ = *p;
        }
    }
    *out = '\0';
    return escaped;
}

// Builds a "results" element in which reason and errno are optional: a null reason or a negative
// number leaves them out. If any attribute cannot be set, the element is freed and null returned.
AC_API ox_elem* ox_results_new(const char* status, const char* reason, int error_number)
{
    if (!status) {
        errno = EINVAL;
        return nullptr;
    }
    ox_elem* results = ox_elem_new("results");
    if (!results) return nullptr;
    bool ok = ox_attr_set(results, "status", status);
    if (ok && reason) ok = set_reason(results, reason);
    if (ok && error_number >= 0) ok = set_errno(results, error_number);
    if (!ok) {
        ox_elem_free(results);
        return nullptr;
    }
    return results;
}

// Turns results into a failure. Children are removed so no partial output remains, status becomes
// "failed" and errno is set, but a null reason keeps any reason already stored. Errors from these
// steps are not reported.
AC_API void ox_results_set_failed(ox_elem* results, int error_number, const char* reason)
{
    if (!results) {
        errno = EINVAL;
        return;
    }
    free_all_children(results);
    ox_attr_set(results, "status", "failed");
    set_errno(results, error_number);
    if (reason) set_reason(results, reason);
}

// Returns 1 only when status is exactly "passed"; a missing or different status gives 0.
AC_API int ox_results_status(ox_elem* results)
{
    const char* status = ox_attr_get(results, "status");
    return status && std::strcmp(status, "passed") == 0;
}

// Returns -1 when there is no errno attribute; text that strtol cannot read gives 0.
AC_API int ox_results_errno(ox_elem* results)
{
    const char* text = ox_attr_get(results, "errno");
    if (!text) return -1;
    return static_cast<int>(std::strtol(text, nullptr, 10));
}

// Returns null when the call passed, and "Unknown" for a failure without a reason.
AC_API const char* ox_results_reason(ox_elem* results)
{
    if (!results) {
        errno = EINVAL;
        return nullptr;
    }
    if (ox_results_status(results)) return nullptr;
    const char* stored = ox_attr_get(results, "reason");
    if (!stored || !*stored) return "Unknown";
    // The decoded text is kept on the element in oe_reason and replaces the one from the previous
    // call. A returned reason therefore lasts only until the next call for the same element.
    char* decoded = decode_reason(stored);
    if (!decoded) {
        msgs_log_no_memory("nc_api_xml_decode");
        errno = ENOMEM;
        // On allocation failure a fixed message is returned and oe_reason is left as it was.
        return "Can't decode error message.";
    }
    pool_free(nullptr, results->oe_reason);
    results->oe_reason = decoded;
    return decoded;
}
