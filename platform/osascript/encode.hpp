// PNG and JPEG bytes of 8-bit gray or RGB samples, for the stand-ins' own pictures.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/system.hpp"

namespace twp {

tw::Result<tw::Bytes> encode_jpeg(const unsigned char* px, int width, int height, int channels, int quality);
tw::Result<tw::Bytes> encode_png(const unsigned char* px, int width, int height, int channels);

}  // namespace twp
