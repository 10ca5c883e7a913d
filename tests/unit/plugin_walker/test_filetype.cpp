// The file-type matcher: names and extensions without regard to case,
// numbers in order of first match, and lists it must refuse.
#include "filetype.h"

#include <gtest/gtest.h>

namespace {

TEST(FileTypeMatcher, ClassifiesByNameThenExtension)
{
    filetype_matcher_s matcher;
    // Items starting with a dot are extensions; the others are whole file names. Both are compared
    // without regard to case.
    ASSERT_TRUE(matcher.init(".txt,readme,.gz"));
    struct Case {
        const char* path;
        const char* type;
    };
    // Only the last extension counts: "b.tar.gz" is .gz and "x.txt.orig" is [other]. A name such
    // as ".txt" counts as that extension. A name item must match the whole name, so "readme.md"
    // misses.
    const Case cases[] = {
        {"/d/README", "readme"},      {"/d/a.TXT", ".txt"},  {"/d/b.tar.gz", ".gz"},
        {"/d/b.tar.bz2", "[other]"},  {"/d/Makefile", "[no-ext]"},
        {"/d/x.txt.orig", "[other]"}, {"/d/.txt", ".txt"},    {"readme", "readme"},
        {"/d/readme.md", "[other]"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(matcher.key_text(matcher.classify(c.path)), c.type) << c.path;
}

TEST(FileTypeMatcher, NumbersItemsInOrderOfFirstMatch)
{
    filetype_matcher_s matcher;
    ASSERT_TRUE(matcher.init(".txt,readme,.c"));
    // [other] keeps 0 and [no-ext] keeps 1. List items get 2, 3 and on as they are first met, so
    // number_of gives 0 for an item not met yet.
    EXPECT_EQ(matcher.number_of(".txt"), 0u);  // not met yet
    const uint32_t readme = matcher.classify("/x/ReadMe");
    const uint32_t txt = matcher.classify("/x/a.txt");
    matcher.classify("/x/b.TXT");
    EXPECT_EQ(matcher.key_number(readme), 2u);
    EXPECT_EQ(matcher.key_number(txt), 3u);
    // number_of ignores case too, so ".TXT" finds the .txt item.
    EXPECT_EQ(matcher.number_of(".TXT"), 3u);
    EXPECT_EQ(matcher.number_of(".c"), 0u);
    EXPECT_EQ(matcher.number_of("[no-ext]"), 1u);
    EXPECT_EQ(matcher.number_of("[other]"), 0u);
    EXPECT_EQ(matcher.key_number(matcher.classify("/x/y.zip")), 0u);
    EXPECT_EQ(matcher.key_number(matcher.classify("/x/y")), 1u);
}

TEST(FileTypeMatcher, RefusesItemsEqualButForCase)
{
    // Refused: two items that differ only in case, and empty items between or after commas.
    for (const char* list : {".txt,.TXT", "readme,README", "a,,b,"}) {
        filetype_matcher_s matcher;
        EXPECT_FALSE(matcher.init(list)) << list;
    }
    filetype_matcher_s matcher;
    EXPECT_TRUE(matcher.init(""));  // one empty name item matches nothing
    EXPECT_EQ(matcher.key_text(matcher.classify("/a/b")), "[no-ext]");
}

}  // namespace
