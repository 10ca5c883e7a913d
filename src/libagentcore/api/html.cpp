// The page buffer and the escaping of field values.
#include "api/html.h"

#include <cstring>

#include "base/pool.h"
#include "base/str.h"
#include "runtime/msgs.h"

html_buffer_t* html_buffer_new(void)
{
    // A zeroed block is the empty state: null text, no size or length, and not failed.
    auto* buffer = static_cast<html_buffer_t*>(PZALLOC(nullptr, sizeof(html_buffer_t)));
    if (!buffer) msgs_log_no_memory("html_buffer_new");
    return buffer;
}

void html_buffer_delete(html_buffer_t* buffer)
{
    if (!buffer) return;
    pool_free(nullptr, buffer->hb_text);
    pool_free(nullptr, buffer);
}

char* html_buffer_extract_contents(html_buffer_t* buffer)
{
    AC_ASSERT(0 != buffer);
    // Resetting to a zeroed buffer also clears hb_failed, so a failed buffer becomes usable again
    // and a lost page yields null here.
    char* text = buffer->hb_text;
    *buffer = html_buffer_t{};
    return text;
}

void html_vappendf(html_buffer_t* buffer, const char* format, va_list args)
{
    AC_ASSERT(0 != buffer);
    // A page that lost a piece must not come out looking whole: once the
    // text was dropped, nothing more is added until it is extracted.
    if (buffer->hb_failed) return;
    // The current length tells where the piece goes, and the returned length becomes the new one.
    buffer->hb_length =
        str_vappend_len(&buffer->hb_text, &buffer->hb_size, buffer->hb_length, format, args);
    // A null text after the call marks the text as lost, and the length is zeroed to match.
    if (!buffer->hb_text) {
        buffer->hb_length = 0;
        buffer->hb_failed = 1;
    }
}

void html_appendf(html_buffer_t* buffer, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    html_vappendf(buffer, format, args);
    va_end(args);
}

char* html_escape(const char* value, int* allocated)
{
    AC_ASSERT(0 != allocated);
    *allocated = 0;
    if (!value) return nullptr;
    // Two passes: the first counts the extra bytes so one allocation fits. For a&"b, extra is 4 +
    // 5 = 9, and 4 + 9 + 1 = 14 bytes hold a&amp;&quot;b and its terminator.
    size_t extra = 0;
    for (const char* p = value; *p; ++p) {
        if (*p == '&')
            extra += 4;  // "&amp;"
        else if (*p == '"')
            extra += 5;  // "&quot;"
    }
    // With nothing to escape, the caller's own string comes back, so it must not be freed;
    // *allocated stays 0.
    if (extra == 0) return const_cast<char*>(value);

    size_t length = std::strlen(value);
    auto* out = static_cast<char*>(PALLOC(nullptr, length + extra + 1));
    if (!out) {
        msgs_log_no_memory("html_escape");
        return nullptr;
    }
    char* q = out;
    for (const char* p = value; *p; ++p) {
        if (*p == '&') {
            std::memcpy(q, "&amp;", 5);
            q += 5;
        } else if (*p == '"') {
            std::memcpy(q, "&quot;", 6);
            q += 6;
        } else {
            *q++ = *p;
        }
    }
    *q = '\0';
    *allocated = 1;
    return out;
}
