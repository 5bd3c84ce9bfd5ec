// Which encoder writes a picture: the one a target names, or the one the engine picks for it.
#include <algorithm>

#include "engine/picture.hpp"
#include "engine/resize.hpp"

namespace tw {

Result<Bytes> encode_picture(const Raster& r, bool keep_transparency, std::uint8_t quality) {
  if (keep_transparency) return encode_png(convert_layout(r, Layout::Rgba8), true);
  return encode_jpeg(flatten_rgb(r), std::clamp<int>(quality, 1, 100));
}

std::optional<Result<Bytes>> encode_target(const Raster& r, std::string_view target) {
  if (target == "jpg") return encode_jpeg(flatten_rgb(r), 92);
  if (target == "png") return encode_png(r, false);
  if (target == "tiff") return encode_tiff(r);
  if (target == "gif") return encode_gif(convert_layout(r, Layout::Rgba8));
  if (target == "bmp") return encode_bmp(convert_layout(r, Layout::Rgba8));
  if (target == "webp") return encode_webp(r);
  if (target == "ico") {
    Raster rgba = convert_layout(r, Layout::Rgba8);
    if (rgba.width > 256 || rgba.height > 256) rgba = fitted(rgba, {256, 256});
    return encode_ico(rgba);
  }
  return std::nullopt;
}

}  // namespace tw
