// A decoded picture in memory and the conversions between pixel layouts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/system.hpp"

namespace tw {

enum class Layout : std::uint8_t {
  Gray8, GrayAlpha8, Rgb8, Rgba8, Gray16, GrayAlpha16, Rgb16, Rgba16, RgbF32, RgbaF32,
};

constexpr int channels_of(Layout l) {
  switch (l) {
    case Layout::Gray8: case Layout::Gray16: return 1;
    case Layout::GrayAlpha8: case Layout::GrayAlpha16: return 2;
    case Layout::Rgb8: case Layout::Rgb16: case Layout::RgbF32: return 3;
    default: return 4;
  }
}
// Bytes of one sample: 1, 2 or 4.
constexpr int sample_bytes_of(Layout l) {
  return l <= Layout::Rgba8 ? 1 : (l <= Layout::Rgba16 ? 2 : 4);
}
constexpr bool has_alpha(Layout l) {
  return l == Layout::GrayAlpha8 || l == Layout::Rgba8 || l == Layout::GrayAlpha16 || l == Layout::Rgba16 ||
         l == Layout::RgbaF32;
}

// Decoded buffers beyond this many bytes are refused before they are allocated.
inline constexpr std::uint64_t MAX_PICTURE_BYTES = 536870912;
// "the picture is too large ({w} x {h} pixels need more than 512 MiB)", of the kind TooLarge:
// every refusal of a picture over that limit, so that callers can tell it from damage.
Failure too_large_text(std::uint32_t width, std::uint32_t height);
bool is_too_large(const Failure& error);

// Samples row by row from the top, the channels of a pixel together, no padding between rows.
// 16-bit samples are native-endian uint16; float samples are native float, 0..1.
struct Raster {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Layout layout = Layout::Rgba8;
  std::vector<std::uint8_t> samples;

  size_t pixel_bytes() const { return static_cast<size_t>(channels_of(layout)) * sample_bytes_of(layout); }
  size_t row_bytes() const { return pixel_bytes() * width; }

  // A zero-filled raster, or a message when it would pass MAX_PICTURE_BYTES.
  static Result<Raster> make(std::uint32_t width, std::uint32_t height, Layout layout);
};

// The standard layout conversion: gray copied to three channels, deeper samples scaled to 8 bits
// (v * 255 / 65535 rounded; floats clamped to 0..1 and scaled), a missing alpha made opaque,
// an alpha dropped when the target has none.
Raster convert_layout(const Raster& r, Layout to);

// 8-bit RGB laid over white: c' = (c * a + (255 - a) * 255) / 255, truncating.
Raster flatten_rgb(const Raster& r);

}  // namespace tw
