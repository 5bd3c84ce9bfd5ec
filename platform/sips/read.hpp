// What sips reads beyond the engine's formats and HEIF.
#pragma once

#include <string>

#include "engine/raster.hpp"
#include "engine/system.hpp"

namespace tw::sips {

// Camera raw files (LibRaw), then whatever libvips and its loaders read: 8-bit RGB, or RGBA when
// the picture has alpha and `opaque` is clear (with `opaque` set the alpha is laid over white as
// the picture streams in). Upright, and refused before decoding when its buffers would pass the
// engine's limit. The error is the library's text.
Result<Raster> read_with_libraries(const std::string& path, const Bytes& bytes, bool opaque);

}  // namespace tw::sips
