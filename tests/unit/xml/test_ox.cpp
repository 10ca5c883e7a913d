// XML elements: structure, typed children, results, serialisers and the
// obfuscated children.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/testpoint.h"
#include "support.h"
#include "xml/api_util.h"
#include "xml/ox.h"

namespace {

// Elem releases an element through ox_elem_free when it leaves scope.
struct ElemDeleter {
    void operator()(ox_elem* e) const { ox_elem_free(e); }
};
using Elem = std::unique_ptr<ox_elem, ElemDeleter>;

struct TextDeleter {
    void operator()(char* s) const { ox_free(s); }
};
using Text = std::unique_ptr<char, TextDeleter>;

std::string indented(ox_elem* e)
{
    // A null result becomes "(null)", so a failed serialisation shows as a mismatch instead of
    // building a std::string from a null pointer.
    Text text(ox_elem_sprintf(e));
    return text ? text.get() : "(null)";
}

std::string compact(ox_elem* e)
{
    char* buffer = nullptr;
    size_t length = 0;
    // Starting from a null buffer and zero length, the call allocates the text; the returned
    // length must equal the string's size, so it excludes the terminator.
    EXPECT_EQ(1, ox_elem_sprintf_compact(&buffer, &length, e));
    std::string out(buffer ? buffer : "(null)");
    EXPECT_EQ(out.size(), length);
    ox_free(buffer);
    return out;
}

std::vector<std::string> child_names(ox_elem* parent)
{
    std::vector<std::string> names;
    // An element without children gives a null iterator, and the loop then adds nothing.
    ox_iterator it = ox_child_iterator(parent);
    while (ox_elem* child = ox_iterator_next(&it)) names.emplace_back(ox_elem_name(child));
    return names;
}

// The tree most serialiser tests use: attributes, text, an empty element,
// nesting, and an element with both content and children.
Elem sample_tree()
{
    Elem root(ox_elem_new("tarvex"));
    ox_attr_set(root.get(), "version", "1.3");
    ox_elem* api = ox_child_add(root.get(), ox_elem_new("system-get-info"));
    // The text holds all five characters XML escapes, so the serialiser tests check every entity.
    ox_child_add_string(api, "name", "a<b & \"c\" 'd'");
    ox_child_add(api, ox_elem_new("empty"));
    // mixed has both content and a child, the case whose indented layout puts the child right
    // after the text on one line.
    ox_elem* mixed = ox_child_add_string(root.get(), "mixed", "text");
    ox_child_add_int(mixed, "n", 7);
    return root;
}

}  // namespace

// ---------------------------------------------------------------------------
// Structure

TEST(Ox, ChildrenKeepOrderAndDetachRepairsTheList)
{
    Elem root(ox_elem_new("r"));
    EXPECT_EQ(0, ox_elem_has_children(root.get()));
    // With no children the iterator itself is null.
    EXPECT_EQ(nullptr, ox_child_iterator(root.get()));
    ox_elem* a = ox_child_add(root.get(), ox_elem_new("a"));
    ox_elem* b = ox_child_add(root.get(), ox_elem_new("b"));
    ox_elem* a2 = ox_child_add(root.get(), ox_elem_new("a"));
    ox_elem* c = ox_child_add(root.get(), ox_elem_new("c"));
    EXPECT_EQ(1, ox_elem_has_children(root.get()));
    EXPECT_EQ((std::vector<std::string>{"a", "b", "a", "c"}), child_names(root.get()));
    // The first child of that name is returned even though a later one shares it.
    EXPECT_EQ(a, ox_elem_child(root.get(), "a"));        // first match
    EXPECT_EQ(nullptr, ox_elem_child(root.get(), "A"));  // names are case-sensitive

    // Middle, last and first: each leaves a list that appends correctly.
    EXPECT_EQ(b, ox_child_detach(root.get(), b));
    // Detaching clears oe_next, which ox_child_add requires; the death test below shows an element
    // still linked to a sibling is refused.
    EXPECT_EQ(nullptr, b->oe_next);
    EXPECT_EQ(c, ox_child_detach(root.get(), c));
    // Removing the last child c must move oe_last back to a2, or this append would link b after an
    // element no longer in the list.
    ox_child_add(root.get(), b);
    EXPECT_EQ((std::vector<std::string>{"a", "a", "b"}), child_names(root.get()));
    EXPECT_EQ(a, ox_child_detach(root.get(), a));
    // With the first a gone, the lookup finds the second.
    EXPECT_EQ(a2, ox_elem_child(root.get(), "a"));
    EXPECT_EQ(b, ox_child_detach(root.get(), b));
    EXPECT_EQ(a2, ox_child_detach(root.get(), a2));
    // Emptying the list resets both ends, so the next add starts a fresh list.
    EXPECT_EQ(nullptr, root->oe_first);
    EXPECT_EQ(nullptr, root->oe_last);
    ox_child_add(root.get(), c);
    EXPECT_EQ((std::vector<std::string>{"c"}), child_names(root.get()));

    // An element that is not a child is refused and left alone.
    errno = 0;
    // a was detached earlier, so it is not a child: the call returns null and sets errno to
    // EINVAL.
    EXPECT_EQ(nullptr, ox_child_detach(root.get(), a));
    EXPECT_EQ(EINVAL, errno);
    // Detached elements are no longer owned by root and are freed here; c is attached again and
    // goes with root.
    for (ox_elem* e : {a, a2, b}) ox_elem_free(e);
}

TEST(Ox, ContentAndAttributes)
{
    Elem e(ox_elem_new("e"));
    // An element with no content reads back as "" while oe_content stays null.
    EXPECT_STREQ("", ox_elem_get_content(e.get()));
    EXPECT_EQ(nullptr, e->oe_content);
    ASSERT_EQ(1, ox_elem_set_content(e.get(), "one"));
    ASSERT_EQ(1, ox_elem_set_content(e.get(), "two"));
    EXPECT_STREQ("two", ox_elem_get_content(e.get()));

    EXPECT_EQ(nullptr, ox_attr_get(e.get(), "Status"));
    ASSERT_EQ(1, ox_attr_set(e.get(), "Status", "a"));
    // Attribute names match in any case, unlike element names, so this overwrites "Status".
    ASSERT_EQ(1, ox_attr_set(e.get(), "status", "b"));  // same attribute, any case
    EXPECT_STREQ("b", ox_attr_get(e.get(), "STATUS"));
}

TEST(Ox, NullArgumentsAreRefusedWithEinval)
{
    Elem e(ox_elem_new("e"));
    // Each call gets a null where a pointer is required; each must return its failure value (null
    // or 0) and set errno to EINVAL, which the loop clears before every call.
    const std::vector<std::pair<const char*, std::function<bool()>>> cases = {
        {"elem_new", [] { return ox_elem_new(nullptr) == nullptr; }},
        {"child_add", [&] { return ox_child_add(e.get(), nullptr) == nullptr; }},
        {"elem_child", [&] { return ox_elem_child(e.get(), nullptr) == nullptr; }},
        {"get_content", [] { return ox_elem_get_content(nullptr) == nullptr; }},
        {"set_content", [&] { return ox_elem_set_content(e.get(), nullptr) == 0; }},
        {"attr_set", [&] { return ox_attr_set(e.get(), "a", nullptr) == 0; }},
        {"add_string", [&] { return ox_child_add_string(e.get(), "s", nullptr) == nullptr; }},
        {"add_int", [] { return ox_child_add_int(nullptr, "i", 1) == nullptr; }},
        {"results_new", [] { return ox_results_new(nullptr, nullptr, 0) == nullptr; }},
        {"sprintf", [] { return ox_elem_sprintf(nullptr) == nullptr; }},
        {"parse", [] { return ox_xml_parse_string(nullptr, -1, nullptr) == nullptr; }},
    };
    for (const auto& [what, call] : cases) {
        errno = 0;
        EXPECT_TRUE(call()) << what;
        EXPECT_EQ(EINVAL, errno) << what;
    }
    // The refused calls on e left it without children.
    EXPECT_EQ(0, ox_elem_has_children(e.get()));  // nothing was added
    // Freeing null must be harmless for both release functions.
    ox_elem_free(nullptr);
    ox_free(nullptr);
}

TEST(Ox, ProgrammingErrorsAreAssertions)
{
    // EXPECT_DEATH runs each block in a child process and matches the regex against its error
    // output; here a still points at its sibling b when added to another parent.
    EXPECT_DEATH(
        {
            Elem parent(ox_elem_new("p"));
            ox_elem* a = ox_child_add(parent.get(), ox_elem_new("a"));
            ox_child_add(parent.get(), ox_elem_new("b"));
            Elem other(ox_elem_new("o"));
            ox_child_add(other.get(), a);  // still has a next sibling
        },
        "oe_next");
    EXPECT_DEATH(ox_iterator_next(nullptr), "iterator");
    EXPECT_DEATH(
        {
            unsigned char byte = 0;
            ox_encrypt_basic("short key", &byte, &byte, 1);
        },
        "kKeyLength");
    // A what longer than 100 characters aborts with a message naming the limit.
    EXPECT_DEATH(api_util_mem_alloc_error(nullptr, std::string(101, 'x').c_str()), "100");
}

// ---------------------------------------------------------------------------
// Typed children

TEST(Ox, TypedChildrenReadBackWhatWasWritten)
{
    Elem e(ox_elem_new("e"));
    ox_child_add_int(e.get(), "i", INT32_MIN);
    ox_child_add_uint32(e.get(), "u", UINT32_MAX);
    ox_child_add_int64(e.get(), "l", INT64_MIN);
    ox_child_add_uint64(e.get(), "lu", UINT64_MAX);
    // Any nonzero value is written as "true", so 5 becomes "true".
    ox_child_add_bool(e.get(), "t", 5);
    ox_child_add_bool(e.get(), "f", 0);
    // Each extreme is written in full decimal, so the getters below must parse the whole width
    // back.
    EXPECT_STREQ("-2147483648", ox_child_get_string(e.get(), "i"));
    EXPECT_STREQ("4294967295", ox_child_get_string(e.get(), "u"));
    EXPECT_STREQ("-9223372036854775808", ox_child_get_string(e.get(), "l"));
    EXPECT_STREQ("18446744073709551615", ox_child_get_string(e.get(), "lu"));
    EXPECT_STREQ("true", ox_child_get_string(e.get(), "t"));
    EXPECT_STREQ("false", ox_child_get_string(e.get(), "f"));
    EXPECT_EQ(INT32_MIN, ox_child_get_int(e.get(), "i", 0));
    EXPECT_EQ(UINT32_MAX, ox_child_get_uint32(e.get(), "u", 0));
    EXPECT_EQ(INT64_MIN, ox_child_get_int64(e.get(), "l", 0));
    // The whole unsigned range survives, not just its lower half.
    EXPECT_EQ(UINT64_MAX, ox_child_get_uint64(e.get(), "lu", 0));
    EXPECT_EQ(1, ox_child_get_bool(e.get(), "t", 0));
    EXPECT_EQ(0, ox_child_get_bool(e.get(), "f", 1));
}

TEST(Ox, TypedGettersConvertTextAndFallBackToTheirDefault)
{
    struct Case {
        const char* text;
        int32_t as_int;
        uint32_t as_uint32;
        int64_t as_int64;
        uint64_t as_uint64;
    };
    // Each row is a text and the value each getter must give; the default 99 never wins, so
    // unparseable or empty text gives 0. Leading spaces and "+" are accepted, trailing letters
    // ignored. "4294967296" (2^32) saturates both 32-bit getters; "-3000000000" saturates int32 at
    // INT32_MIN but wraps for uint32 to 2^32 - 3000000000 = 1294967296, and wraps likewise for
    // uint64. Past 64 bits every getter saturates, the unsigned ones at their maximum even for the
    // negative text.
    const Case cases[] = {
        {"  42abc", 42, 42, 42, 42},
        {"-1", -1, UINT32_MAX, -1, UINT64_MAX},
        {"+7", 7, 7, 7, 7},
        {"abc", 0, 0, 0, 0},
        {"", 0, 0, 0, 0},
        {"4294967296", INT32_MAX, UINT32_MAX, 4294967296LL, 4294967296ULL},
        {"-3000000000", INT32_MIN, 1294967296u, -3000000000LL,
         static_cast<uint64_t>(-3000000000LL)},
        {"99999999999999999999", INT32_MAX, UINT32_MAX, INT64_MAX, UINT64_MAX},
        {"-99999999999999999999", INT32_MIN, UINT32_MAX, INT64_MIN, UINT64_MAX},
    };
    for (const Case& c : cases) {
        Elem e(ox_elem_new("e"));
        ox_child_add_string(e.get(), "v", c.text);
        EXPECT_EQ(c.as_int, ox_child_get_int(e.get(), "v", 99)) << c.text;
        EXPECT_EQ(c.as_uint32, ox_child_get_uint32(e.get(), "v", 99)) << c.text;
        EXPECT_EQ(c.as_int64, ox_child_get_int64(e.get(), "v", 99)) << c.text;
        EXPECT_EQ(c.as_uint64, ox_child_get_uint64(e.get(), "v", 99)) << c.text;
    }
    Elem e(ox_elem_new("e"));
    EXPECT_EQ(nullptr, ox_child_get_string(e.get(), "missing"));
    EXPECT_EQ(-5, ox_child_get_int(e.get(), "missing", -5));
    EXPECT_EQ(6u, ox_child_get_uint32(e.get(), "missing", 6));
    // A null element or null name falls back to the default just as a missing child does.
    EXPECT_EQ(-7, ox_child_get_int64(nullptr, "v", -7));
    EXPECT_EQ(8u, ox_child_get_uint64(e.get(), nullptr, 8));
    EXPECT_EQ(1, ox_child_get_bool(e.get(), "missing", 1));
    ox_child_add(e.get(), ox_elem_new("bare"));
    // A child without content reads as "", not null, unlike a missing one.
    EXPECT_STREQ("", ox_child_get_string(e.get(), "bare"));
}

TEST(Ox, BoolGetterIsFalseOnlyForTheFourWords)
{
    // Only "no", "off", "false" and "0", in any case, read as false; everything else, including ""
    // and " no" with its leading space, reads as true, and the default -1 is never returned for a
    // present child.
    const std::pair<const char*, int> cases[] = {
        {"yes", 1}, {"TRUE", 1}, {"2", 1},   {"", 1},      {" no", 1}, {"nope", 1},
        {"No", 0},  {"OFF", 0},  {"off", 0}, {"False", 0}, {"0", 0},
    };
    for (const auto& [text, expected] : cases) {
        Elem e(ox_elem_new("e"));
        ox_child_add_string(e.get(), "b", text);
        EXPECT_EQ(expected, ox_child_get_bool(e.get(), "b", -1)) << '"' << text << '"';
    }
}

// ---------------------------------------------------------------------------
// Results

TEST(Ox, ResultsCarryStatusReasonAndErrno)
{
    // An errno of -1 writes no errno attribute, and with no reason none is written either.
    Elem passed(ox_results_new("passed", nullptr, -1));
    ASSERT_TRUE(passed);
    EXPECT_STREQ("results", ox_elem_name(passed.get()));
    EXPECT_EQ(nullptr, ox_attr_get(passed.get(), "errno"));
    EXPECT_EQ(nullptr, ox_attr_get(passed.get(), "reason"));
    // Status is 1 only for the text "passed" exactly.
    EXPECT_EQ(1, ox_results_status(passed.get()));
    EXPECT_EQ(-1, ox_results_errno(passed.get()));
    EXPECT_EQ(nullptr, ox_results_reason(passed.get()));
    EXPECT_EQ("<results status=\"passed\"/>", compact(passed.get()));

    // An errno of 0 is still written; "Passed" differs in case, so status is 0, and this results
    // reads its missing reason as "Unknown" where the passed one above gave null.
    Elem zero(ox_results_new("Passed", nullptr, 0));
    EXPECT_STREQ("0", ox_attr_get(zero.get(), "errno"));
    EXPECT_EQ(0, ox_results_status(zero.get()));  // "passed" exactly
    EXPECT_STREQ("Unknown", ox_results_reason(zero.get()));

    // Failing frees the outputs; a later failure without a reason keeps the
    // earlier one.
    ox_child_add_string(passed.get(), "output", "x");
    // Failing removes the "output" child with any others and stores errno and reason.
    ox_results_set_failed(passed.get(), 13006, "Missing input");
    EXPECT_EQ(0, ox_elem_has_children(passed.get()));
    EXPECT_EQ(0, ox_results_status(passed.get()));
    EXPECT_EQ(13006, ox_results_errno(passed.get()));
    // A null reason keeps the stored one and only changes errno.
    ox_results_set_failed(passed.get(), 13114, nullptr);
    EXPECT_EQ(13114, ox_results_errno(passed.get()));
    EXPECT_STREQ("Missing input", ox_results_reason(passed.get()));

    // An errno that is not a number reads as 0, and an empty reason reads as "Unknown".
    ox_attr_set(passed.get(), "errno", "abc");
    EXPECT_EQ(0, ox_results_errno(passed.get()));
    ox_attr_set(passed.get(), "reason", "");
    EXPECT_STREQ("Unknown", ox_results_reason(passed.get()));
}

// Reasons are stored escaped so the reply stays well-formed, and read back
// as given however often they are read, even when they look like entities.
TEST(Ox, ReasonsRoundTripThroughEscaping)
{
    // Each pair is a reason and its stored attribute form: the special characters become entities,
    // an existing "&lt;" gets its ampersand escaped so it reads back literally, and a newline is
    // stored as it is.
    const std::pair<const char*, const char*> cases[] = {
        {"a<b&", "a&lt;b&amp;"},
        {"say \"hi\" it's > 3", "say &quot;hi&quot; it&apos;s &gt; 3"},
        {"literal &lt; stays", "literal &amp;lt; stays"},
        {"line one\nline two", "line one\nline two"},
        {"plain", "plain"},
    };
    for (const auto& [reason, stored] : cases) {
        Elem results(ox_results_new("failed", reason, 13001));
        ASSERT_TRUE(results);
        EXPECT_STREQ(stored, ox_attr_get(results.get(), "reason"));
        EXPECT_STREQ(reason, ox_results_reason(results.get()));
        // Reading twice checks that unescaping leaves the stored attribute unchanged.
        EXPECT_STREQ(reason, ox_results_reason(results.get())) << "second read";
        EXPECT_STREQ(stored, ox_attr_get(results.get(), "reason")) << "stored form kept";

        // What a peer receives parses back to the same reason.
        std::string wire = compact(results.get());
        // error receives the parser's message on failure, shown with the assertion.
        char* error = nullptr;
        Elem parsed(ox_xml_parse_string(wire.c_str(), -1, &error));
        ASSERT_TRUE(parsed) << wire << ": " << (error ? error : "");
        std::string expected = reason;
        // Attribute value normalisation turns a newline into a space.
        for (char& ch : expected) ch = ch == '\n' ? ' ' : ch;
        EXPECT_EQ(expected, ox_attr_get(parsed.get(), "reason"));
    }

    Elem failed(ox_results_new("passed", nullptr, -1));
    // ox_results_set_failed stores its reason escaped just as ox_results_new does.
    ox_results_set_failed(failed.get(), 22, "x < y");
    EXPECT_STREQ("x &lt; y", ox_attr_get(failed.get(), "reason"));

    // With the second argument 1 the newline is also escaped, as a character reference.
    Text escaped(ox_xml_escape("a\nb<", 1));
    EXPECT_STREQ("a&#xA;b&lt;", escaped.get());
}

TEST(Ox, MemoryShortageInAHandlerFailsTheResults)
{
    Elem results(ox_results_new("passed", nullptr, -1));
    ox_child_add_string(results.get(), "partial", "x");
    errno = 0;
    // The helper fails the results with errno 13114, clears its children, builds the reason from
    // its text and leaves that number in errno.
    api_util_mem_alloc_error(results.get(), "walk list");
    EXPECT_EQ(13114, errno);
    EXPECT_EQ(0, ox_elem_has_children(results.get()));
    EXPECT_EQ(13114, ox_results_errno(results.get()));
    EXPECT_STREQ("Failed to allocate memory for walk list", ox_results_reason(results.get()));

    // api_util_reason_string maps the current errno to a text; numbers without their own text, 0
    // included, give "Failed".
    const std::pair<int, const char*> reasons[] = {
        {13012, "Operation not supported"},
        {13114, "Internal error"},
        {13115, "Invalid input"},
        {13001, "Failed"},
        {0, "Failed"},
    };
    for (const auto& [number, text] : reasons) {
        errno = number;
        EXPECT_STREQ(text, api_util_reason_string()) << number;
    }
}

// ---------------------------------------------------------------------------
// Serialisers

TEST(Ox, EmptyElementsSerialise)
{
    Elem a(ox_elem_new("a"));
    // Without content an element is self-closing; with empty content it gets an explicit closing
    // tag.
    EXPECT_EQ("<a/>\n", indented(a.get()));
    EXPECT_EQ("<a/>", compact(a.get()));
    ox_elem_set_content(a.get(), "");
    EXPECT_EQ("<a></a>\n", indented(a.get()));
    EXPECT_EQ("<a></a>", compact(a.get()));
}

TEST(Ox, IndentedFormByteForByte)
{
    // Each level indents 8 spaces; in mixed the child's indentation follows the content on the
    // same line, and the closing tag then starts at column 0.
    Elem root = sample_tree();
    EXPECT_EQ(
        "<tarvex version=\"1.3\">\n"
        "        <system-get-info>\n"
        "                <name>a&lt;b &amp; &quot;c&quot; &apos;d&apos;</name>\n"
        "                <empty/>\n"
        "        </system-get-info>\n"
        "        <mixed>text                <n>7</n>\n"
        "</mixed>\n"
        "</tarvex>\n",
        indented(root.get()));
}

TEST(Ox, CompactAndPrefixedForms)
{
    Elem root = sample_tree();
    EXPECT_EQ(
        "<tarvex version=\"1.3\"><system-get-info><name>a&lt;b &amp; &quot;c&quot; "
        "&apos;d&apos;</name><empty/></system-get-info><mixed>text<n>7</n></mixed></tarvex>",
        compact(root.get()));

    // An indent of 2 adds two spaces to every line on top of 8 per level (2, 10, 18), and the
    // prefix goes on element and attribute names alike.
    Text prefixed(ox_elem_encode(root.get(), 2, "q:"));
    EXPECT_STREQ(
        "  <q:tarvex q:version=\"1.3\">\n"
        "          <q:system-get-info>\n"
        "                  <q:name>a&lt;b &amp; &quot;c&quot; &apos;d&apos;</q:name>\n"
        "                  <q:empty/>\n"
        "          </q:system-get-info>\n"
        "          <q:mixed>text                  <q:n>7</q:n>\n"
        "</q:mixed>\n"
        "  </q:tarvex>\n",
        prefixed.get());

    // An indent of -1 selects the compact form.
    Text no_indent_compact(ox_elem_encode(root.get(), -1, nullptr));
    EXPECT_EQ(compact(root.get()), no_indent_compact.get());
}

TEST(Ox, AttributeValuesAreWrittenAsStored)
{
    Elem e(ox_elem_new("e"));
    ox_attr_set(e.get(), "a", "x&y");
    // Attribute values are written without escaping, so the stored "x&y" comes out unchanged.
    EXPECT_EQ("<e a=\"x&y\"/>", compact(e.get()));
}

TEST(Ox, DeepIndentationAndMultipleAttributes)
{
    Elem root(ox_elem_new("l0"));
    ox_elem* at = root.get();
    for (int level = 1; level <= 5; ++level)
        at = ox_child_add(at, ox_elem_new(("l" + std::to_string(level)).c_str()));
    ox_elem_set_content(at, "deep");
    std::string out = indented(root.get());
    // Level 5 is indented 5 × 8 = 40 spaces and l4's closing tag 4 × 8 = 32.
    EXPECT_NE(std::string::npos, out.find("\n" + std::string(40, ' ') + "<l5>deep</l5>\n"));
    EXPECT_NE(std::string::npos, out.find("\n" + std::string(32, ' ') + "</l4>\n"));

    // Two attributes come out in the attribute table's own order, each once.
    Elem two(ox_elem_new("e"));
    ox_attr_set(two.get(), "b", "2");
    ox_attr_set(two.get(), "a", "1");
    std::string text = compact(two.get());
    // Either order passes; the test requires only that each attribute appears once.
    EXPECT_TRUE(text == "<e b=\"2\" a=\"1\"/>" || text == "<e a=\"1\" b=\"2\"/>") << text;
}

TEST(Ox, SinkSeesEveryPieceAndCanAbort)
{
    Elem root = sample_tree();
    struct Collect {
        std::string text;
        int pieces = 0;
        int stop_after = -1;
    };
    // The sink refuses a piece by returning 0 once it has taken stop_after pieces; -1 never
    // matches, so it takes all.
    auto sink = [](const char* piece, void* context) -> int {
        auto* c = static_cast<Collect*>(context);
        if (c->pieces == c->stop_after) return 0;
        ++c->pieces;
        c->text += piece;
        return 1;
    };
    Collect all;
    // The last argument 1 escapes text, giving the same bytes as ox_elem_sprintf with indent 0.
    ASSERT_EQ(1, ox_elem_encode_cb(root.get(), 0, nullptr, sink, &all, 1));
    EXPECT_EQ(indented(root.get()), all.text);

    Collect raw;
    // With 0 the text goes out unescaped, and indent -1 keeps it compact, so the name appears raw.
    ASSERT_EQ(1, ox_elem_encode_cb(root.get(), -1, nullptr, sink, &raw, 0));
    EXPECT_NE(std::string::npos, raw.text.find("<name>a<b & \"c\" 'd'</name>"));

    Collect cut;
    // The fourth piece is refused: encoding stops and returns 0 after exactly three pieces were
    // taken.
    cut.stop_after = 3;
    EXPECT_EQ(0, ox_elem_encode_cb(root.get(), 0, nullptr, sink, &cut, 1));
    EXPECT_EQ(3, cut.pieces);
}

TEST(Ox, CompactOutputAppendsToACallersBuffer)
{
    // length counts "head:" without its terminator; each call appends after length bytes and
    // updates it to the new total.
    size_t length = 5;
    char* buffer = static_cast<char*>(std::malloc(length + 1));
    std::memcpy(buffer, "head:", length + 1);
    Elem first(ox_results_new("passed", nullptr, -1));
    Elem second(ox_results_new("failed", "no", 13001));
    ASSERT_EQ(1, ox_elem_sprintf_compact(&buffer, &length, first.get()));
    ASSERT_EQ(1, ox_elem_sprintf_compact(&buffer, &length, second.get()));
    // The second call appends after the first, so both results follow the prefix in order.
    std::string expected = "head:<results status=\"passed\"/>" + compact(second.get());
    EXPECT_EQ(expected, buffer);
    EXPECT_EQ(expected.size(), length);
    ox_free(buffer);
}

TEST(Ox, StreamForms)
{
    Elem root = sample_tree();
    tvx_test::TempDir dir;
    std::string path = dir.file("out.xml");
    FILE* stream = std::fopen(path.c_str(), "w");
    ASSERT_NE(nullptr, stream);
    ox_elem_printf_pretty(stream, root.get());
    std::fclose(stream);
    EXPECT_EQ(indented(root.get()), tvx_test::read_file(path));

    testing::internal::CaptureStdout();
    ox_elem_printf_stdout(root.get());
    // Flushes stdout so buffered output reaches the capture before it is read.
    std::fflush(stdout);
    EXPECT_EQ(indented(root.get()), testing::internal::GetCapturedStdout());
}

// ---------------------------------------------------------------------------
// Obfuscated children

TEST(Ox, ObfuscatedChildrenRoundTrip)
{
    Elem e(ox_elem_new("e"));
    // A null key selects the built-in key; the content is stored as hexadecimal text, two digits
    // per input byte.
    ASSERT_TRUE(ox_child_add_string_encrypted(e.get(), "pw", "abc", nullptr));
    // Fixed vector: peers holding the built-in key read exactly this.
    EXPECT_STREQ("12d236", ox_child_get_string(e.get(), "pw"));
    Text back(ox_child_get_string_encrypted(e.get(), "pw", nullptr));
    EXPECT_STREQ("abc", back.get());

    // 21 input characters give 42 hex digits.
    ox_child_add_string_encrypted(e.get(), "long", "Tarvex agent password", nullptr);
    EXPECT_STREQ("27d127591f583a2668c84dea8ca3df2b71428cc7d1",
                 ox_child_get_string(e.get(), "long"));

    const char* key = "0123456789abcdef";
    ox_child_add_string_encrypted(e.get(), "own", "secret text", key);
    Text own(ox_child_get_string_encrypted(e.get(), "own", key));
    EXPECT_STREQ("secret text", own.get());
    // Decrypting with the built-in key instead of the one used gives different text.
    Text wrong(ox_child_get_string_encrypted(e.get(), "own", nullptr));
    EXPECT_STRNE("secret text", wrong.get());

    // An empty string gives empty content and decrypts back to "".
    ox_child_add_string_encrypted(e.get(), "empty", "", nullptr);
    EXPECT_STREQ("", ox_child_get_string(e.get(), "empty"));
    Text empty(ox_child_get_string_encrypted(e.get(), "empty", nullptr));
    EXPECT_STREQ("", empty.get());
}

TEST(Ox, ObfuscatedContentIsCheckedWhenRead)
{
    // Each row is stored content and the expected decryption, or null where the content must be
    // refused.
    const std::pair<const char*, const char*> cases[] = {
        {"12D236", "abc"},    // upper-case digits are accepted
        {"12d2367", "abc"},   // an odd trailing digit is ignored
        {"12zz36", nullptr},  // not hexadecimal
        {"12 d236", nullptr},
    };
    for (const auto& [content, expected] : cases) {
        Elem e(ox_elem_new("e"));
        ox_child_add_string(e.get(), "pw", content);
        Text text(ox_child_get_string_encrypted(e.get(), "pw", nullptr));
        if (expected)
            EXPECT_STREQ(expected, text.get()) << content;
        else
            EXPECT_EQ(nullptr, text.get()) << content;
    }
    Elem e(ox_elem_new("e"));
    // A missing child gives null rather than an empty string.
    EXPECT_EQ(nullptr, ox_child_get_string_encrypted(e.get(), "missing", nullptr));
}

TEST(Ox, KeystreamMatchesTheStandardCipher)
{
    // 16-byte key 01 02 .. 10 over zero bytes gives the cipher's keystream.
    const char key[] = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10";
    unsigned char zeros[16] = {};
    unsigned char out[16];
    ox_encrypt_basic(key, zeros, out, sizeof out);
    const unsigned char expected[16] = {0x9a, 0xc7, 0xcc, 0x9a, 0x60, 0x9d, 0x1e, 0xf7,
                                        0xb2, 0x93, 0x28, 0x99, 0xcd, 0xe4, 0x1b, 0x97};
    EXPECT_EQ(0, std::memcmp(expected, out, sizeof out));
    // The transform is its own inverse, in place as well.
    ox_encrypt_basic(key, out, out, sizeof out);
    EXPECT_EQ(0, std::memcmp(zeros, out, sizeof out));
}

// ---------------------------------------------------------------------------
// Allocation failures

// Every allocation fails (the "mem"/"alloc" test point): operations fail
// with ENOMEM, leave the tree they were given as it was and do not crash.
TEST(Ox, AllocationFailuresFailCleanly)
{
    tvx_test::TempDir dir;
    std::string spec = dir.file("testpoints");
    // The same spec line FailingAllocations writes.
    tvx_test::write_file(spec, "testpoint -m mem -n alloc -e 1 -r 0\n");
    // EXPECT_EXIT runs the block in a child process, so the environment variable and the started
    // test point never reach other tests. The tree is built before the test point starts, so its
    // own allocations succeed. The child's exit status is bad: 0 only if each call failed as
    // expected and the tree kept its single "kept" child; std::_Exit ends the process without
    // running destructors.
    EXPECT_EXIT(
        {
            Elem root(ox_results_new("failed", "a&b", 13001));
            ox_child_add_string(root.get(), "kept", "x");
            setenv("TARVEX_TESTPOINTS", spec.c_str(), 1);
            testpoint_start("ox-test", 0);
            int bad = 0;
            errno = 0;
            bad |= ox_elem_new("n") != nullptr || errno != ENOMEM;
            bad |= ox_child_add_string(root.get(), "s", "t") != nullptr;
            bad |= ox_child_add_string_encrypted(root.get(), "p", "t", nullptr) != nullptr;
            bad |= ox_elem_set_content(root.get(), "c") != 0;
            bad |= ox_elem_sprintf(root.get()) != nullptr;
            bad |= std::strcmp(ox_results_reason(root.get()), "Can't decode error message.") != 0;
            char* buffer = nullptr;
            size_t length = 0;
            bad |= ox_elem_sprintf_compact(&buffer, &length, root.get()) != 0 || length != 0;
            char* error = nullptr;
            bad |= ox_xml_parse_string("<a>b</a>", -1, &error) != nullptr;
            ox_free(error);
            // The tree handed in is untouched.
            bad |= root->oe_first == nullptr || root->oe_first->oe_next != nullptr;
            bad |= std::strcmp(ox_child_get_string(root.get(), "kept"), "x") != 0;
            std::_Exit(bad);
        },
        testing::ExitedWithCode(0), "");
}
