/*
 * Pixel conversions pass through one 8-bit RGBA value per pixel: each source pixel is read into
 * that form, then written out in the target's channel count and sample width. Two common 8-bit
 * pairs skip this step, and an unchanged layout is returned as a plain copy. Flattening onto white
 * builds on the same conversion. Allocation with a size limit is separate, and its refusal carries
 * a kind that callers test instead of the message text.
 */
#include "engine/raster.hpp"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

namespace tw {
namespace {

// One pixel as 8-bit RGBA, whatever the source layout.
struct Rgba {
  std::uint8_t r, g, b, a;
};

// Adding 32767, half the divisor, rounds to nearest: 128 gives 0 and 129 gives 1.
std::uint8_t from16(std::uint16_t v) { return static_cast<std::uint8_t>((v * 255u + 32767u) / 65535u); }
std::uint8_t fromf(float v) {
  // Written as a negated test so that NaN, which fails every comparison, also becomes 0 and never
  // reaches the cast.
  if (!(v > 0.0f)) return 0;
  if (v >= 1.0f) return 255;
  return static_cast<std::uint8_t>(v * 255.0f + 0.5f);
}

Rgba read_pixel(const std::uint8_t* p, Layout l) {
  const int ch = channels_of(l);
  std::uint8_t v[4] = {0, 0, 0, 255};
  for (int c = 0; c < ch; ++c) {
    switch (sample_bytes_of(l)) {
      case 1: v[c] = p[c]; break;
      case 2: {
        std::uint16_t s;
        // Samples sit in a byte buffer, so memcpy reads them without alignment or aliasing
        // trouble.
        std::memcpy(&s, p + 2 * c, 2);
        v[c] = from16(s);
        break;
      }
      default: {
        float f;
        std::memcpy(&f, p + 4 * c, 4);
        v[c] = fromf(f);
      }
    }
  }
  // With one or two channels, v[1] is alpha, not green.
  if (ch <= 2) return {v[0], v[0], v[0], ch == 2 ? v[1] : std::uint8_t(255)};
  return {v[0], v[1], v[2], ch == 4 ? v[3] : std::uint8_t(255)};
}

}  // namespace

namespace {
constexpr std::string_view TOO_LARGE = "the picture is too large (";
}

Failure too_large_text(std::uint32_t width, std::uint32_t height) {
  return {fmt::format("{}{} x {} pixels need more than 512 MiB)", TOO_LARGE, width, height), Failure::Kind::TooLarge};
}

bool is_too_large(const Failure& error) { return error.kind == Failure::Kind::TooLarge; }

Result<Raster> Raster::make(std::uint32_t width, std::uint32_t height, Layout layout) {
  Raster r;
  r.width = width;
  r.height = height;
  r.layout = layout;
  // Widened before multiplying, since width times height can pass 32 bits.
  std::uint64_t bytes = static_cast<std::uint64_t>(width) * height * r.pixel_bytes();
  if (bytes > MAX_PICTURE_BYTES)
    return std::unexpected(too_large_text(width, height));
  r.samples.assign(static_cast<size_t>(bytes), 0);
  return r;
}

Raster convert_layout(const Raster& r, Layout to) {
  if (r.layout == to) return r;
  Raster out;
  out.width = r.width;
  out.height = r.height;
  out.layout = to;
  // The loops trust the dimensions: samples must hold width * height whole pixels, as nothing here
  // checks its size.
  const size_t n = static_cast<size_t>(r.width) * r.height;
  out.samples.resize(n * out.pixel_bytes());
  const size_t in_px = r.pixel_bytes();
  const std::uint8_t* src = r.samples.data();
  std::uint8_t* dst = out.samples.data();

  // The common 8-bit cases run without the per-sample switch.
  if (to == Layout::Rgba8 && r.layout == Layout::Rgb8) {
    for (size_t i = 0; i < n; ++i, src += 3, dst += 4) dst[0] = src[0], dst[1] = src[1], dst[2] = src[2], dst[3] = 255;
    return out;
  }
  if (to == Layout::Rgb8 && r.layout == Layout::Rgba8) {
    for (size_t i = 0; i < n; ++i, src += 4, dst += 3) dst[0] = src[0], dst[1] = src[1], dst[2] = src[2];
    return out;
  }

  const int ch = channels_of(to);
  const int sb = sample_bytes_of(to);
  for (size_t i = 0; i < n; ++i, src += in_px) {
    // Even a 16-bit to float conversion goes through 8 bits here, so finer detail is lost.
    Rgba px = read_pixel(src, r.layout);
    // Gray targets keep the first channel of a gray source; colour sources give luma.
    std::uint8_t gray = channels_of(r.layout) <= 2
                            ? px.r
                            : static_cast<std::uint8_t>((px.r * 299u + px.g * 587u + px.b * 114u + 500u) / 1000u);
    std::uint8_t v[4];
    if (ch <= 2) v[0] = gray, v[1] = px.a;
    else v[0] = px.r, v[1] = px.g, v[2] = px.b, v[3] = px.a;
    for (int c = 0; c < ch; ++c, dst += sb) {
      if (sb == 1) {
        *dst = v[c];
      } else if (sb == 2) {
        // 257 maps 255 to exactly 65535, and from16 turns the result back into the same 8-bit
        // value.
        std::uint16_t s = static_cast<std::uint16_t>(v[c] * 257u);
        std::memcpy(dst, &s, 2);
      } else {
        float f = v[c] / 255.0f;
        std::memcpy(dst, &f, 4);
      }
    }
  }
  return out;
}

Raster flatten_rgb(const Raster& r) {
  if (!has_alpha(r.layout)) return convert_layout(r, Layout::Rgb8);
  Raster rgba = convert_layout(r, Layout::Rgba8);
  Raster out;
  out.width = r.width;
  out.height = r.height;
  out.layout = Layout::Rgb8;
  const size_t n = static_cast<size_t>(r.width) * r.height;
  out.samples.resize(n * 3);
  const std::uint8_t* s = rgba.samples.data();
  std::uint8_t* d = out.samples.data();
  for (size_t i = 0; i < n; ++i, s += 4, d += 3) {
    // The weights a and 255 - a sum to 255, so no result passes 255. Black at alpha 128 gives
    // 32385 / 255 = 127.
    const unsigned a = s[3], w = (255u - a) * 255u;
    d[0] = static_cast<std::uint8_t>((s[0] * a + w) / 255u);
    d[1] = static_cast<std::uint8_t>((s[1] * a + w) / 255u);
    d[2] = static_cast<std::uint8_t>((s[2] * a + w) / 255u);
  }
  return out;
}

}  // namespace tw
