// --strip: copies of photos without their photo information. The walks copy segments and chunks
// byte for byte; the picture data is never decoded.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/names.hpp"
#include "engine/system.hpp"

namespace tw {

std::vector<Outcome> strip_info(std::span<const std::string> inputs);

// A JPEG without APP1, APP12, APP13 and comments; an orientation from 2 to 8 is kept in a minimal
// EXIF block of its own right after the start marker.
Bytes strip_jpeg(std::span<const std::uint8_t> data, int orientation);
// A PNG without eXIf, iTXt, zTXt, tEXt and tIME chunks; an orientation from 2 to 8 is kept in an
// eXIf chunk of its own right after IHDR.
Bytes strip_png(std::span<const std::uint8_t> data, int orientation);
// A WebP without EXIF and XMP chunks, the VP8X flags and the RIFF size made to match; an
// orientation from 2 to 8 is kept in an EXIF chunk of its own at the end (a VP8X header is made
// for a simple file).
Bytes strip_webp(std::span<const std::uint8_t> data, int orientation);

}  // namespace tw
