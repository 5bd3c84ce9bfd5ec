// Windows icons: a directory of pictures, each a PNG or a bitmap with a transparency mask.
#include <cstring>

#include "engine/codecs.hpp"

namespace tw::codec {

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
    if (size == 0 || at > b.size() || size > b.size() - at) continue;
    if (w * h > best_area || (w * h == best_area && bits > best_bits)) {
      best = b.subspan(at, size);
      best_area = w * h, best_bits = bits;
    }
  }
  if (best.empty()) return std::unexpected(std::string("the ico data is damaged"));
  static constexpr std::uint8_t png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (best.size() >= sizeof png && std::memcmp(best.data(), png, sizeof png) == 0) return decode_png(best);
  return decode_dib(best, std::nullopt, true);
}

}  // namespace tw::codec
