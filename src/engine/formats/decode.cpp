// Recognising a picture by its content and handing it to its format's decoder.
#include <cstring>
#include <string_view>

#include "engine/codecs.hpp"
#include "engine/picture.hpp"

namespace tw {

// Recognises a picture by its leading bytes, decodes it and turns it upright. decode_picture calls
// sniff_picture, reads the orientation, runs the matching decoder and passes the raster to orient.
// decode_picture_for adds a shortcut for JPEGs larger than the box they are meant for, decoding at
// a reduced scale while reporting the full upright size; whatever does not take the shortcut goes
// through decode_picture.
PictureFormat sniff_picture(std::span<const std::uint8_t> b) {
  auto is = [&](std::string_view sig, size_t at = 0) {
    return b.size() >= at + sig.size() && std::memcmp(b.data() + at, sig.data(), sig.size()) == 0;
  };
  if (is("\xFF\xD8\xFF")) return PictureFormat::Jpeg;
  if (is("\x89PNG\r\n\x1A\n")) return PictureFormat::Png;
  if (is("GIF87a") || is("GIF89a")) return PictureFormat::Gif;
  if (is("RIFF") && is("WEBP", 8)) return PictureFormat::WebP;
  // The explicit lengths keep the zero bytes in the signatures; a plain literal would end at the
  // first one.
  if (is(std::string_view("II*\0", 4)) || is(std::string_view("MM\0*", 4))) return PictureFormat::Tiff;
  if (is(std::string_view("II+\0", 4)) || is(std::string_view("MM\0+", 4))) return PictureFormat::Tiff;  // BigTIFF
  if (is("BM")) return PictureFormat::Bmp;
  // Four bytes that many files start with: a count of entries and room for the first one too.
  if (is(std::string_view("\0\0\1\0", 4)) && b.size() >= 22 && codec::le16(&b[4]) != 0 && b[9] == 0)
    return PictureFormat::Ico;
  return PictureFormat::Unknown;
}

Result<Raster> decode_picture(std::span<const std::uint8_t> bytes) {
  const PictureFormat format = sniff_picture(bytes);
  if (format == PictureFormat::Unknown)
    return std::unexpected(std::string("the format could not be determined or is not supported"));
  // Read before decoding, so a damaged block is refused without the cost of making the pixels.
  auto orientation = picture_orientation(bytes, format);
  if (!orientation) return std::unexpected(orientation.error());
  Result<Raster> r;
  switch (format) {
    case PictureFormat::Jpeg: r = codec::decode_jpeg(bytes); break;
    case PictureFormat::Png: r = codec::decode_png(bytes); break;
    case PictureFormat::Gif: r = codec::decode_gif(bytes); break;
    case PictureFormat::WebP: r = codec::decode_webp(bytes); break;
    case PictureFormat::Tiff: r = codec::decode_tiff(bytes); break;
    case PictureFormat::Bmp: r = codec::decode_bmp(bytes); break;
    // Only Ico is left here, as Unknown has already returned.
    default: r = codec::decode_ico(bytes); break;
  }
  if (!r) return r;
  return orient(std::move(*r), *orientation);
}

Result<Decoded> decode_picture_for(std::span<const std::uint8_t> bytes, std::uint32_t box_w, std::uint32_t box_h) {
  if (sniff_picture(bytes) == PictureFormat::Jpeg) {
    auto orientation = picture_orientation(bytes, PictureFormat::Jpeg);
    if (!orientation) return std::unexpected(orientation.error());
    // A header that cannot be read is not reported here: the full decode below runs and gives its
    // own error.
    if (auto header = codec::read_jpeg_header(bytes); header && header->width > 0 && header->height > 0) {
      const bool turned = *orientation >= 5;  // the box is for the upright picture
      // The header has the stored sides, so the box is turned to match: a 4000 by 3000 JPEG with
      // orientation 6 and a 300 by 400 box is measured against 400 by 300, and reported as 3000 by
      // 4000.
      const unsigned denom = codec::jpeg_denom(header->width, header->height, turned ? box_h : box_w, turned ? box_w : box_h);
      if (denom > 1) {
        auto r = codec::decode_jpeg(bytes, denom);
        if (!r) return std::unexpected(r.error());
        return Decoded{orient(std::move(*r), *orientation), turned ? header->height : header->width,
                       turned ? header->width : header->height};
      }
    }
  }
  auto r = decode_picture(bytes);
  if (!r) return std::unexpected(r.error());
  // Taken before the raster is moved from; without a reduced scale its own sides are the full
  // size.
  const std::uint32_t w = r->width, h = r->height;
  return Decoded{std::move(*r), w, h};
}

}  // namespace tw
