// The installer's in-memory file functions that minizip reads the embedded
// archive through.
#include "image_file.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace {

constexpr uLong kFailed = static_cast<uLong>(-1);

class ImageFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i);
        functions = image_file_functions(&image);
        stream = functions.zopen_file(functions.opaque, "", 0);
        ASSERT_NE(nullptr, stream);
    }
    void TearDown() override { EXPECT_EQ(0, functions.zclose_file(functions.opaque, stream)); }

    uLong read(void* buffer, uLong length)
    {
        return functions.zread_file(functions.opaque, stream, buffer, length);
    }
    long seek(long offset, int origin)
    {
        return functions.zseek_file(functions.opaque, stream, static_cast<uLong>(offset), origin);
    }
    long tell() { return functions.ztell_file(functions.opaque, stream); }

    std::array<unsigned char, 10> bytes{};
    std::span<const unsigned char> image{bytes};
    zlib_filefunc_def functions{};
    voidpf stream = nullptr;
};

TEST_F(ImageFile, ReadsClipToTheEndAndFailPastIt)
{
    unsigned char buffer[16] = {};
    EXPECT_EQ(4u, read(buffer, 4));
    EXPECT_EQ(4, tell());
    EXPECT_EQ(6u, read(buffer, sizeof buffer));
    EXPECT_EQ(0, std::memcmp(buffer, bytes.data() + 4, 6));
    EXPECT_EQ(kFailed, read(buffer, 1));
    EXPECT_EQ(10, tell());
    EXPECT_EQ(kFailed, functions.zwrite_file(functions.opaque, stream, buffer, 1));
    EXPECT_EQ(0, functions.zerror_file(functions.opaque, stream));
}

TEST_F(ImageFile, SeeksStayInsideTheImage)
{
    struct Case {
        long offset;
        int origin;
        long result;
        long position;
    };
    const Case cases[] = {
        {3, ZLIB_FILEFUNC_SEEK_SET, 0, 3},   {2, ZLIB_FILEFUNC_SEEK_CUR, 0, 5},
        {-5, ZLIB_FILEFUNC_SEEK_CUR, 0, 0},  {-1, ZLIB_FILEFUNC_SEEK_CUR, -1, 0},
        {0, ZLIB_FILEFUNC_SEEK_END, 0, 10},  {1, ZLIB_FILEFUNC_SEEK_END, -1, 10},
        {11, ZLIB_FILEFUNC_SEEK_SET, -1, 10}, {-1, ZLIB_FILEFUNC_SEEK_SET, -1, 10},
        {0, 7, -1, 10},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, seek(c.offset, c.origin)) << c.offset << " " << c.origin;
        EXPECT_EQ(c.position, tell()) << c.offset << " " << c.origin;
    }
    unsigned char byte = 0;
    ASSERT_EQ(0, seek(9, ZLIB_FILEFUNC_SEEK_SET));
    EXPECT_EQ(1u, read(&byte, 1));
    EXPECT_EQ(9, byte);
}

}  // namespace
