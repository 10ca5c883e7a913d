// Read-only file functions over a byte array, for minizip's unzOpen2.
#pragma once

#include <minizip/ioapi.h>

#include <cstddef>
#include <span>

// File functions reading *image; the span and its bytes must outlive every
// archive opened through them.  Writing always fails.
zlib_filefunc_def image_file_functions(const std::span<const unsigned char>* image);
