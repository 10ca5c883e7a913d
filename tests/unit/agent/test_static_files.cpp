/*
 * Checks the built-in static files. For each request path, static_file_find must return a record
 * whose MIME type matches, whose bytes equal the file in the source tree, and whose first four
 * bytes match the format's signature. Unknown paths and a path with a trailing slash find nothing.
 */
#include "static_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support.h"

TEST(StaticFiles, EveryPathWithItsTypeAndTheRepositoryBytes)
{
    // The source tree comes from the environment, falling back to the current directory.
    const std::string source = std::string(std::getenv("TVX_TEST_SOURCE_DIR") ? std::getenv(
                                   "TVX_TEST_SOURCE_DIR") : ".") + "/src/qapid/static/";
    const struct {
        const char* path;
        const char* type;
        const char* file;
        const char* magic;
    } files[] = {
        {"/tarvex.css", "text/css", "tarvex.css", "BODY {"},
        {"/tarvex_agent.dtd", "text/plain", "tarvex_agent.dtd", "<!--"},
        {"/media/vendor.gif", "image/gif", "media/vendor.gif", "GIF89a"},
        {"/media/vendor_bg.gif", "image/gif", "media/vendor_bg.gif", "GIF89a"},
        {"/favicon.ico", "image/x-icon", "media/favicon.ico", "\0\0\1\0"},
        {"/media/info.png", "image/png", "media/info.png", "\x89PNG"},
        {"/media/spacer.png", "image/png", "media/spacer.png", "\x89PNG"},
        {"/media/error.png", "image/png", "media/error.png", "\x89PNG"},
        {"/media/warning.png", "image/png", "media/warning.png", "\x89PNG"},
        {"/media/lock.png", "image/png", "media/lock.png", "\x89PNG"},
    };
    for (const auto& f : files) {
        const static_file_t* file = static_file_find(f.path);
        ASSERT_NE(file, nullptr) << f.path;
        EXPECT_STREQ(file->sf_type, f.type);
        const std::string bytes(reinterpret_cast<const char*>(file->sf_data), file->sf_size);
        EXPECT_EQ(bytes, tvx_test::read_file(source + f.file)) << f.path;
        // /favicon.ico maps to media/favicon.ico. The signature check compares exactly four bytes.
        EXPECT_EQ(bytes.compare(0, 4, f.magic, 4), 0) << f.path;
    }
    EXPECT_EQ(static_file_find("/media/missing.png"), nullptr);
    // Paths match exactly: a trailing slash finds nothing.
    EXPECT_EQ(static_file_find("/tarvex.css/"), nullptr);
}
