// PNG and JPEG bytes of 8-bit gray or RGB samples, for the stand-ins' own pictures.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/system.hpp"

namespace twp {

// Rows lie `stride` bytes apart (0: width x channels).
tw::Result<tw::Bytes> encode_jpeg(const unsigned char* px, int width, int height, int channels, int quality,
                                  size_t stride = 0);
tw::Result<tw::Bytes> encode_png(const unsigned char* px, int width, int height, int channels, size_t stride = 0);

}  // namespace twp
