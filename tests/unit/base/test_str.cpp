// The string toolkit: affix tests, regex split/replace/match, formatted
// buffers, conversions, trimming, quoting and string maps.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/array.h"
#include "base/pool.h"
#include "base/str.h"
#include "runtime/syslog.h"
#include "runtime/testpoint.h"
#include "support.h"

// Passed to posix_spawn below so that each spawned program gets this process's environment.
extern char** environ;

namespace {

struct DefaultFree {
    // Results of the string functions are released with pool_default_free, so this deleter lets a
    // unique_ptr own them.
    void operator()(void* p) const { pool_default_free(p); }
};
using Owned = std::unique_ptr<char, DefaultFree>;

std::string take(char* s)
{
    // Takes ownership, so the string is freed when take returns, after it has been copied. A null
    // result becomes "<null>" so that EXPECT_EQ still compares two strings and a failure shows
    // plainly.
    Owned owned(s);
    return s ? std::string(s) : std::string("<null>");
}

std::vector<std::string> pieces_of(array_t* array)
{
    // Copies each element as a C string. The array stays with the caller, who still has to delete
    // it.
    std::vector<std::string> out;
    for (int i = 0; i < array_size(array); ++i)
        out.emplace_back(static_cast<char*>(array_get(array, i)));
    return out;
}

// Runs a program (no shell in between) and returns what it printed.
std::string run_capture(std::vector<std::string> argv)
{
    // The child's stdout (fd 1) is duplicated onto the pipe's write end, and the child closes the
    // read end. The parent closes its own write end before reading, or read would never see end of
    // file while the parent still held the pipe open.
    int fds[2];
    if (pipe(fds) != 0) return "<pipe failed>";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so args[0] must be a full path. If the spawn fails, rc is
    // nonzero, the read loop is skipped and an empty string comes back; waitpid runs only when a
    // child was started.
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string out;
    char buf[512];
    for (ssize_t n; rc == 0 && (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    close(fds[0]);
    if (rc == 0) waitpid(pid, nullptr, 0);
    return out;
}

// The syslog file name is not known in advance, so the text of every file in the forced directory
// is joined and searched as one.
std::string logged_in(const tvx_test::TempDir& dir)
{
    std::string logged;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        logged += tvx_test::read_file(entry.path());
    return logged;
}

}  // namespace

// ---- Tests and counts ------------------------------------------------------

TEST(Str, PrefixAndSuffixTests)
{
    // Each row holds the expected 0/1 result of the four affix functions. The rows show that an
    // empty affix matches any string, an affix longer than the string never matches, and the case
    // variants ignore letter case.
    struct Case {
        const char* s;
        const char* affix;
        int prefix, caseprefix, suffix, casesuffix;
    } cases[] = {
        {"Hello.txt", "Hello", 1, 1, 0, 0}, {"Hello.txt", "hello", 0, 1, 0, 0},
        {"Hello.txt", ".TXT", 0, 0, 0, 1},  {"Hello.txt", ".txt", 0, 0, 1, 1},
        {"Hello.txt", "", 1, 1, 1, 1},      {"", "", 1, 1, 1, 1},
        {"ab", "abc", 0, 0, 0, 0},          {"abc", "abc", 1, 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.s) + " / " + c.affix);
        EXPECT_EQ(strprefix(c.s, c.affix), c.prefix);
        EXPECT_EQ(strcaseprefix(c.s, c.affix), c.caseprefix);
        EXPECT_EQ(strsuffix(c.s, c.affix), c.suffix);
        EXPECT_EQ(strcasesuffix(c.s, c.affix), c.casesuffix);
    }
    // A null string is not a match rather than an error.
    EXPECT_EQ(strprefix(nullptr, "a"), 0);
}

TEST(Str, CountAndCaseCopies)
{
    // Counts occurrences of a single byte: "a,b,,c" holds three commas, and the empty pair between
    // them still counts.
    EXPECT_EQ(str_count("a,b,,c", ','), 3);
    EXPECT_EQ(str_count("", ','), 0);
    EXPECT_EQ(str_count("\xC3\xA9\xC3", 0xC3), 2);  // high bytes count as themselves
    // Only ASCII letters change case; the two bytes of the accented letter pass through untouched.
    EXPECT_EQ(take(str_tolower("MiXeD 123 \xC3\x89")), "mixed 123 \xC3\x89");
    EXPECT_EQ(take(str_toupper("MiXeD 123")), "MIXED 123");
    EXPECT_EQ(str_tolower(nullptr), nullptr);
}

// ---- Regular expressions ---------------------------------------------------

TEST(Str, SplitCases)
{
    // A null separator splits on runs of whitespace. A limit of 0 or -1 gives every piece, 2 gives
    // at most two pieces with the rest left unsplit, and 1 gives the whole text. The rows also fix
    // which empty pieces at either end are kept.
    struct Case {
        const char* text;
        const char* sep;
        int limit;
        std::vector<std::string> want;
    } cases[] = {
        {"a b\t c", nullptr, 0, {"a", "b", "c"}},
        {"a&&b", "&", 0, {"a", "", "b"}},
        {"x=1,y=2,z=3", ",", 2, {"x=1", "y=2,z=3"}},
        {"x=1,y=2,z=3", ",", -1, {"x=1", "y=2", "z=3"}},
        {"x=1,y=2,z=3", ",", 1, {"x=1,y=2,z=3"}},
        {"  lead and trail  ", nullptr, 0, {"lead", "and", "trail"}},
        {",a,", ",", 0, {"a"}},
        {"name::", ":", 0, {"name", ""}},
        {"no-separator", ",", 0, {"no-separator"}},
        {"", ",", 0, {}},
        {"aXbxc", "x", 0, {"a", "b", "c"}},  // case-insensitive
        {"abc", "x*", 0, {"a", "b", "c"}},   // empty matches split between characters
        {"a1b22c", "[0-9]+", 0, {"a", "b", "c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " by " + (c.sep ? c.sep : "<default>"));
        // Even empty text yields a non-null, empty array, which array_delete frees.
        array_t* pieces = str_split(c.text, c.sep, c.limit);
        ASSERT_NE(pieces, nullptr);
        EXPECT_EQ(pieces_of(pieces), c.want);
        array_delete(pieces);
    }
}

TEST(Str, BadPatternIsLoggedAndGivesNull)
{
    // The log goes into a temporary directory with console echo off, so the message can be read
    // back from the files. Each pattern below fails to compile: an unbalanced "(", an unclosed "["
    // and a reversed count range.
    tvx_test::TempDir dir;
    syslog_force_directory(dir.path().c_str());
    syslog_echo_to_console(0);
    EXPECT_EQ(str_split("a,b", "(", 0), nullptr);
    EXPECT_EQ(str_replace("a", "[", "b"), nullptr);
    EXPECT_EQ(str_match("a", "a{2,1}"), nullptr);
    // str_matches reports a bad pattern as 0, not as a null result.
    EXPECT_EQ(str_matches("a", "("), 0);
    std::string logged = logged_in(dir);
    // Only the prefix is checked; the text after it is left unchecked.
    EXPECT_NE(logged.find("regcomp failed: "), std::string::npos) << logged;
}

TEST(Str, ReplaceCases)
{
    // Patterns match ignoring case ("HELLO" hits both words), and the replacement is inserted
    // literally, with no group references. For "b*" on "abc": the empty match at 0 gives "-" and
    // "a" is copied, "b" is replaced with "-", "c" is copied, and the empty match at the end gives
    // the last "-". This yields "-a-c-", so no empty match is replaced directly after the "b"
    // match.
    struct Case {
        const char* text;
        const char* pattern;
        const char* replacement;
        const char* want;
    } cases[] = {
        {"a.b.c", "\\.", "/", "a/b/c"},
        {"Hello hello", "HELLO", "bye", "bye bye"},
        {"abc", "x", "-", "abc"},
        {"a1b2", "[0-9]", "\\1&$0", "a\\1&$0b\\1&$0"},  // replacement is literal
        {"", "x", "-", ""},
        // Patterns that match the empty text must still walk the input.
        {"abc", "x*", "-", "-a-b-c-"},
        {"abc", "b*", "-", "-a-c-"},
        {"abc", "$", "!", "abc!"},
        {"abc", "^", ">", ">abc"},
        {"", "x*", "-", "-"},
        {"aaa", "^a", "b", "baa"},  // "^" only at the start of the text
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " s/" + c.pattern + "/" + c.replacement);
        EXPECT_EQ(take(str_replace(c.text, c.pattern, c.replacement)), c.want);
    }
    // A null text, pattern or replacement each gives null.
    EXPECT_EQ(str_replace(nullptr, "a", "b"), nullptr);
    EXPECT_EQ(str_replace("a", nullptr, "b"), nullptr);
    EXPECT_EQ(str_replace("a", "a", nullptr), nullptr);
}

TEST(Str, MatchCases)
{
    struct Case {
        const char* text;
        const char* pattern;
        // str_match yields the first capture group when it took part, else the whole match.
        const char* want;  // null: no match
    } cases[] = {
        {"plugin_walker.so", "^(plugin_[a-z0-9_]+)\\.so$", "plugin_walker"},
        {"Version 12.4", "[0-9]+\\.[0-9]+", "12.4"},
        {"abc", "(x)?b", "b"},  // the group took no part: the whole match
        {"abc", "x*", ""},      // empty match is still a match
        {"ABC", "b", "B"},
        {"abc", "z", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " =~ " + c.pattern);
        // The same pattern goes through both calls. str_matches gives 1 or 0, and str_match's
        // result is freed only when a match is expected; otherwise it must be null.
        char* got = str_match(c.text, c.pattern);
        EXPECT_EQ(str_matches(c.text, c.pattern), c.want ? 1 : 0);
        if (c.want)
            EXPECT_EQ(take(got), c.want);
        else
            EXPECT_EQ(got, nullptr);
    }
}

// ---- Formatted strings and buffers -----------------------------------------

TEST(Str, FormattedStrings)
{
    EXPECT_EQ(take(str_sprintf("%s=%d", "port", 4092)), "port=4092");
    // Output of 10000 bytes must come back whole, not cut to some first buffer.
    EXPECT_EQ(take(str_sprintf("%s", std::string(10000, 'x').c_str())).size(), 10000u);

    array_t* list = array_new(nullptr);
    // With a list, the new string is also appended to it and returned. The test frees s itself
    // after deleting the list.
    char* s = str_asprintf(list, "#%d", 7);
    ASSERT_EQ(array_size(list), 1);
    EXPECT_EQ(array_get(list, 0), s);
    EXPECT_STREQ(s, "#7");
    EXPECT_EQ(take(str_asprintf(nullptr, "plain")), "plain");
    array_delete(list);
    pool_default_free(s);

    // A pooled string goes with its pool (the sanitizer build sees a leak
    // otherwise).
    pool_t* pool = pool_new();
    // pool_size counts what the pool holds. The formatted string adds one entry and goes away with
    // pool_delete.
    int before = pool_size(pool);
    EXPECT_STREQ(str_psprintf(pool, "%d-%d", 1, 2), "1-2");
    EXPECT_EQ(pool_size(pool), before + 1);
    pool_delete(pool);
}

TEST(Str, AppendStartsAt4096AndDoubles)
{
    char* text = nullptr;
    size_t size = 0;
    // A null text with size 0 gets a first block of 4096 bytes. size always holds the block's
    // capacity, not the text length.
    EXPECT_EQ(str_append(&text, &size, "%s", "head"), text);
    EXPECT_EQ(size, 4096u);
    EXPECT_STREQ(text, "head");

    std::string piece(5000, 'p');
    // Text becomes 4 + 1 + 5000 = 5005 bytes, which no longer fits 4096, so the block doubles once
    // to 8192.
    str_append(&text, &size, "-%s", piece.c_str());
    EXPECT_EQ(size, 8192u);
    std::string big(20000, 'b');
    // 5005 + 20000 bytes plus the terminator exceeds 8192 and 16384, so the block doubles twice.
    str_append(&text, &size, "%s", big.c_str());
    EXPECT_EQ(size, 32768u);  // doubled until the piece fit
    EXPECT_EQ(std::string(text), "head-" + piece + big);
    pool_default_free(text);

    // The length form writes where the caller says and returns the new end.
    text = nullptr;
    size = 0;
    // The offset says where writing starts and the return value is the new length. Writing "Z" at
    // offset 1 ends the text at 2, dropping "bc42".
    size_t len = str_append_len(&text, &size, 0, "%s", "abc");
    EXPECT_EQ(len, 3u);
    len = str_append_len(&text, &size, len, "%d", 42);
    EXPECT_EQ(len, 5u);
    len = str_append_len(&text, &size, 1, "%s", "Z");  // overwrite from offset 1
    EXPECT_EQ(len, 2u);
    EXPECT_STREQ(text, "aZ");
    pool_default_free(text);

    // A string made elsewhere can be appended to without a known size.
    text = str_sprintf("%s", "made");
    // Size 0 with a non-null text makes str_append work from the text already there; "made" is
    // kept and extended.
    size = 0;
    str_append(&text, &size, "%s", "+more");
    EXPECT_STREQ(text, "made+more");
    pool_default_free(text);
}

// With every allocation failing, each function gives null, logs the
// shortage, and a buffer that cannot grow is dropped whole.
TEST(Str, AllocationFailuresFailCleanly)
{
    tvx_test::TempDir dir;
    syslog_force_directory(dir.path().c_str());
    syslog_echo_to_console(0);
    char* text = nullptr;
    size_t size = 0;
    // 4000 bytes fit the first 4096-byte block. Appending 200 more therefore needs the growth that
    // is about to fail.
    str_append(&text, &size, "%s", std::string(4000, 'a').c_str());
    ASSERT_EQ(size, 4096u);
    char* ensured = str_sprintf("%s", "kept until now");
    // Set to the length of "kept until now" (14) plus its terminator.
    size_t ensured_size = 15;

    // The old value is saved so that later tests see the variable as it was.
    const char* old_points = std::getenv("TARVEX_TESTPOINTS");
    std::string saved = old_points ? old_points : "";
    tvx_test::write_file(dir.file("testpoints"), "testpoint -m mem -n alloc -e 1 -r 0\n");
    // Set before testpoint_start is called, so the testpoints file is in place when the testpoints
    // start.
    setenv("TARVEX_TESTPOINTS", dir.file("testpoints").c_str(), 1);
    testpoint_start("test_str", 0);

    // A failed growth frees the old block and resets both text and size, rather than leaving a
    // short buffer behind.
    EXPECT_EQ(str_append(&text, &size, "%s", std::string(200, 'b').c_str()), nullptr);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(size, 0u);
    // str_ensure follows the same rule: on failure its size is reset to 0.
    EXPECT_EQ(str_ensure(&ensured, &ensured_size, 100), nullptr);
    EXPECT_EQ(ensured_size, 0u);
    EXPECT_EQ(str_sprintf("%d", 1), nullptr);
    EXPECT_EQ(str_split("a b", nullptr, 0), nullptr);
    EXPECT_EQ(str_replace("abc", "b", "x"), nullptr);
    EXPECT_EQ(str_a2w("abc"), nullptr);
    EXPECT_EQ(str_ftime_utc("%Y", 0), nullptr);

    // Stopped before the variable is restored and the log is read, so the rest of the test
    // allocates normally.
    testpoint_stop();
    if (old_points)
        setenv("TARVEX_TESTPOINTS", saved.c_str(), 1);
    else
        unsetenv("TARVEX_TESTPOINTS");
    std::string logged = logged_in(dir);
    EXPECT_NE(logged.find("Unable to allocate memory for str_vappend realloc."), std::string::npos)
        << logged;
}

TEST(Str, EnsureGrowsAndKeepsText)
{
    char* text = nullptr;
    size_t size = 0;
    // The size counts the terminating byte, so asking for 10 gives 11. Asking for less than the
    // current size returns the same block, and growing keeps the text already written.
    ASSERT_NE(str_ensure(&text, &size, 10), nullptr);
    EXPECT_EQ(size, 11u);
    EXPECT_STREQ(text, "");  // a new block is an empty text
    char* same = text;
    EXPECT_EQ(str_ensure(&text, &size, 5), same);  // already big enough
    EXPECT_EQ(size, 11u);
    std::strcpy(text, "keep me");
    str_ensure(&text, &size, 100);
    EXPECT_EQ(size, 101u);
    EXPECT_STREQ(text, "keep me");
    pool_default_free(text);
}

TEST(Str, ConcatenationAndJoin)
{
    // Arguments end at a null pointer; empty strings add nothing.
    EXPECT_EQ(take(str_cat("a", "", "bc", "d", nullptr)), "abcd");
    EXPECT_EQ(take(str_cat("only", nullptr)), "only");
    const char* parts[] = {"one", "/", "two", "/three-is-longer-than-sixteen-bytes", nullptr};
    EXPECT_EQ(take(str_vcat(parts)), "one/two/three-is-longer-than-sixteen-bytes");

    array_t* list = array_new(nullptr);
    // An empty list joins to "", while an empty element still gets a separator on each side.
    EXPECT_EQ(take(str_join(list, ", ")), "");
    array_append(list, const_cast<char*>("a"));
    EXPECT_EQ(take(str_join(list, ", ")), "a");
    array_append(list, const_cast<char*>(""));
    array_append(list, const_cast<char*>("c"));
    EXPECT_EQ(take(str_join(list, ", ")), "a, , c");
    array_delete(list);

    // Split and join undo each other for a literal separator.
    array_t* pieces = str_split("x:y::z", ":", 0);
    // "x:y::z" splits to x, y, "", z, and joining with ":" rebuilds it exactly.
    EXPECT_EQ(take(str_join(pieces, ":")), "x:y::z");
    array_delete(pieces);
}

// ---- Conversions -----------------------------------------------------------

TEST(Str, Utf16RoundTripsIncludingSupplementaryPlanes)
{
    const char* texts[] = {
        "",
        "plain ASCII",
        "caf\xC3\xA9 \xE2\x82\xAC",              // U+00E9, U+20AC
        "\xF0\x9F\x98\x80 grin",                 // U+1F600: a surrogate pair
        "\xF4\x8F\xBF\xBF\xEF\xBF\xBF\xC2\x80",  // U+10FFFF, U+FFFF, U+0080
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        // Each text goes UTF-8 to UTF-16 and back and must come out byte for byte unchanged.
        char16_t* wide = str_a2w(text);
        ASSERT_NE(wide, nullptr);
        EXPECT_EQ(take(str_w2a(wide)), text);
        pool_default_free(wide);
    }
    char16_t* wide = str_a2w("\xF0\x9F\x98\x80");
    ASSERT_NE(wide, nullptr);
    // U+1F600 minus 0x10000 is 0xF600. Its top ten bits, 0x3D, added to 0xD800 give 0xD83D, and
    // its low ten bits, 0x200, added to 0xDC00 give 0xDE00.
    EXPECT_EQ(std::u16string(wide), std::u16string(u"\xD83D\xDE00"));
    pool_default_free(wide);
}

TEST(Str, Utf16RejectsInvalidInput)
{
    const char16_t* bad_wide[] = {
        u"\xD83D",        // high surrogate at the end
        u"a\xDE00z",      // low surrogate alone
        u"\xD83D\x0041",  // high surrogate followed by a plain unit
        u"\xD83D\xD83D\xDE00",
    };
    // Any ill-formed surrogate gives null, not partial output.
    for (const char16_t* w : bad_wide) EXPECT_EQ(str_w2a(w), nullptr);

    const char* bad_narrow[] = {
        "\x80",              // continuation without a lead
        "\xC0\x80",          // overlong NUL
        "\xE0\x80\xAF",      // overlong "/"
        "\xED\xA0\x80",      // an encoded surrogate
        "\xF4\x90\x80\x80",  // past U+10FFFF
        "ok\xE2\x82",        // cut short
        "\xF8\x88\x80\x80\x80",
    };
    // Each malformed UTF-8 form, including the five-byte one, gives null.
    for (const char* n : bad_narrow) {
        SCOPED_TRACE(n);
        EXPECT_EQ(str_a2w(n), nullptr);
    }
    EXPECT_EQ(str_w2a(nullptr), nullptr);
    EXPECT_EQ(str_a2w(nullptr), nullptr);
}

TEST(Str, Utf8RepairReplacesEachBadByte)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"a\x80z", "a\xEF\xBF\xBDz"},
        {"ok\xE2\x82", "ok\xEF\xBF\xBD\xEF\xBF\xBD"},  // cut short: two bad bytes
        {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},      // overlong NUL
        {"\xED\xA0\x80!", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD!"},
        {"\xFF\xC3\xA9", "\xEF\xBF\xBD\xC3\xA9"},
    };
    // Each byte that does not start a valid sequence becomes EF BF BD (U+FFFD), while valid
    // sequences pass through. The encoded surrogate therefore costs three replacements, and a bad
    // byte before a good "é" costs one.
    for (const auto& c : cases) EXPECT_EQ(take(str_utf8_repair(c.in)), c.out) << c.in;
    EXPECT_EQ(str_utf8_repair(nullptr), nullptr);
}

TEST(Str, FormatTime)
{
    // Time 0 formatted in UTC is the epoch itself.
    EXPECT_EQ(take(str_ftime_utc("%Y-%m-%d %H:%M:%S", 0)), "1970-01-01 00:00:00");
    EXPECT_EQ(take(str_ftime_utc("%s", 1700000000)), "1700000000");
    // Output far past the first 17 bytes, and output that is empty, both end.
    std::string many;
    for (int i = 0; i < 50; ++i) many += "%Y";
    // Fifty "%Y" each give "1970", which makes 200 bytes.
    EXPECT_EQ(take(str_ftime_utc(many.c_str(), 0)).size(), 200u);
    EXPECT_EQ(take(str_ftime_utc("", 0)), "");

    const char* old_tz = std::getenv("TZ");
    std::string saved = old_tz ? old_tz : "";
    // EST5 is five hours behind UTC, and tzset makes local time use it, so time 0 reads as 19:00.
    // The old TZ is restored and tzset is run again afterwards.
    setenv("TZ", "EST5", 1);
    tzset();
    EXPECT_EQ(take(str_ftime("%H:%M %Z", 0)), "19:00 EST");
    if (old_tz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(Str, TrimDecimalsAndTruncate)
{
    struct Decimals {
        const char* text;
        int n;
        const char* want;
        int allocated;
    } decimals[] = {
        {"3.14159", 2, "3.14", 1}, {"3.14159", 0, "3.", 1}, {"3.14", 2, "3.14", 0},
        {"3.1", 2, "3.1", 0},      {"42", 1, "42", 0},      {"1.2.3", 1, "1.2", 1},
    };
    for (const Decimals& d : decimals) {
        SCOPED_TRACE(d.text);
        int allocated = -1;
        // Keeps n digits after the first "." and allocates only when it cuts something, setting
        // allocated to 1. Otherwise the input pointer itself comes back. "1.2.3" with n = 1 is cut
        // to "1.2", and n = 0 keeps the dot.
        char* got = str_trim_decimals(d.text, d.n, &allocated);
        EXPECT_STREQ(got, d.want);
        EXPECT_EQ(allocated, d.allocated);
        if (allocated)
            pool_default_free(got);
        else
            EXPECT_EQ(got, d.text);
    }

    struct Truncate {
        const char* s;
        size_t max;
        const char* want;
    } truncates[] = {
        {"abcdefgh", 6, "abc..."},
        {"abcdefgh", 8, "abcdefgh"},
        {"abcdefgh", 2, "abcdefgh"},  // too short to hold "..."
        {"abcdefgh", 3, "..."},
        {"", 0, ""},
        // Never half a character: "\xC3\xA9" is one.
        {"ab\xC3\xA9xyz", 6, "ab..."},
        {"ab\xC3\xA9xyzw", 7, "ab\xC3\xA9..."},
    };
    // A cut text is at most max bytes, ending in "...". With max 6 there is room for three text
    // bytes: "ab" plus the first byte of "é" would split it, so only "ab" stays. With max 7, four
    // bytes hold "ab" and "é" whole.
    for (const Truncate& t : truncates) {
        SCOPED_TRACE(std::string(t.s) + " to " + std::to_string(t.max));
        EXPECT_EQ(take(str_truncate(t.s, t.max)), t.want);
    }
}

// ---- Trimming in place -----------------------------------------------------

TEST(Str, TrimmingInPlace)
{
    char chop[] = "abc";
    // Removes the last character and returns it; an empty or null string gives 0.
    EXPECT_EQ(str_chop(chop), 'c');
    EXPECT_STREQ(chop, "ab");
    char empty[] = "";
    EXPECT_EQ(str_chop(empty), 0);
    EXPECT_EQ(str_chop(nullptr), 0);

    char line[] = "text\r\n\n\r";
    // Strips any trailing run of CR and LF and returns how many bytes went (four here). A newline
    // inside the text is left, giving 0.
    EXPECT_EQ(str_chomp(line), 4);
    EXPECT_STREQ(line, "text");
    char inner[] = "a\nb";
    EXPECT_EQ(str_chomp(inner), 0);

    char crs[] = "\ra\r\nb\r";
    // Every CR is removed, not only those at the ends.
    EXPECT_STREQ(str_strip_carriage_returns(crs), "a\nb");

    char padded[] = " \t value with space \r\n ";
    // Tabs, CR and LF count as space at both ends. The result is read through the returned
    // pointer; for the empty string it is the buffer itself.
    EXPECT_STREQ(str_trim(padded), "value with space");
    char blank[] = "   ";
    EXPECT_STREQ(str_trim(blank), "");
    char none[] = "";
    EXPECT_EQ(str_trim(none), none);
    EXPECT_EQ(str_trim(nullptr), nullptr);
}

// ---- Quoting ---------------------------------------------------------------

TEST(Str, QuotingCases)
{
    using Quoter = char* (*)(const char*, int*);
    struct Case {
        // All quoters share one contract. When nothing needs quoting they return the input itself
        // with allocated 0; otherwise they return a new string with allocated 1, which take then
        // frees. The shell form rewrites each ' as '"'"' for use inside single quotes. The CSV
        // form wraps fields holding a comma, quote, LF or CR and doubles inner quotes.
        Quoter quote;
        const char* text;
        const char* want;  // null: unchanged, the input itself comes back
    } cases[] = {
        {str_quote_sh, "it's", "it'\"'\"'s"},
        {str_quote_sh, "plain \"dq\"", nullptr},
        {str_quote_perl, "a\\b'c", "a\\\\b\\'c"},
        {str_quote_perl, "plain", nullptr},
        {str_quote_xls, "a\tb\t", "a b "},
        {str_quote_xls, "a b", nullptr},
        {str_quote_xml, "a<b", "a&lt;b"},
        {str_quote_xml, "x & y > z", "x &amp; y &gt; z"},
        {str_quote_xml, "&lt;", "&amp;lt;"},
        {str_quote_xml, "plain 'q' \"dq\"", nullptr},
        {str_quote_csv, "a,b", "\"a,b\""},
        {str_quote_csv, "say \"hi\"", "\"say \"\"hi\"\"\""},
        {str_quote_csv, "two\nlines", "\"two\nlines\""},
        {str_quote_csv, "cr\ronly", "\"cr\ronly\""},
        {str_quote_csv, "plain", nullptr},
        {str_quote_csv, "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int allocated = -1;
        char* got = c.quote(c.text, &allocated);
        if (!c.want) {
            EXPECT_EQ(got, c.text);
            EXPECT_EQ(allocated, 0);
        } else {
            EXPECT_EQ(allocated, 1);
            EXPECT_EQ(take(got), c.want);
        }
    }
}

// Quoted texts read back by the interpreters they are meant for.
TEST(Str, QuotingRoundTripsThroughShellAndPerl)
{
    const char* texts[] = {"it's", "'", "''a'b'", "back\\slash 'and' quote", "$HOME `id` \"x\"",
                           "plain"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        // The same flag is reused, since each quoter call sets it again.
        int allocated = 0;
        char* sh = str_quote_sh(text, &allocated);
        // printf '%s' prints the argument byte for byte, so the output equals the text only if the
        // quoting survived the shell.
        std::string command = std::string("printf '%s' '") + sh + "'";
        if (allocated) pool_default_free(sh);
        EXPECT_EQ(run_capture({"/bin/sh", "-c", command}), text);

        char* perl = str_quote_perl(text, &allocated);
        // The quoted text sits inside a Perl single-quoted literal, where only backslash and
        // single quote need escaping.
        std::string program = std::string("print '") + perl + "'";
        if (allocated) pool_default_free(perl);
        EXPECT_EQ(run_capture({"/usr/bin/perl", "-e", program}), text);
    }
}

TEST(Str, CsvQuotingRoundTrip)
{
    // A minimal reader of one quoted or plain field.
    auto read_field = [](const std::string& f) {
        // Unquoted fields come back unchanged. Quoted ones lose the outer quotes, the loop stops
        // before the closing quote, and each doubled quote collapses to one.
        if (f.empty() || f[0] != '"') return f;
        std::string out;
        for (size_t i = 1; i + 1 < f.size(); ++i) {
            out.push_back(f[i]);
            if (f[i] == '"') ++i;  // a doubled quote stands for one
        }
        return out;
    };
    for (const char* text : {"a,b", "\"", "\"\"x\"", "multi\nline, \"quoted\"", "plain"}) {
        int allocated = 0;
        char* q = str_quote_csv(text, &allocated);
        EXPECT_EQ(read_field(q), text);
        if (allocated) pool_default_free(q);
    }
}

// ---- String maps -----------------------------------------------------------

TEST(Str, StringMaps)
{
    // Entries end at a null name. The map holds a name, the string given for an unknown id, the id
    // given for an unknown string, and the entries.
    static const strmap_entry_t entries[] = {
        {"stopped", 1}, {"running", 4}, {"Running", 5}, {"also-four", 4}, {nullptr, 0}};
    static const strmap_t map = {"service states", "unknown", -1, entries};

    const char* s = nullptr;
    // The lookup functions return 1 or 0 and write their result through the pointer. The get
    // functions fall back to the map's defaults instead.
    EXPECT_EQ(strmap_lookup_string(&map, 4, &s), 1);
    EXPECT_STREQ(s, "running");  // the first pair with the number
    EXPECT_EQ(strmap_lookup_string(&map, 9, &s), 0);
    int id = 0;
    EXPECT_EQ(strmap_lookup_id(&map, "Running", &id), 1);
    EXPECT_EQ(id, 5);  // byte for byte, not ignoring case
    EXPECT_EQ(strmap_lookup_id(&map, "RUNNING", &id), 0);

    EXPECT_STREQ(strmap_get_string(&map, 1), "stopped");
    EXPECT_STREQ(strmap_get_string(&map, 2), "unknown");
    EXPECT_EQ(strmap_get_id(&map, "stopped"), 1);
    EXPECT_EQ(strmap_get_id(&map, "paused"), -1);
    EXPECT_EQ(strmap_get_id(&map, nullptr), -1);
}
