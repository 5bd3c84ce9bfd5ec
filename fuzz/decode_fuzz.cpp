// Outside bytes into every picture decoder, the EXIF walks and the transforms behind them, and
// into the PDF builder's picture step: a JPEG it embeds unchanged must be one that decodes.
#include <cstddef>
#include <cstdint>

#include "engine/pdf.hpp"
#include "engine/picture.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  for (auto f : {tw::PictureFormat::Jpeg, tw::PictureFormat::Png, tw::PictureFormat::WebP, tw::PictureFormat::Tiff})
    (void)tw::picture_orientation(bytes, f);
  auto r = tw::decode_picture(bytes);
  if (r && r->samples.size() != static_cast<std::size_t>(r->width) * r->height * r->pixel_bytes()) __builtin_trap();
  auto image = tw::pdf_image(bytes);
  if (image && image->filter == tw::PdfFilter::DCTDecode && !r && !tw::is_too_large(r.error())) __builtin_trap();
  return 0;
}
