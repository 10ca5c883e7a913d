/*
 * Gives minizip a read-only view of an archive held in memory. image_file_functions fills a
 * zlib_filefunc_def whose opaque points at the caller's span, and each open allocates a Cursor
 * holding that span with position 0. Reads copy forward from the position and advance it, seeks
 * move it within 0 to the image size, and tell reports it. Close frees the cursor, write always
 * fails, and the error query always reports 0.
 */
#include "image_file.h"

#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <new>

namespace {

// The cursor behind one opened archive.
struct Cursor {
    std::span<const unsigned char> image;
    int64_t position = 0;
};

constexpr uLong kFailed = static_cast<uLong>(-1);

voidpf image_open(voidpf opaque, const char*, int)
{
    auto* image = static_cast<const std::span<const unsigned char>*>(opaque);
    // The cursor is placed into malloc'ed memory, which image_close releases with std::free.
    void* memory = std::malloc(sizeof(Cursor));
    return memory ? new (memory) Cursor{*image, 0} : nullptr;
}

uLong image_read(voidpf, voidpf stream, void* buffer, uLong length)
{
    auto* cursor = static_cast<Cursor*>(stream);
    const auto size = static_cast<int64_t>(cursor->image.size());
    // A read at or past the end returns kFailed rather than 0.
    if (cursor->position < 0 || cursor->position >= size) return kFailed;
    const auto left = static_cast<uLong>(size - cursor->position);
    // Reads are clamped to what remains. For example, with a 100-byte image at position 90, a
    // request for 20 copies 10 bytes, returns 10 and leaves the position at 100.
    if (length > left) length = left;
    std::memcpy(buffer, cursor->image.data() + cursor->position, length);
    cursor->position += static_cast<int64_t>(length);
    return length;
}

uLong image_write(voidpf, voidpf, const void*, uLong)
{
    return kFailed;
}

long image_tell(voidpf, voidpf stream)
{
    return static_cast<long>(static_cast<Cursor*>(stream)->position);
}

long image_seek(voidpf, voidpf stream, uLong offset, int origin)
{
    auto* cursor = static_cast<Cursor*>(stream);
    const auto size = static_cast<int64_t>(cursor->image.size());
    int64_t target = 0;
    switch (origin) {
        case ZLIB_FILEFUNC_SEEK_SET:
            target = static_cast<int64_t>(offset);
            break;
        case ZLIB_FILEFUNC_SEEK_CUR:
            target = cursor->position + static_cast<long>(offset);
            break;
        case ZLIB_FILEFUNC_SEEK_END:
            // From the end, only offset 0 is accepted, which puts the position exactly at the
            // image size.
            if (offset != 0) return -1;
            target = size;
            break;
        default:
            return -1;
    }
    // A position outside the image is refused rather than left for a later
    // read to trip over.
    if (target < 0 || target > size) return -1;
    cursor->position = target;
    return 0;
}

int image_close(voidpf, voidpf stream)
{
    std::free(stream);
    return 0;
}

int image_error(voidpf, voidpf)
{
    return 0;
}

}  // namespace

zlib_filefunc_def image_file_functions(const std::span<const unsigned char>* image)
{
    zlib_filefunc_def functions{};
    functions.zopen_file = image_open;
    functions.zread_file = image_read;
    functions.zwrite_file = image_write;
    functions.ztell_file = image_tell;
    functions.zseek_file = image_seek;
    functions.zclose_file = image_close;
    functions.zerror_file = image_error;
    // opaque is a non-const pointer, so the const is cast away. image_open only reads through it,
    // copying the span into each cursor.
    functions.opaque = const_cast<std::span<const unsigned char>*>(image);
    return functions;
}
