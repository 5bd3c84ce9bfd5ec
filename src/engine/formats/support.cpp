// The helpers several picture formats share: the decoders' budget and messages, the encoders'
// checks and their rows.
#include "engine/formats/support.hpp"

#include <bit>
#include <cstring>
#include <fmt/format.h>

namespace tw {

std::string lower_first(std::string_view s) {
  std::string t(s);
  // "Bad strip" becomes "bad strip", while "LZW error" stays because its second letter is also a
  // capital. A text of one character is left alone.
  if (t.size() > 1 && t[0] >= 'A' && t[0] <= 'Z' && !(t[1] >= 'A' && t[1] <= 'Z')) t[0] = static_cast<char>(t[0] - 'A' + 'a');
  return t;
}

namespace codec {

// The caller works out `bytes`, scratch buffers included; `w` and `h` serve only the message. A
// total equal to the limit passes.
Result<void> within_budget(std::uint32_t w, std::uint32_t h, std::uint64_t bytes) {
  if (bytes > MAX_PICTURE_BYTES)
    return std::unexpected(too_large_text(w, h));
  return {};
}

// Needs four bytes a pixel on entry. Packing in place, front to back, works because a pixel's
// target never lies beyond its source: as RGB, pixel 2 is read from byte 8 and written at byte 6.
// Gray is taken from red alone.
void shrink_rgba(Raster& r, Layout to) {
  const size_t n = static_cast<size_t>(r.width) * r.height;
  std::uint8_t* p = r.samples.data();
  for (size_t i = 0; i < n; ++i) {
    const std::uint8_t* s = p + i * 4;
    switch (to) {
      case Layout::Gray8: p[i] = s[0]; break;
      case Layout::GrayAlpha8: p[i * 2] = s[0], p[i * 2 + 1] = s[3]; break;
      default: p[i * 3] = s[0], p[i * 3 + 1] = s[1], p[i * 3 + 2] = s[2];
    }
  }
  r.layout = to;
  // Cut only after the loop, which reads up to the old end.
  r.samples.resize(n * channels_of(to));
}

}  // namespace codec

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

Result<void> check_size(std::uint32_t width, std::uint32_t height, std::uint64_t max_side, const char* format) {
  if (width == 0 || height == 0) return fail(fmt::format("can't write an empty picture as {}", format));
  if (width > max_side || height > max_side)
    return fail(fmt::format("{} x {} pixels is too large for {} (at most {} pixels a side)", width, height,
                            format, max_side));
  return {};
}

Result<void> check_sides(const Raster& r, std::uint64_t max_side, const char* format) {
  if (auto ok = check_size(r.width, r.height, max_side, format); !ok) return ok;
  // Only a shortage is refused; surplus bytes pass and are never read by raster_rows.
  if (r.samples.size() < r.row_bytes() * r.height) return fail("the picture's samples are incomplete");
  return {};
}

// The feed refers to `r`, which must outlive it, and runs once from top to bottom: `next` only
// moves forward.
codec::RowFeed raster_rows(const Raster& r, bool big_endian) {
  const bool swap = big_endian && sample_bytes_of(r.layout) == 2 && std::endian::native == std::endian::little;
  // The closing pointer offers the samples for direct reading, so it is null when they need
  // swapping.
  return {r.width, r.height, r.layout,
          [&r, swap, next = size_t(0)](std::uint32_t rows, std::uint8_t* to) mutable -> Result<void> {
            const size_t n = r.row_bytes() * rows;
            const std::uint8_t* from = r.samples.data() + next;
            next += n;
            if (!swap) return std::memcpy(to, from, n), Result<void>();
            // 0x1234 lies in memory as 34 12 and leaves as 12 34.
            for (size_t i = 0; i + 1 < n; i += 2) to[i] = from[i + 1], to[i + 1] = from[i];
            return {};
          },
          swap ? nullptr : r.samples.data()};
}

void put16(Bytes& b, unsigned v) { b.push_back(v & 0xff), b.push_back((v >> 8) & 0xff); }
// Low half first: 0x12345678 is appended as 78 56 34 12.
void put32(Bytes& b, std::uint32_t v) { put16(b, v & 0xffff), put16(b, v >> 16); }

}  // namespace tw
