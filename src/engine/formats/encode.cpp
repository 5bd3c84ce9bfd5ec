// Which encoder writes a picture: the one a target names, or the one the engine picks for it.
#include <algorithm>
#include <cstring>

#include "engine/codecs.hpp"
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

Result<Bytes> encode_rgb8_rows(const std::uint8_t* rows, std::uint32_t width, std::uint32_t height, bool png,
                               int quality) {
  codec::RowFeed feed{width, height, Layout::Rgb8,
                      [from = rows, row = size_t(width) * 3](std::uint32_t n, std::uint8_t* to) mutable -> Result<void> {
                        std::memcpy(to, from, row * n);
                        from += row * n;
                        return {};
                      },
                      rows};
  return png ? codec::encode_png_rows(feed) : codec::encode_jpeg_rows(feed, quality);
}

}  // namespace tw
