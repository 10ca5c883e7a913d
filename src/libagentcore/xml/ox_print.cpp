// Serialisers: one depth-first encoder that hands every piece of output to
// a sink, and the sinks that build strings, grow a caller's buffer or write
// to a stream.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/pool.h"
#include "base/stab.h"
#include "runtime/msgs.h"
#include "xml/ox.h"

namespace {

// An indent of this value selects compact output, with no indentation and no newlines;
// ox_elem_encode_cb raises any lower indent to it.
constexpr int kCompact = -1;
// Each nesting level adds this many spaces, so a child of an element at indent 0 starts at indent
// 8.
constexpr int kIndentStep = 8;

// Walks an element tree depth first and passes every fragment to the sink in output order. The
// first fragment the sink refuses stops the walk, and false is returned up through every level.
class Encoder {
public:
    // A null prefix becomes the empty string, so put never receives null for it.
    Encoder(const char* prefix, ox_sink_fn sink, void* context, bool escape)
        : prefix_(prefix ? prefix : ""), sink_(sink), context_(context), escape_(escape)
    {
    }

    // Writes one element and its subtree. For <a><b/></a> at indent 0 the fragments make "<a>\n",
    // "        <b/>\n" and "</a>\n". Text goes straight after ">", and the children of an element
    // with text follow that text on the same line, with the end tag unindented.
    bool element(ox_elem* e, int indent)
    {
        const bool compact = indent == kCompact;
        const bool has_content = e->oe_content != nullptr;
        const bool has_children = e->oe_first != nullptr;
        if (!spaces(indent) || !put("<") || !put(prefix_) || !put(e->oe_name)) return false;
        if (!attributes(e)) return false;
        // An element with neither text nor children closes itself, with a newline unless compact.
        if (!has_content && !has_children) return put("/>") && (compact || put("\n"));
        if (!put(">")) return false;
        if (has_content && !content(e->oe_content)) return false;
        // Only pure containers outside compact mode get a line break after the start tag and an
        // indented end tag; with text present these would add white space to the content.
        const bool block = has_children && !has_content && !compact;
        if (block && !put("\n")) return false;
        for (ox_elem* child = e->oe_first; child; child = child->oe_next)
            if (!element(child, compact ? kCompact : indent + kIndentStep)) return false;
        if (block && !spaces(indent)) return false;
        if (!put("</") || !put(prefix_) || !put(e->oe_name) || !put(">")) return false;
        return compact || put("\n");
    }

private:
    // The sink reports success with any nonzero value.
    bool put(const char* text) { return sink_(text, context_) != 0; }

    // Zero and negative counts write nothing, which is how compact mode skips indentation.
    bool spaces(int count)
    {
        static const char kSpaces[] = "                                ";
        constexpr int kRun = sizeof kSpaces - 1;
        for (; count > 0; count -= kRun)
            if (!put(kSpaces + (count >= kRun ? 0 : kRun - count))) return false;
        return true;
    }

    // Attribute values are written exactly as stored: reasons are escaped
    // when they are set.
    bool attributes(ox_elem* e)
    {
        if (!e->oe_attrs) return true;
        stab_iter_t iter;
        for (const char* name = stab_first(e->oe_attrs, &iter); name;
             name = stab_next(e->oe_attrs, &iter)) {
            const char* value = stab_get(e->oe_attrs, name);
            // Attribute names take the same prefix as the element name, and a value missing from
            // the table is written as an empty string.
            if (!put(" ") || !put(prefix_) || !put(name) || !put("=\"") ||
                !put(value ? value : "") || !put("\""))
                return false;
        }
        return true;
    }

    // Runs of plain bytes go out together; markup characters become their
    // entity references when escaping.
    bool content(const char* text)
    {
        // Without escaping, the text goes to the sink in one piece, markup included.
        if (!escape_) return put(text);
        char run[256];
        size_t used = 0;
        for (const char* p = text; *p; ++p) {
            const char* entity = entity_of(*p);
            // The run is flushed before each entity so output order is kept. It is also flushed
            // once it holds 255 bytes, so its last byte stays free for the terminator.
            if (entity || used == sizeof run - 1) {
                run[used] = '\0';
                if (used && !put(run)) return false;
                used = 0;
            }
            if (entity) {
                if (!put(entity)) return false;
            } else {
                run[used++] = *p;
            }
        }
        run[used] = '\0';
        // Text that ended with an entity, or was empty, leaves nothing to flush.
        return !used || put(run);
    }

    // Maps the five XML markup characters to entity references; newlines pass through, unlike
    // ox_xml_escape with its newline switch on.
    static const char* entity_of(char c)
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
            default:
                return nullptr;
        }
    }

    const char* prefix_;
    ox_sink_fn sink_;
    void* context_;
    bool escape_;
};

// A growing, zero-terminated string in an untracked heap block.  Growth is
// geometric so long replies cost linear time.
struct StringSink {
    char* data = nullptr;
    size_t length = 0;
    size_t capacity = 0;  // bytes usable, the terminator included
    bool failed = false;

    // Grows to at least double the capacity, so many small appends reallocate only a few times.
    // For a capacity of 21 and a need of 30, the block grows to 42.
    bool reserve(size_t needed)
    {
        if (needed <= capacity) return true;
        size_t grown = capacity * 2 > needed ? capacity * 2 : needed;
        auto* moved = static_cast<char*>(pool_realloc(nullptr, data, grown, AC_HERE));
        if (!moved) {
            // The old block stays in data, and failed records the cause so callers can set ENOMEM.
            msgs_log_no_memory("XML output");
            failed = true;
            return false;
        }
        data = moved;
        capacity = grown;
        return true;
    }

    // Sink callback that copies text with its terminator, so data is a complete string after every
    // call. It returns 0 to stop the encoder when memory runs out.
    static int append(const char* text, void* context)
    {
        auto* sink = static_cast<StringSink*>(context);
        size_t n = std::strlen(text);
        if (!sink->reserve(sink->length + n + 1)) return 0;
        std::memcpy(sink->data + sink->length, text, n + 1);
        sink->length += n;
        return 1;
    }
};

// A first guess at the size of the whole text, so that small trees are
// built in one block.
size_t initial_size(ox_elem* e, int indent, const char* prefix)
{
    // For element "results" at indent 0 with no text and no prefix, this gives 0 + 6 + 14 + 1 = 21
    // bytes. Attributes and children are not counted, so larger trees grow later.
    size_t guess = (indent > 0 ? indent : 0) + 6 + 2 * std::strlen(e->oe_name) + 1;
    if (e->oe_content) guess += std::strlen(e->oe_content);
    if (prefix) guess += 2 * std::strlen(prefix);
    return guess;
}

char* encode_to_string(ox_elem* element, int indent, const char* prefix)
{
    // Null input fails with EINVAL before anything is allocated.
    if (!element) {
        errno = EINVAL;
        return nullptr;
    }
    StringSink sink;
    if (sink.reserve(initial_size(element, indent, prefix))) {
        // Starts the block as an empty string, so it is terminated before the first fragment.
        sink.data[0] = '\0';
        if (ox_elem_encode_cb(element, indent, prefix, StringSink::append, &sink, 1))
            return sink.data;
    }
    // Any failure frees the partial text. errno becomes ENOMEM only when the string could not
    // grow; otherwise it keeps what the encoder or sink left.
    pool_free(nullptr, sink.data);
    if (sink.failed) errno = ENOMEM;
    return nullptr;
}

int write_stream(const char* text, void* stream)
{
    // fputs returns a negative value on a write error, which stops the encoder.
    return std::fputs(text, static_cast<FILE*>(stream)) >= 0;
}

}  // namespace

AC_API int ox_elem_encode_cb(ox_elem* element, int indent, const char* prefix, ox_sink_fn sink,
                             void* context, int escape)
{
    if (!element || !sink) {
        errno = EINVAL;
        return 0;
    }
    // Any indent below -1 means compact output.
    if (indent < kCompact) indent = kCompact;
    Encoder encoder(prefix, sink, context, escape != 0);
    return encoder.element(element, indent) ? 1 : 0;
}

AC_API char* ox_elem_encode(ox_elem* element, int indent, const char* prefix)
{
    return encode_to_string(element, indent, prefix);
}

AC_API char* ox_elem_sprintf(ox_elem* element)
{
    // The pretty form at indent 0, with no prefix.
    return encode_to_string(element, 0, nullptr);
}

// Appends the compact, escaped form of element to the caller's pooled string *buffer of *length
// bytes; a null buffer starts a new one.
AC_API int ox_elem_sprintf_compact(char** buffer, size_t* length, ox_elem* element)
{
    if (!buffer || !length || !element) {
        errno = EINVAL;
        return 0;
    }
    // The caller's block is known to hold its text and terminator only.
    StringSink sink{*buffer, *length, *buffer ? *length + 1 : 0};
    // The old text ends at start. A failure cuts the buffer back there, so the caller's text is
    // left as it was.
    const size_t start = *length;
    // Reserves room for the old text, a first guess at the new text and the terminator. "ab" plus
    // a childless "results" element asks for 2 + 21 + 1 = 24 bytes.
    int ok = sink.reserve(start + initial_size(element, kCompact, nullptr) + 1);
    if (ok) ok = ox_elem_encode_cb(element, kCompact, nullptr, StringSink::append, &sink, 1);
    // *buffer is updated either way, since growing may have moved the block; *length changes only
    // on success.
    if (!ok && sink.data) sink.data[start] = '\0';
    *buffer = sink.data;
    if (ok) {
        *length = sink.length;
    } else if (sink.failed) {
        errno = ENOMEM;
    }
    return ok;
}

// Writes the pretty, escaped form to stream. A write error stops output partway and is not
// reported to the caller.
AC_API void ox_elem_printf_pretty(FILE* stream, ox_elem* element)
{
    if (!stream || !element) {
        errno = EINVAL;
        return;
    }
    ox_elem_encode_cb(element, 0, nullptr, write_stream, stream, 1);
}

AC_API void ox_elem_printf_stdout(ox_elem* element)
{
    ox_elem_printf_pretty(stdout, element);
}
