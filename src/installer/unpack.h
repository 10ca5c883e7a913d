// Unpacking the embedded archive into the current directory.
#pragma once

#include <span>

// Creates one file per member in the current directory, each new (an existing
// name is an error) with mode 0600.  Member names must be plain file names:
// an empty name, ".", ".." or one holding "/" or a NUL refuses the whole
// archive before any file is created.  A member whose data fails its CRC
// check fails the unpack.  Messages go to standard error; false on failure.
bool unpack_image(std::span<const unsigned char> image);
