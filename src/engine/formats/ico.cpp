// Windows icons: a directory of pictures, each a PNG or a bitmap with a transparency mask; written
// as one PNG entry.
#include <cstring>

#include "engine/codecs.hpp"
#include "engine/formats/support.hpp"
#include "engine/picture.hpp"

namespace tw::codec {

// Decoding walks the directory, settles on one entry and hands its bytes to decode_png or
// decode_dib, so a single picture comes back however many the icon holds. Encoding goes the other
// way, placing the output of encode_png behind a directory with one entry. The two share no state.
Result<Raster> decode_ico(In b) {
  if (b.size() < 6) return std::unexpected(std::string("the ico data is cut short"));
  const std::uint32_t count = le16(&b[4]);
  if (6 + 16ull * count > b.size()) return std::unexpected(std::string("the ico data is cut short"));
  // The largest picture wins, then the deepest.
  In best;
  std::uint64_t best_area = 0, best_bits = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* e = &b[6 + 16 * i];
    const std::uint64_t w = e[0] ? e[0] : 256, h = e[1] ? e[1] : 256, bits = le16(e + 6);
    const std::uint64_t size = le32(e + 8), at = le32(e + 12);
    // Compares size with what is left after `at`, so no sum of the two is needed; an entry
    // reaching outside the data is passed over and the others still count.
    if (size == 0 || at > b.size() || size > b.size() - at) continue;
    // On a full tie the earlier entry stays.
    if (w * h > best_area || (w * h == best_area && bits > best_bits)) {
      best = b.subspan(at, size);
      best_area = w * h, best_bits = bits;
    }
  }
  // Also reached when the directory lists no entries.
  if (best.empty()) return std::unexpected(std::string("the ico data is damaged"));
  static constexpr std::uint8_t png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (best.size() >= sizeof png && std::memcmp(best.data(), png, sizeof png) == 0) return decode_png(best);
  return decode_dib(best, std::nullopt, true);
}

}  // namespace tw::codec

namespace tw {

Result<Bytes> encode_ico(const Raster& in) {
  if (auto ok = check_sides(in, 256, "an icon"); !ok) return std::unexpected(ok.error());
  // Four 8-bit channels agree with the 32 bits per pixel written below.
  auto png = encode_png(convert_layout(in, Layout::Rgba8), false);
  if (!png) return png;
  Bytes b;
  b.reserve(22 + png->size());
  put16(b, 0), put16(b, 1), put16(b, 1);
  b.push_back(static_cast<std::uint8_t>(in.width & 0xff));  // 256 is written as 0
  b.push_back(static_cast<std::uint8_t>(in.height & 0xff));
  b.push_back(0), b.push_back(0);
  put16(b, 1), put16(b, 32);
  put32(b, static_cast<std::uint32_t>(png->size()));
  // The picture follows the 6-byte header and one 16-byte entry: 6 + 16 = 22.
  put32(b, 22);
  b.insert(b.end(), png->begin(), png->end());
  return b;
}

}  // namespace tw
