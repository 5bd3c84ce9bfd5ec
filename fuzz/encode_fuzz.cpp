// Pictures of every layout and any samples through every encoder; each result must decode again
// at its size, and PNG and TIFF must give back the very samples of the integer layouts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "engine/picture.hpp"

namespace {

[[noreturn]] void found(const char* what) {
  std::fprintf(stderr, "encode-fuzz: %s does not come back\n", what);
  __builtin_trap();
}

void decodes_at(const tw::Result<tw::Bytes>& encoded, std::uint32_t w, std::uint32_t h, const char* what,
                const tw::Raster* exact = nullptr) {
  if (!encoded) {
    std::fprintf(stderr, "encode-fuzz: %s\n", encoded.error().c_str());
    found(what);
  }
  auto back = tw::decode_picture(*encoded);
  if (!back) std::fprintf(stderr, "encode-fuzz: %s\n", back.error().c_str());
  if (!back || back->width != w || back->height != h) found(what);
  if (exact && (back->layout != exact->layout || back->samples != exact->samples)) found(what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint32_t w = 1 + data[0] % 48, h = 1 + data[1] % 48;
  const auto layout = static_cast<tw::Layout>(data[2] % 10);
  const std::uint8_t quality = data[3];
  auto made = tw::Raster::make(w, h, layout);
  if (!made) found("make");
  tw::Raster r = std::move(*made);
  // The rest of the input, repeated, is the samples; float layouts get whatever floats it spells,
  // NaN and infinities included, as a damaged TIFF could hand over.
  const std::uint8_t* rest = data + 4;
  const std::size_t n = size - 4;
  if (n > 0)
    for (std::size_t i = 0; i < r.samples.size(); ++i) r.samples[i] = rest[i % n];

  const bool integer = tw::sample_bytes_of(layout) < 4;
  decodes_at(tw::encode_png(r, quality & 1), w, h, "png", integer ? &r : nullptr);
  // No decoder here makes float pictures, and the TIFF reader takes integer samples only.
  if (integer) decodes_at(tw::encode_tiff(r), w, h, "tiff", &r);
  else if (!tw::encode_tiff(r)) found("tiff");
  const tw::Raster rgba = tw::convert_layout(r, tw::Layout::Rgba8);
  decodes_at(tw::encode_gif(rgba), w, h, "gif");
  decodes_at(tw::encode_bmp(rgba), w, h, "bmp");
  decodes_at(tw::encode_ico(rgba), w, h, "ico");
  decodes_at(tw::encode_webp(rgba), w, h, "webp");
  decodes_at(tw::encode_jpeg(tw::flatten_rgb(r), quality), w, h, "jpeg");
  decodes_at(tw::encode_picture(r, quality & 2, quality), w, h, "encode_picture");
  return 0;
}
