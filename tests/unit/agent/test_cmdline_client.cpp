// The command-line client's word grammar and option words.  Sending and
// the reports run end to end against a recording server and the agent.
#include "cmdline_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xml/ox.h"

namespace {

struct Built {
    int code;
    std::string xml;  // compact form, "" when nothing was built
    std::string err;
};

std::vector<char*> argv_of(std::vector<std::string>& words)
{
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    return argv;
}

std::string compact(ox_elem* element)
{
    char* text = ox_elem_encode(element, -1, nullptr);
    std::string s = text ? text : "";
    ox_free(text);
    return s;
}

Built api_words(std::vector<std::string> words)
{
    std::vector<char*> argv = argv_of(words);
    ox_elem* element = ox_elem_new("api");
    testing::internal::CaptureStderr();
    const int code = client_read_api_words(element, static_cast<int>(argv.size()), argv.data());
    Built b{code, compact(element), testing::internal::GetCapturedStderr()};
    ox_elem_free(element);
    return b;
}

Built option_words(std::vector<std::string> words)
{
    std::vector<char*> argv = argv_of(words);
    ox_elem* element = nullptr;
    testing::internal::CaptureStderr();
    const int code = client_build_options(static_cast<int>(argv.size()), argv.data(), &element);
    Built b{code, element ? compact(element) : "", testing::internal::GetCapturedStderr()};
    ox_elem_free(element);
    return b;
}

}  // namespace

TEST(CmdlineClient, ApiWordGrammar)
{
    struct Case {
        std::vector<std::string> words;
        int code;
        const char* xml;
        const char* err;
    } cases[] = {
        {{}, 0, "<api/>", ""},
        {{"-b", "a", "x", "1", "-e", "y", "2"}, 0, "<api><a><x>1</x></a><y>2</y></api>", ""},
        // A tag takes the next word whatever it is.
        {{"t", "-b", "u", "-e"}, 0, "<api><t>-b</t><u>-e</u></api>", ""},
        // "-e" at the top level ends the reading.
        {{"a", "1", "-e", "b"}, 0, "<api><a>1</a></api>", ""},
        // An unclosed child runs to the end of the words.
        {{"-b", "a", "-b", "b", "x", "1"}, 0, "<api><a><b><x>1</x></b></a></api>", ""},
        {{"a", "1", "-b"}, 1, nullptr, "No child name for -b flag.\n"},
        {{"a", "1", "lonely"}, 1, nullptr, "No value for tag lonely.\n"},
    };
    for (const Case& c : cases) {
        Built b = api_words(c.words);
        EXPECT_EQ(b.code, c.code);
        if (c.xml) {
            EXPECT_EQ(b.xml, c.xml);
        }
        EXPECT_EQ(b.err, c.err);
    }
}

TEST(CmdlineClient, OptionWords)
{
    Built b = option_words({"HTTP-Port=", "PLX-Name=a=b"});
    EXPECT_EQ(b.code, 0);
    EXPECT_EQ(b.xml,
              "<admin-set-options><options><admin-option-info><option-name>HTTP-Port</"
              "option-name><option-value></option-value></admin-option-info><admin-option-info>"
              "<option-name>"
              "PLX-Name</option-name><option-value>a=b</option-value></admin-option-info></"
              "options></admin-set-options>");
    b = option_words({"PLX-Port=1", "HTTP-Port"});
    EXPECT_EQ(b.code, 2);
    EXPECT_EQ(b.xml, "");
    EXPECT_EQ(b.err, "Missing value for option: HTTP-Port\n");
}
