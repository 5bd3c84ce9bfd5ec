// Pictures encoded from rows that another library drew, read where they lie. A file of its own, so
// that a program that needs only these encoders links no other.
#include <cstring>

#include "engine/codecs.hpp"
#include "engine/picture.hpp"

namespace tw {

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
