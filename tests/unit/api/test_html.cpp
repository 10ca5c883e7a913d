// The HTML page builder: the buffer's growth and failure, the escaping of
// field values, and every fragment byte for byte.
#include <regex.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "api/html.h"
#include "base/pool.h"
#include "runtime/syslog.h"
#include "runtime/testpoint.h"
#include "support.h"

namespace {

// A buffer that deletes itself; take() extracts the text built so far.
class Page {
public:
    // Each Page owns exactly one buffer from html_buffer_new and releases it in the destructor, so
    // a test that stops at a failed ASSERT still frees it.
    Page() : b(html_buffer_new()) {}
    ~Page() { html_buffer_delete(b); }
    // Copying is deleted so two Page objects can never delete the same buffer.
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;
    // Extracting resets the buffer: the tests below expect hb_text to be null and hb_size to be 0
    // afterwards, so one Page can build several pages in turn.
    std::string take()
    {
        char* text = html_buffer_extract_contents(b);
        // A null extraction becomes the marker "<null>", so a test can tell a buffer that holds no
        // text (never written, or failed) from one that holds an empty string.
        std::string out = text ? text : "<null>";
        // The extracted text belongs to the caller and goes back through pool_default_free.
        pool_default_free(text);
        return out;
    }
    html_buffer_t* b;
};

// Runs one build step on a brand-new buffer and returns what it produced, so each fragment is
// compared with nothing left over from earlier steps.
std::string built(const std::function<void(html_buffer_t*)>& build)
{
    Page page;
    build(page.b);
    return page.take();
}

using tvx_test::FailingAllocations;

// Joins the contents of every file in the directory, so a test can look for a log line without
// caring which file syslog wrote it to.
std::string logged_in(const tvx_test::TempDir& dir)
{
    std::string logged;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        logged += tvx_test::read_file(entry.path());
    return logged;
}

}  // namespace

// ---- Buffer ---------------------------------------------------------------------

TEST(Html, BufferGrowsFrom4096ByDoublingAndExtractEmptiesIt)
{
    // A new buffer has no text until the first append.
    Page page;
    EXPECT_EQ(page.b->hb_text, nullptr);
    // Even an empty append allocates the initial 4096 bytes.
    html_appendf(page.b, "%s", "");
    EXPECT_EQ(page.b->hb_size, 4096u);
    html_appendf(page.b, "%s", std::string(4095, 'a').c_str());
    // 4095 characters plus the terminator are exactly 4096 bytes, so the buffer has not grown yet.
    EXPECT_EQ(page.b->hb_size, 4096u);  // 4095 bytes and the terminator fit
    // One more character needs 4097 bytes, so the size doubles to 8192.
    html_appendf(page.b, "%d", 7);
    EXPECT_EQ(page.b->hb_size, 8192u);
    // The text would now take 4096 + 10000 + 1 = 14097 bytes, which is more than 8192, and the
    // test expects 16384: one doubling more.
    html_appendf(page.b, "%s", std::string(10000, 'b').c_str());
    EXPECT_EQ(page.b->hb_size, 16384u);
    // The pieces come back in the order they were appended, and extraction leaves the buffer empty
    // again.
    EXPECT_EQ(page.take(), std::string(4095, 'a') + "7" + std::string(10000, 'b'));
    EXPECT_EQ(page.b->hb_text, nullptr);
    EXPECT_EQ(page.b->hb_size, 0u);
    EXPECT_EQ(page.take(), "<null>");  // nothing appended since
    // After extraction the same buffer allocates afresh and serves a new page.
    html_appendf(page.b, "again");
    EXPECT_EQ(page.take(), "again");
}

TEST(Html, APageThatCouldNotGrowYieldsNothingRatherThanATail)
{
    tvx_test::TempDir dir;
    // Syslog goes to the temporary directory with console echo turned off, so the failure's log
    // line can be checked through logged_in and does not clutter test output.
    syslog_force_directory(dir.path().c_str());
    syslog_echo_to_console(0);
    Page page;
    html_appendf(page.b, "<HTML>head");
    {
        // The test relies on allocations failing only while this object is in scope; outside the
        // braces they succeed again.
        FailingAllocations failing;
        // "<HTML>head" is 10 bytes, so 10 + 5000 + 1 bytes will not fit in 4096 and the append
        // must grow the buffer, which fails here.
        html_appendf(page.b, "%s", std::string(5000, 'x').c_str());
    }
    // The failed growth throws away the whole text, including the "<HTML>head" that already fit,
    // and does not keep a partial page.
    EXPECT_EQ(page.b->hb_text, nullptr);
    EXPECT_EQ(page.b->hb_size, 0u);
    // A later piece must not start a page that lacks its beginning.
    html_end_page(page.b);
    // Even with allocation working again, html_end_page added nothing: the failed state lasts
    // until the text is extracted.
    EXPECT_EQ(page.take(), "<null>");
    EXPECT_NE(logged_in(dir).find("Unable to allocate memory for str_vappend realloc."),
              std::string::npos);
    // After extraction the buffer serves a new page.
    html_end_form(page.b);
    // Extraction clears the failed state, so the next fragment starts a complete new page.
    EXPECT_EQ(page.take(), "</FORM>\n");
}

TEST(Html, AValueThatCannotBeEscapedFailsThePage)
{
    tvx_test::TempDir dir;
    syslog_force_directory(dir.path().c_str());
    syslog_echo_to_console(0);
    Page page;
    html_appendf(page.b, "start");
    {
        FailingAllocations failing;
        // The value "a&b" needs an escaped copy, so html_escape must allocate, and the failure
        // marks the page as failed.
        html_append_hidden(page.b, "n", "a&b");
        // "plain" needs no escaped copy, yet the page is already failed, so it still contributes
        // nothing.
        html_append_hidden(page.b, "n", "plain");
    }
    html_end_form(page.b);
    // Neither "start" nor the closing form tag survives: a single failed escape empties the whole
    // page.
    EXPECT_EQ(page.take(), "<null>");
    EXPECT_NE(logged_in(dir).find("Unable to allocate memory for html_escape."), std::string::npos);
}

TEST(Html, NewBufferReportsNoMemory)
{
    tvx_test::TempDir dir;
    syslog_force_directory(dir.path().c_str());
    syslog_echo_to_console(0);
    {
        FailingAllocations failing;
        // When allocation fails, html_buffer_new returns null and logs under its own name.
        EXPECT_EQ(html_buffer_new(), nullptr);
    }
    EXPECT_NE(logged_in(dir).find("Unable to allocate memory for html_buffer_new."),
              std::string::npos);
}

// ---- Escaping -------------------------------------------------------------------

TEST(Html, EscapingReplacesOnlyAmpersandAndDoubleQuote)
{
    // allocated starts at -1 so the test can see that html_escape really writes 0.
    int allocated = -1;
    const char* plain = "<b>it's 100% 'fine'</b>";
    // With nothing to replace, the input pointer itself comes back and allocated is 0, which tells
    // the caller not to free it.
    EXPECT_EQ(html_escape(plain, &allocated), plain);  // nothing to replace: no copy
    EXPECT_EQ(allocated, 0);

    // Only & and " are replaced, and an existing entity is not recognised: "&amp;" becomes
    // "&amp;amp;", while < and > pass through unchanged.
    char* escaped = html_escape("\"a\" & <b>&amp;", &allocated);
    EXPECT_EQ(allocated, 1);
    EXPECT_STREQ(escaped, "&quot;a&quot; &amp; <b>&amp;amp;");
    // allocated was 1, so this result is a separate copy that the caller must free.
    pool_default_free(escaped);

    const std::string value = "say \"hi\" & <go>";
    // In a textbox only the value is escaped; the label and the name are written as given.
    EXPECT_EQ(built([&](html_buffer_t* b) { html_append_textbox(b, "L", "n", value.c_str(), 9); }),
              "  <TR>\n    <TD CLASS=\"fc2\" WIDTH=\"5\">&nbsp;</TD>\n"
              "    <TD CLASS=\"fc2\">L</TD>\n"
              "    <TD CLASS=\"fc2\" WIDTH=\"60%\"><INPUT CLASS=\"form\" TYPE=\"TEXT\" SIZE=\"9\" "
              "NAME=\"n\" VALUE=\"say &quot;hi&quot; &amp; <go>\"></TD>\n  </TR>\n");
    EXPECT_EQ(built([&](html_buffer_t* b) { html_append_hidden(b, "n", value.c_str()); }),
              "<INPUT CLASS=\"form\" TYPE=\"HIDDEN\" NAME=\"n\" "
              "VALUE=\"say &quot;hi&quot; &amp; <go>\">\n");
    // Labels and row texts are mark-up and go in as they are.
    EXPECT_EQ(built([&](html_buffer_t* b) {
                  html_append_details_row(b, "<A HREF=\"/x\">x</A>", "a & b");
              }),
              "  <TR>\n    <TD CLASS=\"fc2\" WIDTH=\"5\">&nbsp;</TD>\n"
              "    <TD CLASS=\"fc2\"><A HREF=\"/x\">x</A></TD>\n"
              "    <TD CLASS=\"fc2\" WIDTH=\"70%\">a & b</TD>\n  </TR>\n");
}

// ---- Fragments ------------------------------------------------------------------

TEST(Html, FragmentsByteForByte)
{
    // what labels a failing case, build writes the fragment into a fresh buffer, and expected is
    // the exact text, or "<null>" when nothing may be written.
    struct Case {
        const char* what;
        std::function<void(html_buffer_t*)> build;
        const char* expected;
    };
    // Builders that already take only a buffer are listed directly; builders that need more
    // arguments are wrapped in lambdas.
    const Case cases[] = {
        {"end page", html_end_page, "</TD></TR></TABLE></BODY></HTML>\n"},
        {"spacer", html_append_spacer,
         "<TABLE CLASS=\"fc1\" WIDTH=\"100%\" CELLPADDING=\"0\" CELLSPACING=\"0\" BORDER=\"0\">\n"
         "<TR><TD><IMG WIDTH=\"1\" HEIGHT=\"15\" BORDER=\"0\" "
         "SRC=\"/media/spacer.png\"></TD></TR></TABLE>\n"},
        {"details box", [](html_buffer_t* b) { html_begin_details_box(b, "Details"); },
         "<TABLE BORDER=\"0\" CELLSPACING=\"0\" CELLPADDING=\"4\" WIDTH=\"100%\">\n"
         "  <TR>\n    <TH ALIGN=\"LEFT\" COLSPAN=\"3\" CLASS=\"fc4\">Details</TH>\n  </TR>\n"},
        {"end details box", html_end_details_box, "</TABLE>\n"},
        {"details row", [](html_buffer_t* b) { html_append_details_row(b, "Version", "1.2"); },
         "  <TR>\n    <TD CLASS=\"fc2\" WIDTH=\"5\">&nbsp;</TD>\n"
         "    <TD CLASS=\"fc2\">Version</TD>\n"
         "    <TD CLASS=\"fc2\" WIDTH=\"70%\">1.2</TD>\n  </TR>\n"},
        {"text row", [](html_buffer_t* b) { html_append_text_row(b, "Note", "Text"); },
         "  <TR>\n    <TD CLASS=\"fc2\" WIDTH=\"5\">&nbsp;</TD>\n"
         "    <TD CLASS=\"fc2\">Note</TD>\n"
         "    <TD CLASS=\"fc2\" WIDTH=\"60%\">Text</TD>\n  </TR>\n"},
        {"textbox",
         [](html_buffer_t* b) { html_append_textbox(b, "PLX Name", "PLX-Name", "mgr", 30); },
         "  <TR>\n    <TD CLASS=\"fc2\" WIDTH=\"5\">&nbsp;</TD>\n"
         "    <TD CLASS=\"fc2\">PLX Name</TD>\n"
         "    <TD CLASS=\"fc2\" WIDTH=\"60%\"><INPUT CLASS=\"form\" TYPE=\"TEXT\" SIZE=\"30\" "
         "NAME=\"PLX-Name\" VALUE=\"mgr\"></TD>\n  </TR>\n"},
        {"password",
         [](html_buffer_t* b) {
             // A password value is escaped the same way as a textbox value, so a"b comes out as
             // a&quot;b.
             html_append_password(b, "Password", "Admin-Password", "a\"b", 20);
         },
         "  <TR>\n    <TD CLASS=\"fc2\" WIDTH=\"5\">&nbsp;</TD>\n"
         "    <TD CLASS=\"fc2\">Password</TD>\n"
         "    <TD CLASS=\"fc2\" WIDTH=\"60%\"><INPUT CLASS=\"form\" TYPE=\"PASSWORD\" SIZE=\"20\" "
         "NAME=\"Admin-Password\" VALUE=\"a&quot;b\"></TD>\n  </TR>\n"},
        {"uint textbox",
         [](html_buffer_t* b) { html_append_uint_textbox(b, "Port", "HTTP-Port", 4294967295u, 6); },
         "  <TR>\n    <TD CLASS=\"fc2\" WIDTH=\"5\">&nbsp;</TD>\n"
         "    <TD CLASS=\"fc2\">Port</TD>\n"
         "    <TD CLASS=\"fc2\" WIDTH=\"60%\"><INPUT CLASS=\"form\" TYPE=\"TEXT\" SIZE=\"6\" "
         "NAME=\"HTTP-Port\" VALUE=\"4294967295\"></TD>\n  </TR>\n"},
        {"textarea",
         [](html_buffer_t* b) { html_append_textarea(b, "Roles", "Roles", "a&b\n\"c\"", 80, 12); },
         "  <TR>\n    <TD CLASS=\"fc2\">&nbsp;</TD>\n"
         "    <TD CLASS=\"fc2\" WIDTH=\"100%\">Roles<BR>\n"
         "      <TEXTAREA CLASS=\"form\" ROWS=\"12\" COLS=\"80\" NAME=\"Roles\" "
         "WRAP=\"off\">a&amp;b\n&quot;c&quot;</TEXTAREA>\n"
         "    </TD>\n    <TD CLASS=\"fc2\">&nbsp;</TD>\n  </TR>\n"},
        {"hidden", [](html_buffer_t* b) { html_append_hidden(b, "advanced", "1"); },
         "<INPUT CLASS=\"form\" TYPE=\"HIDDEN\" NAME=\"advanced\" VALUE=\"1\">\n"},
        {"pulldown",
         [](html_buffer_t* b) {
             // Opening and closing with nothing in between shows that begin writes the row and the
             // opening SELECT, and end closes the SELECT, the cell and the row.
             html_begin_pulldown(b, "Level", "Level");
             html_end_pulldown(b);
         },
         "  <TR>\n    <TD CLASS=\"fc2\" WIDTH=\"5\">&nbsp;</TD>\n"
         "    <TD CLASS=\"fc2\">Level</TD>\n"
         "    <TD CLASS=\"fc2\" WIDTH=\"60%\">\n"
         "      <SELECT CLASS=\"form\" NAME=\"Level\">\n"
         "      </SELECT>\n    </TD>\n  </TR>\n"},
        {"boolean pulldown, true",
         [](html_buffer_t* b) {
             // The option for the false text is listed first in both boolean cases; here the value
             // is 1, so SELECTED goes on the true text "Yes".
             html_append_boolean_pulldown(b, "Upgrade", "Remote-Upgrade-Enabled", 1, "Yes", "No");
         },
         "  <TR>\n    <TD CLASS=\"fc2\" WIDTH=\"5\">&nbsp;</TD>\n"
         "    <TD CLASS=\"fc2\">Upgrade</TD>\n"
         "    <TD CLASS=\"fc2\" WIDTH=\"60%\">\n"
         "      <SELECT CLASS=\"form\" NAME=\"Remote-Upgrade-Enabled\">\n"
         "      <OPTION VALUE=\"No\">No</OPTION>\n"
         "      <OPTION SELECTED VALUE=\"Yes\">Yes</OPTION>\n"
         "      </SELECT>\n    </TD>\n  </TR>\n"},
        {"boolean pulldown, false",
         [](html_buffer_t* b) {
             // With the value 0, SELECTED marks the false text "Disabled", which is still listed
             // first.
             html_append_boolean_pulldown(b, "U", "u", 0, "Enabled", "Disabled");
         },
         "  <TR>\n    <TD CLASS=\"fc2\" WIDTH=\"5\">&nbsp;</TD>\n"
         "    <TD CLASS=\"fc2\">U</TD>\n"
         "    <TD CLASS=\"fc2\" WIDTH=\"60%\">\n"
         "      <SELECT CLASS=\"form\" NAME=\"u\">\n"
         "      <OPTION SELECTED VALUE=\"Disabled\">Disabled</OPTION>\n"
         "      <OPTION VALUE=\"Enabled\">Enabled</OPTION>\n"
         "      </SELECT>\n    </TD>\n  </TR>\n"},
        {"submit", [](html_buffer_t* b) { html_append_submit_button(b, "Update"); },
         "<TABLE BORDER=\"0\" CELLSPACING=\"0\" CELLPADDING=\"4\" WIDTH=\"100%\">\n"
         "  <TR>\n    <TD CLASS=\"fc1\" ALIGN=\"RIGHT\">\n"
         "      <INPUT CLASS=\"form\" TYPE=\"SUBMIT\" VALUE=\"&nbsp;&nbsp;Update&nbsp;&nbsp;\">\n"
         "    </TD>\n  </TR>\n</TABLE>\n"},
        {"error status",
         [](html_buffer_t* b) { html_append_status_message(b, 1, "Bad <b>port</b>"); },
         "<BR>\n<TABLE BORDER=\"0\" CELLSPACING=\"0\" CELLPADDING=\"0\" WIDTH=\"100%\">\n"
         "  <TR>\n"
         "    <TD VALIGN=\"TOP\" CLASS=\"subhead\"><IMG SRC=\"/media/error.png\" ALT=\"Error\" "
         "BORDER=\"0\"></TD>\n"
         "    <TD CLASS=\"subhead\">&nbsp;&nbsp;&nbsp;</TD>\n"
         "    <TD WIDTH=\"100%\" CLASS=\"subhead\">Bad <b>port</b></TD>\n"
         "  </TR>\n</TABLE>\n"},
        {"information status", [](html_buffer_t* b) { html_append_status_message(b, 0, "Saved"); },
         "<BR>\n<TABLE BORDER=\"0\" CELLSPACING=\"0\" CELLPADDING=\"0\" WIDTH=\"100%\">\n"
         "  <TR>\n"
         "    <TD VALIGN=\"TOP\" CLASS=\"subhead\"><IMG SRC=\"/media/info.png\" "
         "ALT=\"Information\" BORDER=\"0\"></TD>\n"
         "    <TD CLASS=\"subhead\">&nbsp;&nbsp;&nbsp;</TD>\n"
         "    <TD WIDTH=\"100%\" CLASS=\"subhead\">Saved</TD>\n"
         "  </TR>\n</TABLE>\n"},
        {"empty status", [](html_buffer_t* b) { html_append_status_message(b, 1, ""); }, "<null>"},
        {"null status", [](html_buffer_t* b) { html_append_status_message(b, 0, nullptr); },
         "<null>"},
        {"form", [](html_buffer_t* b) { html_begin_form(b, "/admin/form", "POST"); },
         "<FORM METHOD=\"POST\" ACTION=\"/admin/form\">\n"},
        {"end form", html_end_form, "</FORM>\n"},
    };
    // Each case builds on its own buffer; an expected "<null>" means the builder wrote nothing at
    // all, so the empty and null status messages add no table.
    for (const Case& c : cases) EXPECT_EQ(built(c.build), c.expected) << c.what;
}

TEST(Html, PageFrameNamesTheProductTheHostAndThePage)
{
    // The width 500 reappears as the WIDTH of the last cell the frame opens.
    const std::string page = built([](html_buffer_t* b) { html_begin_page(b, "Settings", 500); });
    // Only the fixed text before and after the host name is compared exactly, because the host
    // part differs from one machine to another.
    const std::string head =
        "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0 Transitional//EN\">\n"
        "<HTML><HEAD><TITLE>Palomer Manager Host Agent - ";
    const std::string tail =
        " - Settings</TITLE>\n"
        "<LINK HREF=\"/favicon.ico\" REL=\"SHORTCUT ICON\">\n"
        "<LINK HREF=\"/tarvex.css\" REL=\"styleSheet\" TYPE=\"text/css\">\n"
        "</HEAD><BODY><TABLE><TR><TD WIDTH=\"500\">\n";
    // This check comes first so that the host part is not empty and the substr arithmetic below
    // cannot go out of range.
    ASSERT_GT(page.size(), head.size() + tail.size()) << page;
    EXPECT_EQ(page.substr(0, head.size()), head);
    EXPECT_EQ(page.substr(page.size() - tail.size()), tail);

    // The host part is this host's name, lowercased, fully qualified when
    // the resolver knows more.
    const std::string host = page.substr(head.size(), page.size() - head.size() - tail.size());
    // The buffer is zeroed and gethostname gets one byte less than its size, so the name stays
    // terminated even if it is cut short.
    char short_name[256] = {};
    ASSERT_EQ(gethostname(short_name, sizeof short_name - 1), 0);
    std::string expected_prefix = short_name;
    // Each char is cast to unsigned char before tolower, because passing a negative char to
    // tolower is undefined.
    for (char& c : expected_prefix) c = char(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_LE(host.size(), 255u);
    EXPECT_EQ(host.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ "), std::string::npos) << host;
    // Both sides are cut at the first dot of the lowercased gethostname result; if that name has
    // no dot, find returns npos and both substr calls take the whole string.
    EXPECT_EQ(host.substr(0, expected_prefix.find('.')),
              expected_prefix.substr(0, expected_prefix.find('.')))
        << host;
}

TEST(Html, SubtitleCarriesTheLocalTime)
{
    // The subtitle cell carries the given title, and the last cell carries the local time as day,
    // month and clock time.
    const std::string bar = built([](html_buffer_t* b) { html_append_subtitle(b, "Settings"); });
    // POSIX expressions rather than std::regex: only the time varies.
    const char* expected =
        "^<TABLE WIDTH=\"100%\" CELLPADDING=\"0\" CELLSPACING=\"0\" BORDER=\"0\"><TR>\n"
        "<TD CLASS=\"HEAD\" WIDTH=\"100%\" VALIGN=\"bottom\" NOWRAP>Settings</TD>\n"
        "<TD VALIGN=\"TOP\" CLASS=\"FC1\" ALIGN=\"right\" NOWRAP>&nbsp;&nbsp;&nbsp;</TD>\n"
        "<TD VALIGN=\"TOP\" CLASS=\"FC1\" ALIGN=\"right\" NOWRAP>"
        "[0-3][0-9] [A-Z][a-z][a-z] [0-2][0-9]:[0-5][0-9]:[0-6][0-9]</TD>\n"
        "</TR></TABLE>\n$";
    regex_t re;
    // REG_NOSUB is used because only match or no match matters; since REG_NEWLINE is not set, the
    // embedded newlines are ordinary characters and ^ and $ anchor the whole output.
    ASSERT_EQ(regcomp(&re, expected, REG_EXTENDED | REG_NOSUB), 0);
    // The time pattern only checks the shape of each digit; the seconds class also admits 60.
    EXPECT_EQ(regexec(&re, bar.c_str(), 0, nullptr, 0), 0) << bar;
    // EXPECT does not return on failure, so the compiled expression is always freed once regcomp
    // has succeeded.
    regfree(&re);
}
