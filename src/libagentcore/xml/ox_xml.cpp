// The parse glue: XML text read in slices and fed to libxml2's push parser,
// whose events build the element tree here.  Only the six SAX events the
// tree needs are handled, so nothing declared in a DTD is ever recorded:
// external entities and DTDs are never fetched, and an entity declared in
// the document is an undefined reference, which also stops entity bombs.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/pool.h"
#include "runtime/msgs.h"
#include "xml/ox.h"

namespace {

constexpr size_t kSlice = 2048;
constexpr int kMaxDepth = 20;
constexpr const char* kTooDeep = "XML is too deeply nested!";
constexpr const char* kNoMemory = "Unable to allocate memory for elements!";

std::atomic<int> xml_debug{0};

// Text gathered for the element being read.  `data` stays null until the
// first character event, so "no text at all" and "white space only" differ.
struct TextBuffer {
    char* data = nullptr;
    size_t length = 0;
    size_t capacity = 0;

    TextBuffer() = default;
    TextBuffer(const TextBuffer&) = delete;
    TextBuffer& operator=(const TextBuffer&) = delete;
    ~TextBuffer() { pool_free(nullptr, data); }

    bool append(const char* bytes, size_t n)
    {
        if (length + n + 1 > capacity) {
            size_t grown = std::max(length + n + 1, capacity * 2);
            auto* moved = static_cast<char*>(pool_realloc(nullptr, data, grown, AC_HERE));
            if (!moved) return false;
            data = moved;
            capacity = grown;
        }
        std::memcpy(data + length, bytes, n);
        length += n;
        data[length] = '\0';
        return true;
    }

    char* release()
    {
        char* text = data;
        data = nullptr;
        length = capacity = 0;
        return text;
    }

    void swap(TextBuffer& other)
    {
        std::swap(data, other.data);
        std::swap(length, other.length);
        std::swap(capacity, other.capacity);
    }
};

struct Entry {
    ox_elem* element = nullptr;
    TextBuffer parent_text;  // the parent's text, put aside while this one is open
};

struct ParseState {
    xmlParserCtxtPtr parser = nullptr;
    char* error = nullptr;
    bool glue_failed = false;  // the glue's own error, which parser messages do not replace
    bool out_of_memory = false;
    TextBuffer text;
    // Reports libxml2 makes outside the parse context (encoding errors),
    // which would otherwise go to the process's standard error.
    TextBuffer generic;
    Entry stack[kMaxDepth];
    int top = -1;
    // Elements whose start was not taken (too deep, after a failure, or a
    // second root); their events are dropped until they end.
    int dropped = 0;
    // The debug switch's element lines are left out (a reply parse prints
    // its raw text instead).
    bool quiet = false;

    ParseState() = default;
    ParseState(const ParseState&) = delete;
    ParseState& operator=(const ParseState&) = delete;
    // Every element above the bottom entry is linked into its parent, so
    // freeing the root frees the whole tree exactly once.
    ~ParseState()
    {
        ox_elem_free(stack[0].element);
        pool_free(nullptr, error);
    }

    ox_elem* take_root()
    {
        ox_elem* root = stack[0].element;
        stack[0].element = nullptr;
        return root;
    }

    void set_error(char* message)
    {
        pool_free(nullptr, error);
        error = message;
    }

    // The glue's own failures stop the parser: nothing after them can be
    // put into the tree anyway.
    void fail(const char* message, bool memory)
    {
        if (glue_failed) return;
        glue_failed = true;
        out_of_memory = memory;
        char* copy = pstrdup(nullptr, message, AC_HERE);
        if (memory) msgs_log_no_memory("XML elements");
        set_error(copy);
        if (!copy) out_of_memory = true;
        if (parser) xmlStopParser(parser);
    }
};

ParseState* state_of(void* context)
{
    return static_cast<ParseState*>(context);
}

const char* text_of(const xmlChar* s)
{
    return reinterpret_cast<const char*>(s);
}

// libxml2 decodes every reference in an attribute value except the
// ampersand, which it keeps as "&#38;" while entities are not being
// substituted; any other "&" would have been an undefined entity, which
// fails the parse.  So each "&#38;" left is exactly one "&".
bool set_attribute(ox_elem* element, const char* name, const char* value)
{
    static constexpr char kAmp[] = "&#38;";
    if (!std::strstr(value, kAmp)) return ox_attr_set(element, name, value);
    char* decoded = pstrdup(nullptr, value, AC_HERE);
    if (!decoded) return false;
    char* out = decoded;
    for (const char* in = decoded; *in;) {
        if (std::strncmp(in, kAmp, sizeof kAmp - 1) == 0) {
            *out++ = '&';
            in += sizeof kAmp - 1;
        } else {
            *out++ = *in++;
        }
    }
    *out = '\0';
    int ok = ox_attr_set(element, name, decoded);
    pool_free(nullptr, decoded);
    return ok;
}

bool copy_attributes(ox_elem* element, const xmlChar** attributes)
{
    if (!attributes) return true;
    for (const xmlChar** pair = attributes; pair[0] && pair[1]; pair += 2)
        if (!set_attribute(element, text_of(pair[0]), text_of(pair[1]))) return false;
    return true;
}

void on_start(void* context, const xmlChar* name, const xmlChar** attributes)
{
    ParseState* st = state_of(context);
    if (!st->quiet && xml_debug.load()) std::printf("OX_XML_STARTELEMENT name=%s\n", text_of(name));
    if (st->dropped || st->glue_failed || (st->top < 0 && st->stack[0].element)) {
        ++st->dropped;
        return;
    }
    if (st->top + 1 >= kMaxDepth) {
        ++st->dropped;
        st->fail(kTooDeep, false);
        return;
    }
    ox_elem* element = ox_elem_new(text_of(name));
    if (!element) {
        ++st->dropped;
        st->fail(kNoMemory, true);
        return;
    }
    if (st->top >= 0) ox_child_add(st->stack[st->top].element, element);
    Entry& entry = st->stack[++st->top];
    entry.element = element;
    entry.parent_text.swap(st->text);
    if (!copy_attributes(element, attributes)) st->fail(kNoMemory, true);
}

void on_end(void* context, const xmlChar* name)
{
    ParseState* st = state_of(context);
    if (!st->quiet && xml_debug.load()) std::printf("OX_XML_ENDELEMENT name=%s\n", text_of(name));
    if (st->dropped) {
        --st->dropped;
        return;
    }
    if (st->top < 0) return;
    Entry& entry = st->stack[st->top];
    if (st->text.data) {
        pool_free(nullptr, entry.element->oe_content);
        entry.element->oe_content = st->text.release();
    }
    st->text.swap(entry.parent_text);
    // The root stays in the bottom entry as the result.
    --st->top;
}

void on_characters(void* context, const xmlChar* bytes, int length)
{
    ParseState* st = state_of(context);
    if (st->dropped || st->top < 0 || length < 0) return;
    if (!st->text.append(text_of(bytes), static_cast<size_t>(length))) st->fail(kNoMemory, true);
}

void record_message(void* context, const char* format, va_list args)
{
    ParseState* st = state_of(context);
    if (!st || st->glue_failed) return;
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, args);
    char* message = n < 0 ? nullptr : static_cast<char*>(pool_alloc(nullptr, n + 1, AC_HERE));
    if (message) {
        std::vsnprintf(message, n + 1, format, again);
    } else {
        // A failure without its text must still fail the parse.
        message = pstrdup(nullptr, "XML parse error", AC_HERE);
    }
    va_end(again);
    if (message)
        st->set_error(message);
    else
        st->fail(kNoMemory, true);
}

void on_generic_message(void* context, const char* format, ...)
{
    ParseState* st = state_of(context);
    char piece[512];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(piece, sizeof piece, format, args);
    va_end(args);
    if (n > 0) st->generic.append(piece, std::min(static_cast<size_t>(n), sizeof piece - 1));
}

// Routes this thread's libxml2 reports outside a parse context to the
// parse state for as long as the parse runs.
class GenericErrorScope {
public:
    explicit GenericErrorScope(ParseState* st)
        : saved_(xmlGenericError), saved_context_(xmlGenericErrorContext)
    {
        xmlSetGenericErrorFunc(st, on_generic_message);
    }
    ~GenericErrorScope() { xmlSetGenericErrorFunc(saved_context_, saved_); }
    GenericErrorScope(const GenericErrorScope&) = delete;
    GenericErrorScope& operator=(const GenericErrorScope&) = delete;

private:
    xmlGenericErrorFunc saved_;
    void* saved_context_;
};

void on_message(void* context, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    record_message(context, format, args);
    va_end(args);
}

xmlSAXHandler make_handlers()
{
    xmlSAXHandler handlers;
    std::memset(&handlers, 0, sizeof handlers);
    handlers.initialized = 1;  // the version 1 table: no namespace processing
    handlers.startElement = on_start;
    handlers.endElement = on_end;
    handlers.characters = on_characters;
    // Indentation belongs to the parent's content like any other text, and
    // CDATA sections are plain text here.
    handlers.ignorableWhitespace = on_characters;
    handlers.cdataBlock = on_characters;
    handlers.warning = on_message;
    handlers.error = on_message;
    handlers.fatalError = on_message;
    return handlers;
}

// libxml2 keeps entity declarations in a document of its own even in event
// mode, and leaves that document to the caller.
void drop_entity_document(xmlParserCtxt* parser)
{
    if (parser->myDoc) xmlFreeDoc(parser->myDoc);
    parser->myDoc = nullptr;
}

// Network access is refused outright; external entities and DTD loading
// stay off and libxml2's own size limits stay on (no huge mode).
constexpr int kParseOptions = XML_PARSE_NONET;

// A parser context is costly to make and to free, and every API request is
// parsed; each thread keeps the context of its last parse and resets it for
// the next one.  Names seen stay in the context's dictionary, so a context
// that has seen many is let go rather than kept growing.
constexpr int kMaxKeptNames = 4096;

struct KeptParser {
    xmlParserCtxt* parser = nullptr;
    KeptParser() = default;
    KeptParser(const KeptParser&) = delete;
    KeptParser& operator=(const KeptParser&) = delete;
    ~KeptParser()
    {
        if (parser) xmlFreeParserCtxt(parser);
    }
};

thread_local KeptParser kept_parser;

// A push parser for the first slice, set up for st: the thread's kept one
// reset, or a new one.  Null when memory ran out.
xmlParserCtxt* start_parser(ParseState& st, const char* slice, int length)
{
    static const xmlSAXHandler handlers = make_handlers();
    xmlParserCtxt* parser = kept_parser.parser;
    kept_parser.parser = nullptr;
    // The reset already parses the first slice's encoding declaration and may
    // report an error, so the handlers must see this parse's state before it.
    if (parser) parser->userData = &st;
    if (parser && xmlCtxtResetPush(parser, slice, length, nullptr, nullptr) != 0) {
        xmlFreeParserCtxt(parser);
        parser = nullptr;
    }
    if (!parser) {
        parser = xmlCreatePushParserCtxt(const_cast<xmlSAXHandler*>(&handlers), &st, slice, length,
                                         nullptr);
        if (!parser) return nullptr;
    }
    xmlCtxtUseOptions(parser, kParseOptions);
    return parser;
}

// Ends a parse: the context is kept for the thread's next parse, or freed.
void finish_parser(xmlParserCtxt* parser)
{
    drop_entity_document(parser);
    parser->userData = nullptr;
    if (kept_parser.parser || !parser->dict || xmlDictSize(parser->dict) > kMaxKeptNames) {
        xmlFreeParserCtxt(parser);
        return;
    }
    kept_parser.parser = parser;
}

struct ParserDeleter {
    void operator()(xmlParserCtxt* parser) const { finish_parser(parser); }
};
using ParserPtr = std::unique_ptr<xmlParserCtxt, ParserDeleter>;

void init_libxml_once()
{
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

// Feeds every slice to the parser; a slice is up to 2048 bytes.
void run_parser(ParseState& st, ox_xml_reader_fn reader, void* context, int64_t limit)
{
    ParserPtr parser;
    char slice[kSlice];
    int64_t remaining = limit;
    for (;;) {
        size_t want = kSlice;
        if (limit >= 0) want = static_cast<size_t>(std::min<int64_t>(remaining, kSlice));
        long got = want ? reader(context, slice, want) : 0;
        if (got < 0) {
            st.fail("Unable to read the XML text.", false);
            return;
        }
        got = std::min<long>(got, static_cast<long>(want));
        if (got == 0) {
            if (parser) xmlParseChunk(parser.get(), nullptr, 0, 1);
            return;
        }
        if (limit >= 0) remaining -= got;
        if (!parser) {
            parser.reset(start_parser(st, slice, static_cast<int>(got)));
            if (!parser) {
                st.fail(kNoMemory, true);
                return;
            }
            st.parser = parser.get();
            xmlParseChunk(parser.get(), nullptr, 0, 0);
        } else {
            xmlParseChunk(parser.get(), slice, static_cast<int>(got), 0);
        }
    }
}

struct StringReader {
    const char* next;
    size_t left;

    static long read(void* context, char* buffer, size_t size)
    {
        auto* r = static_cast<StringReader*>(context);
        size_t n = std::min(size, r->left);
        std::memcpy(buffer, r->next, n);
        r->next += n;
        r->left -= n;
        return static_cast<long>(n);
    }
};

}  // namespace

AC_API ox_elem* ox_xml_parse(ox_xml_reader_fn reader, void* context, int64_t limit, char** error)
{
    return ox_xml_parse_ex(reader, context, limit, error, 0);
}

AC_API ox_elem* ox_xml_parse_ex(ox_xml_reader_fn reader, void* context, int64_t limit, char** error,
                                int flags)
{
    if (error) *error = nullptr;
    if (!reader) {
        errno = EINVAL;
        return nullptr;
    }
    init_libxml_once();
    ParseState st;
    st.quiet = (flags & OX_PARSE_QUIET) != 0;
    {
        GenericErrorScope scope(&st);
        run_parser(st, reader, context, limit);
    }
    st.parser = nullptr;
    // A report that reached only the generic channel still fails the parse.
    if (!st.error && !st.glue_failed && st.generic.data) st.error = st.generic.release();
    if (st.error || st.glue_failed) {
        if (error) {
            *error = st.error;
            st.error = nullptr;
        }
        errno = st.out_of_memory ? ENOMEM : EINVAL;
        return nullptr;
    }
    return st.take_root();
}

AC_API ox_elem* ox_xml_parse_string(const char* text, int64_t limit, char** error)
{
    if (error) *error = nullptr;
    if (!text) {
        errno = EINVAL;
        return nullptr;
    }
    StringReader reader{text, std::strlen(text)};
    return ox_xml_parse(StringReader::read, &reader, limit, error);
}

AC_API void ox_xml_set_debug(int on)
{
    xml_debug.store(on ? 1 : 0);
}

AC_API int ox_xml_get_debug(void)
{
    return xml_debug.load();
}
