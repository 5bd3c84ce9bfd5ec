// Which format a picture is written in where the engine chooses.
#include <algorithm>

#include "engine/picture.hpp"

namespace tw {

Result<Bytes> encode_picture(const Raster& r, bool keep_transparency, std::uint8_t quality) {
  if (keep_transparency) return encode_png(convert_layout(r, Layout::Rgba8), true);
  return encode_jpeg(flatten_rgb(r), std::clamp<int>(quality, 1, 100));
}

}  // namespace tw
