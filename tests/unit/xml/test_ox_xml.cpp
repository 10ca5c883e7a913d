// The parse glue: XML text to elements through libxml2's push parser.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "xml/ox.h"

namespace {

struct ElemDeleter {
    void operator()(ox_elem* e) const { ox_elem_free(e); }
};
using Elem = std::unique_ptr<ox_elem, ElemDeleter>;

struct Parsed {
    Elem root;
    std::string error;
    bool failed = false;
};

Parsed parse(const std::string& text, int64_t limit = -1)
{
    char* error = nullptr;
    Parsed p;
    p.root.reset(ox_xml_parse_string(text.c_str(), limit, &error));
    p.failed = error != nullptr;
    if (error) p.error = error;
    ox_free(error);
    return p;
}

// The tree as text, content included, for comparing two parses.
std::string dump(ox_elem* e)
{
    char* buffer = nullptr;
    size_t length = 0;
    if (!ox_elem_sprintf_compact(&buffer, &length, e)) return "(failed)";
    std::string out(buffer);
    ox_free(buffer);
    return out;
}

std::string nested(int depth)
{
    std::string text;
    for (int i = 0; i < depth; ++i) text += "<l" + std::to_string(i) + ">";
    for (int i = depth; i-- > 0;) text += "</l" + std::to_string(i) + ">";
    return text;
}

// A reader that hands out the text in pieces whose sizes it is given,
// then the rest in whatever the parse asks for.
struct PieceReader {
    std::string text;
    std::vector<size_t> pieces;
    size_t at = 0;
    size_t next_piece = 0;

    static long read(void* context, char* buffer, size_t size)
    {
        auto* r = static_cast<PieceReader*>(context);
        size_t n = std::min(size, r->text.size() - r->at);
        if (r->next_piece < r->pieces.size()) n = std::min(n, r->pieces[r->next_piece++]);
        std::memcpy(buffer, r->text.data() + r->at, n);
        r->at += n;
        return static_cast<long>(n);
    }
};

const char kDocument[] =
    "<?xml version='1.0' encoding='UTF-8'?>\n"
    "<r a=\"x &amp; y &lt;&#65;&gt;\" b='&quot;q&apos;' c='&amp;#38;&#38;'>\n"
    "  <t>caf\xc3\xa9 &lt;ok&gt; &#x41;&amp;</t>\n"
    "  <c><![CDATA[<raw> & ]]>tail</c>\n"
    "  <e/>\n"
    "</r>\n";

// Watches a file for any open or read, to prove the parser never looked.
class AccessWatch {
public:
    explicit AccessWatch(const std::string& path) : fd_(inotify_init1(IN_NONBLOCK))
    {
        EXPECT_GE(fd_, 0);
        EXPECT_GE(inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_ACCESS), 0);
    }
    ~AccessWatch() { close(fd_); }
    bool touched() const
    {
        char events[4096];
        return read(fd_, events, sizeof events) > 0;
    }

private:
    int fd_;
};

}  // namespace

TEST(OxXml, BuildsTheTreeWithTextAndDecodedAttributes)
{
    Parsed p = parse(kDocument);
    ASSERT_TRUE(p.root) << p.error;
    ox_elem* r = p.root.get();
    EXPECT_STREQ("r", ox_elem_name(r));
    EXPECT_STREQ("x & y <A>", ox_attr_get(r, "a"));
    EXPECT_STREQ("\"q'", ox_attr_get(r, "b"));
    EXPECT_STREQ("&#38;&", ox_attr_get(r, "c"));
    // Indentation between the children is the parent's content.
    EXPECT_STREQ("\n  \n  \n  \n", ox_elem_get_content(r));
    EXPECT_STREQ("caf\xc3\xa9 <ok> A&", ox_child_get_string(r, "t"));
    EXPECT_STREQ("<raw> & tail", ox_child_get_string(r, "c"));
    ox_elem* e = ox_elem_child(r, "e");
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(nullptr, e->oe_content);
    EXPECT_STREQ("", ox_elem_get_content(e));
    std::vector<std::string> names;
    ox_iterator it = ox_child_iterator(r);
    while (ox_elem* child = ox_iterator_next(&it)) names.emplace_back(ox_elem_name(child));
    EXPECT_EQ((std::vector<std::string>{"t", "c", "e"}), names);
}

TEST(OxXml, SerialisedTreesParseBackToTheSameTree)
{
    Elem root(ox_elem_new("tarvex"));
    ox_attr_set(root.get(), "version", "1.3");
    ox_elem* api = ox_child_add(root.get(), ox_elem_new("filewalk-start"));
    ox_child_add_string(api, "path", "/data/<odd> & 'name' \"x\"");
    ox_child_add_uint64(api, "limit", UINT64_MAX);
    ox_child_add(api, ox_elem_new("empty"));
    std::string text = dump(root.get());
    Parsed p = parse(text);
    ASSERT_TRUE(p.root) << p.error;
    EXPECT_EQ(text, dump(p.root.get()));
}

TEST(OxXml, NestingIsLimitedToTwentyLevels)
{
    Parsed twenty = parse(nested(20));
    ASSERT_TRUE(twenty.root) << twenty.error;
    int depth = 0;
    for (ox_elem* e = twenty.root.get(); e; e = e->oe_first) ++depth;
    EXPECT_EQ(20, depth);

    for (int levels : {21, 22, 300}) {
        Parsed deep = parse(nested(levels));
        EXPECT_EQ(nullptr, deep.root) << levels;
        EXPECT_EQ("XML is too deeply nested!", deep.error) << levels;
    }
    // Too deep with siblings and text after the deep branch.
    Parsed mixed = parse("<a>" + nested(25) + "<b>text</b></a>");
    EXPECT_EQ("XML is too deeply nested!", mixed.error);
}

// The same document read in two pieces split at every byte, or byte by
// byte, gives the same tree: text split across events is joined.
TEST(OxXml, TextSplitAcrossReadsIsJoined)
{
    Parsed whole = parse(kDocument);
    ASSERT_TRUE(whole.root) << whole.error;
    const std::string expected = dump(whole.root.get());
    const std::string text = kDocument;
    for (size_t split = 1; split <= text.size(); ++split) {
        PieceReader reader{text, {split}};
        char* error = nullptr;
        Elem root(ox_xml_parse(PieceReader::read, &reader, -1, &error));
        ASSERT_TRUE(root) << "split at " << split << ": " << (error ? error : "");
        EXPECT_EQ(expected, dump(root.get())) << "split at " << split;
    }
    PieceReader bytewise{text, std::vector<size_t>(text.size(), 1)};
    Elem root(ox_xml_parse(PieceReader::read, &bytewise, -1, nullptr));
    ASSERT_TRUE(root);
    EXPECT_EQ(expected, dump(root.get()));
}

TEST(OxXml, LongTextAcrossSliceBoundaries)
{
    // Entity references straddle the 2048-byte slice boundaries.
    std::string body, expected;
    while (body.size() < 7000) {
        body += "abc&amp;defg&lt;";
        expected += "abc&defg<";
    }
    Parsed p = parse("<r><big>" + body + "</big></r>");
    ASSERT_TRUE(p.root) << p.error;
    EXPECT_EQ(expected, ox_child_get_string(p.root.get(), "big"));
}

TEST(OxXml, ByteLimitStopsReading)
{
    const std::string text = "<a><b>1</b></a>trailing garbage";
    Parsed exact = parse(text, 15);
    ASSERT_TRUE(exact.root) << exact.error;
    EXPECT_STREQ("1", ox_child_get_string(exact.root.get(), "b"));

    Parsed cut = parse(text, 9);
    EXPECT_EQ(nullptr, cut.root);
    EXPECT_TRUE(cut.failed);

    Parsed none = parse(text, 0);
    EXPECT_EQ(nullptr, none.root);
    EXPECT_FALSE(none.failed);

    Parsed everything = parse(text);
    EXPECT_TRUE(everything.failed);  // the garbage after the root
}

TEST(OxXml, BadInputGivesTheParsersMessage)
{
    const char* cases[] = {
        "<a><b></a>",
        "<a>",
        "<a x=1/>",
        "not xml",
        "<a/><b/>",
        "<a>&undefined;</a>",
        "<?xml version='1.0' encoding='no-such-encoding'?><a/>",
    };
    for (const char* text : cases) {
        Parsed p = parse(text);
        EXPECT_EQ(nullptr, p.root) << text;
        EXPECT_TRUE(p.failed) << text;
        EXPECT_FALSE(p.error.empty()) << text;
    }
    Parsed mismatch = parse("<a><b></a>");
    EXPECT_NE(std::string::npos, mismatch.error.find("mismatch")) << mismatch.error;

    // Nothing at all is no element, not an error.
    Parsed empty = parse("");
    EXPECT_EQ(nullptr, empty.root);
    EXPECT_FALSE(empty.failed);
}

// Encoding errors that libxml2 reports outside the parse are the parse's
// failure and never reach the process's standard error.
TEST(OxXml, EncodingErrorsFailQuietly)
{
    const std::string cases[] = {
        std::string("\xff\xfe<\0a\0>\0\0\xd8x\0<\0/\0a\0>\0", 18),
        std::string("<?xml version='1.0' encoding='UTF-16'?><a>\x06\0\0\0</a>", 51),
        "<?xml version='1.0' encoding='ASCII'?><a>caf\xc3\xa9</a>",
    };
    for (const std::string& text : cases) {
        PieceReader reader{text, {}};
        char* error = nullptr;
        testing::internal::CaptureStderr();
        Elem root(ox_xml_parse(PieceReader::read, &reader, -1, &error));
        std::string stderr_text = testing::internal::GetCapturedStderr();
        EXPECT_EQ("", stderr_text);
        EXPECT_EQ(nullptr, root);
        EXPECT_NE(nullptr, error);
        ox_free(error);
    }
}

// A thread keeps its parser from one document to the next: whatever the
// previous document did (failed half-way, switched encoding, declared an
// entity, went too deep), the next one parses exactly as on a new thread,
// messages included.
TEST(OxXml, EachDocumentParsesAsIfFirstOnItsThread)
{
    const std::string before[] = {
        "<a><b></a>",
        std::string("\xff\xfe<\0a\0/\0>\0", 10),
        "<?xml version='1.0' encoding='ISO-8859-1'?><a>caf\xe9</a>",
        "<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>",
        nested(30),
        "<a x='1' x='2'/>",
    };
    const std::string after[] = {
        "<?xml version='1.0' encoding='UTF-8' ?><tarvex version='1.3'><x-y "
        "a='&amp;'>t</x-y></tarvex>",
        "<a>caf\xc3\xa9</a>",
        "<a><b></c></a>",
    };
    auto outcome = [](const std::string& text) {
        Parsed p = parse(text);
        return (p.root ? dump(p.root.get()) : "-") + "|" + p.error;
    };
    for (const std::string& next : after) {
        std::string fresh;
        std::thread([&] { fresh = outcome(next); }).join();
        for (const std::string& first : before) {
            SCOPED_TRACE(first);
            parse(first);
            EXPECT_EQ(outcome(next), fresh) << next;
        }
    }
}

TEST(OxXml, ReadFailureFailsTheParse)
{
    auto failing = [](void* context, char* buffer, size_t size) -> long {
        int* calls = static_cast<int*>(context);
        if ((*calls)++ == 0) {
            std::memcpy(buffer, "<a>", 3);
            return 3;
        }
        return -1;
    };
    int calls = 0;
    char* error = nullptr;
    EXPECT_EQ(nullptr, ox_xml_parse(failing, &calls, -1, &error));
    ASSERT_NE(nullptr, error);
    ox_free(error);
}

// Nothing named by the document is ever opened: no external entity, no
// external DTD, no external parameter entity.
TEST(OxXml, ExternalEntitiesAndDtdsAreNeverRead)
{
    tvx_test::TempDir dir;
    const std::string secret = dir.file("secret.txt");
    const std::string dtd = dir.file("ext.dtd");
    tvx_test::write_file(secret, "TOPSECRET");
    tvx_test::write_file(dtd, "<!ENTITY x \"TOPSECRET\">");
    const std::string documents[] = {
        "<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + secret + "\">]><r>&x;</r>",
        "<!DOCTYPE r [<!ENTITY x SYSTEM \"" + secret + "\">]><r a=\"&x;\">&x;</r>",
        "<!DOCTYPE r SYSTEM \"file://" + dtd + "\"><r>&x;</r>",
        "<!DOCTYPE r [<!ENTITY % p SYSTEM \"file://" + dtd + "\"> %p;]><r>&x;</r>",
        "<!DOCTYPE r [<!ENTITY x SYSTEM \"http://127.0.0.1:1/x\">]><r>&x;</r>",
    };
    for (const std::string& text : documents) {
        AccessWatch watch_secret(secret), watch_dtd(dtd);
        Parsed p = parse(text);
        EXPECT_FALSE(watch_secret.touched()) << text;
        EXPECT_FALSE(watch_dtd.touched()) << text;
        if (p.root) {
            EXPECT_EQ(std::string::npos, dump(p.root.get()).find("TOPSECRET")) << text;
        }
        EXPECT_TRUE(p.failed) << text;
    }
}

// Entities declared in the document are not expanded, so an expansion bomb
// ends at its first reference.
TEST(OxXml, EntityExpansionBombFails)
{
    std::string text = "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n<!ENTITY lol \"lol\">\n";
    std::string previous = "lol";
    for (int i = 1; i <= 9; ++i) {
        std::string name = "lol" + std::to_string(i);
        text += "<!ENTITY " + name + " \"";
        for (int k = 0; k < 10; ++k) text += "&" + previous + ";";
        text += "\">\n";
        previous = name;
    }
    text += "]>\n<lolz>&lol9;</lolz>\n";
    Parsed p = parse(text);
    EXPECT_EQ(nullptr, p.root);
    EXPECT_TRUE(p.failed);

    Parsed in_attribute = parse(text.substr(0, text.find("<lolz>")) + "<lolz a=\"&lol9;\"/>");
    EXPECT_EQ(nullptr, in_attribute.root);
    EXPECT_TRUE(in_attribute.failed);
}

TEST(OxXml, DebugSwitchTracesElements)
{
    ox_xml_set_debug(1);
    EXPECT_EQ(1, ox_xml_get_debug());
    testing::internal::CaptureStdout();
    Parsed p = parse("<a><b/></a>");
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    ox_xml_set_debug(0);
    ASSERT_TRUE(p.root);
    EXPECT_EQ(
        "OX_XML_STARTELEMENT name=a\nOX_XML_STARTELEMENT name=b\n"
        "OX_XML_ENDELEMENT name=b\nOX_XML_ENDELEMENT name=a\n",
        out);
}

// A document whose first bytes switch the encoding (UTF-16 "<") reports the
// switch's error while the thread's kept parser is being reset: the report
// must reach this parse, not a parse that already ended.
TEST(OxXml, EncodingSwitchOnTheKeptParserFailsCleanly)
{
    Elem first(ox_xml_parse_string("<a/>", -1, nullptr));
    ASSERT_TRUE(first);
    const std::string utf16("\0<\0\0\0\0\0/", 8);
    PieceReader reader{utf16, {}};
    char* error = nullptr;
    Elem root(ox_xml_parse(PieceReader::read, &reader, -1, &error));
    EXPECT_FALSE(root);
    EXPECT_NE(error, nullptr);
    ox_free(error);
    Elem after(ox_xml_parse_string("<b/>", -1, nullptr));
    EXPECT_TRUE(after);
}

// Inputs the fuzzer found troublesome, and the seed documents, still parse
// without a fault; the seeds are well-formed and must give a tree.
TEST(OxXml, FuzzRegressionsAndSeedsReplay)
{
    const auto inputs = tvx_test::fuzz_inputs("ox_xml");
    for (const auto& input : inputs) {
        // As the fuzz target reads them: the first byte is the size of the
        // pieces the rest is read in (0 meaning whole slices).
        if (input.bytes.empty()) continue;
        size_t step = static_cast<unsigned char>(input.bytes[0]);
        PieceReader reader{input.bytes.substr(1),
                           std::vector<size_t>(input.bytes.size(), step ? step : 2048)};
        char* error = nullptr;
        Elem root(ox_xml_parse(PieceReader::read, &reader, -1, &error));
        if (input.seed) {
            EXPECT_TRUE(root) << input.path << ": " << (error ? error : "");
        }
        if (root) dump(root.get());
        ox_free(error);
    }
    EXPECT_FALSE(inputs.empty());
}
