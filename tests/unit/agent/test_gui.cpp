// The pure parts of the page modules: escaping, the same-origin rule of the
// submits and the maze page.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/stab.h"
#include "gui_private.h"
#include "support.h"

TEST(GuiEscape, MessagesKeepOnlyTheirBreaks)
{
    // Each case holds an input and its expected output from gui_escape_message and from
    // gui_escape_attribute.
    const struct {
        const char* in;
        const char* message;
        const char* attribute;
    } cases[] = {
        {"Changed HTTP Port to 4100.<BR>\n", "Changed HTTP Port to 4100.<BR>\n",
         "Changed HTTP Port to 4100.&lt;BR&gt;\n"},
        {"HTTP-Port: \"0\" is not a valid port number.", "HTTP-Port: \"0\" is not a valid port number.",
         "HTTP-Port: &quot;0&quot; is not a valid port number."},
        {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;",
         "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"a & b <br> <BR <BR>>", "a &amp; b &lt;br&gt; &lt;BR <BR>&gt;",
         "a &amp; b &lt;br&gt; &lt;BR &lt;BR&gt;&gt;"},
        {"&lt;BR&gt;", "&amp;lt;BR&amp;gt;", "&amp;lt;BR&amp;gt;"},
        {"Welcome to Tarvex\xC2\xAE", "Welcome to Tarvex\xC2\xAE", "Welcome to Tarvex\xC2\xAE"},
        {"", "", ""},
    };
    // Messages keep only exact uppercase "<BR>" tags, and escape lowercase or malformed ones.
    // Attributes escape every tag and also the double quotes. Existing entities are escaped again,
    // non-ASCII bytes pass through unchanged, and empty input gives empty output.
    for (const auto& c : cases) {
        EXPECT_EQ(gui_escape_message(c.in), c.message) << c.in;
        EXPECT_EQ(gui_escape_attribute(c.in), c.attribute) << c.in;
    }
    // gui_escape_text leaves double quotes as they are.
    EXPECT_EQ(gui_escape_text("x\"y"), "x\"y");
}

TEST(GuiSameOrigin, OnlyThePagesOwnOriginOrNone)
{
    // Columns are the request scheme and Host, then the Origin and Referer headers (null when
    // absent), and the expected verdict.
    const struct {
        const char* scheme;
        const char* host;
        const char* origin;
        const char* referer;
        bool allowed;
    } cases[] = {
        {"http", "127.0.0.1:4092", nullptr, nullptr, true},  // scripts send neither
        {"http", nullptr, nullptr, nullptr, true},
        {"http", "127.0.0.1:4092", "http://127.0.0.1:4092", nullptr, true},
        {"http", "Agent.Example.com:4092", "HTTP://agent.example.com:4092", nullptr, true},
        {"https", "[::1]:4093", "https://[::1]:4093", nullptr, true},
        {"http", "host", "http://host:80", nullptr, true},
        {"https", "host:443", "https://host", nullptr, true},
        {"http", "127.0.0.1:4092", nullptr, "http://127.0.0.1:4092/admin/form?advanced=1", true},
        {"http", "127.0.0.1:4092", "http://127.0.0.1:4093", nullptr, false},
        {"http", "127.0.0.1:4092", "https://127.0.0.1:4092", nullptr, false},
        {"http", "127.0.0.1:4092", "null", nullptr, false},
        {"http", "127.0.0.1:4092", "", nullptr, false},
        {"http", "127.0.0.1:4092", "http://127.0.0.1:4092.evil.example", nullptr, false},
        {"http", "127.0.0.1:4092", "http://evil.example", "http://127.0.0.1:4092/", false},
        {"http", "127.0.0.1:4092", nullptr, "http://127.0.0.1:4093/admin/form", false},
        {"http", "127.0.0.1:4092", nullptr, "about:blank", false},
        {"http", "127.0.0.1:4092", nullptr, "http:///admin", false},
        {"http", nullptr, "http://127.0.0.1:4092", nullptr, false},
        {"http", "", "http://", nullptr, false},
    };
    // A request with neither header is allowed, even with no Host. Scheme and host compare
    // case-insensitively. Default ports 80 and 443 match an omitted port. Only the origin part of
    // a Referer counts, and the Origin header decides even when the Referer would match. "null",
    // empty origins, longer host names, a different port or scheme, and an origin without a Host
    // are all refused.
    for (const auto& c : cases)
        EXPECT_EQ(gui_same_origin(c.scheme, c.host, c.origin, c.referer), c.allowed)
            << c.scheme << " " << (c.host ? c.host : "-") << " " << (c.origin ? c.origin : "-")
            << " " << (c.referer ? c.referer : "-");
}

namespace {

// A fixed sequence standing in for the random source.
std::vector<uint32_t> sequence;
// Shared by both sources below. maze() resets it to 0 before each page.
size_t next_draw;

// Returns the listed values in order and wraps around at the end, so the page may draw more values
// than are listed.
uint32_t scripted()
{
    const uint32_t value = sequence[next_draw % sequence.size()];
    ++next_draw;
    return value;
}

// Returns the draw index times a fixed multiplier, truncated to 32 bits, which gives varied but
// repeatable values.
uint32_t counter()
{
    return static_cast<uint32_t>(next_draw++ * 2654435761u);
}

// The buffer is zero-filled at GUI_MAZE_BUFFER bytes. gui_maze_write returns the number of bytes
// written, and the string is cut to that length.
std::string maze(gui_random_fn random)
{
    std::string buffer(GUI_MAZE_BUFFER, '\0');
    next_draw = 0;
    const size_t length = gui_maze_write(random, buffer.data());
    buffer.resize(length);
    return buffer;
}

}  // namespace

TEST(GuiMaze, WordsLinksAndImagesFromTheDraws)
{
    // Draws per word: toggle, length, letters, kind, break.
    sequence = {0, 0, 0, 1, 2, 3, 4, 9, 0,  // opens a link on "abcde", a .gif image, break
                0, 1, 25, 25, 25, 25, 25, 25, 4, 1};  // closes it, plain "zzzzzz"
    const std::string page = maze(scripted);
    const std::string head = "<HTML><HEAD><TITLE></TITLE></HEAD><BODY>\n"
                             "<A HREF=\"/random/abcde.html\"><IMG SRC=\"/random/abcde.gif\"> <BR>\n"
                             "</A>zzzzzz ";
    EXPECT_EQ(page.substr(0, head.size()), head);
    // The page fills at least GUI_MAZE_WORDS bytes but stops short of the buffer's end.
    EXPECT_GE(page.size(), size_t{GUI_MAZE_WORDS});
    EXPECT_LT(page.size(), size_t{GUI_MAZE_BUFFER});
    // 15 is the length of "\n</BODY></HTML>".
    EXPECT_EQ(page.substr(page.size() - 15), "\n</BODY></HTML>");
}

TEST(GuiMaze, EveryLinkStaysInTheMaze)
{
    const std::string page = maze(counter);
    // Captures the target of every HREF and SRC attribute in group 2.
    const std::regex link("(HREF|SRC)=\"([^\"]*)\"");
    // Each target must stay under /random/, with 5 to 14 lowercase letters and one of three
    // extensions.
    const std::regex inside("/random/[a-z]{5,14}\\.(html|gif|png)");
    size_t links = 0;
    for (auto it = std::sregex_iterator(page.begin(), page.end(), link);
         it != std::sregex_iterator(); ++it, ++links)
        EXPECT_TRUE(std::regex_match((*it)[2].str(), inside)) << (*it)[2].str();
    // More than 100 links, so the check above covered many generated words.
    EXPECT_GT(links, 100u);
}

// The fuzzer's corpus and every input it ever found, through the decoding
// and message rendering of the form pages.
TEST(GuiFuzzInputs, DecodeAndRenderSafely)
{
    const auto inputs = tvx_test::fuzz_inputs("gui_form");
    for (const auto& input : inputs) {
        // Each input is cut at its first NUL byte, because stab_decode takes a C string.
        const std::string text = input.bytes.substr(0, input.bytes.find('\0'));
        stab_t* fields = stab_new(nullptr);
        ASSERT_EQ(stab_decode(fields, text.c_str()), 0);
        std::string shown = gui_escape_message(stab_get_def(fields, "message", ""));
        // Removes the allowed "<BR>" tags. Any angle bracket left after that would be markup that
        // escaping let through.
        for (size_t at; (at = shown.find("<BR>")) != std::string::npos;) shown.erase(at, 4);
        EXPECT_EQ(shown.find_first_of("<>"), std::string::npos) << input.path;
        stab_delete(fields);
    }
    // At least three inputs must be found, so a missing corpus cannot pass with no checks.
    EXPECT_GE(inputs.size(), 3u);
}
