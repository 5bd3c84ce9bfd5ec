// Outside bytes into the EXIF walks: a bare EXIF block and the containers that carry one. An
// orientation that comes back is always one of the eight.
#include <cstddef>
#include <cstdint>

#include "engine/codecs.hpp"
#include "engine/picture.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto check = [](const tw::Result<int>& o) {
    if (o && (*o < 1 || *o > 8)) __builtin_trap();
  };
  check(tw::codec::exif_block_orientation(bytes));
  for (auto f : {tw::PictureFormat::Jpeg, tw::PictureFormat::Png, tw::PictureFormat::WebP, tw::PictureFormat::Tiff})
    check(tw::picture_orientation(bytes, f));
  return 0;
}
