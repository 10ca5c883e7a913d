// The zip archive embedded in the installer image at build time (see
// tvx_add_installer in cmake/TvxPackaging.cmake): one constant byte array
// in a read-only section, and its size.
#pragma once

#include <cstddef>

extern "C" {
extern const unsigned char tvx_installer_image[];
extern const std::size_t tvx_installer_image_size;
}
