// What the picture decoders share among themselves (and the PDF builder, which embeds JPEGs);
// not for use outside the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "engine/raster.hpp"
#include "engine/system.hpp"

namespace tw::codec {

using In = std::span<const std::uint8_t>;

inline std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
inline std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline std::uint32_t be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

// Each format's decoder, as decode_picture picks one; the orientation is not applied.
Result<Raster> decode_jpeg(In bytes, unsigned denom = 1);  // at 1/denom of the size: 1, 2, 4 or 8
Result<Raster> decode_png(In bytes);
Result<Raster> decode_gif(In bytes);  // the first frame
Result<Raster> decode_webp(In bytes);  // an animation's first frame
Result<Raster> decode_tiff(In bytes);
Result<Raster> decode_bmp(In bytes);
Result<Raster> decode_ico(In bytes);

// A device-independent bitmap from its info header on. `pixels_at` is where the pixel rows start,
// counted from the header; none means right after the colour table. An icon's DIB has a doubled
// height with a 1-bit transparency mask after the colours, and always gives 8-bit RGBA.
Result<Raster> decode_dib(In dib, std::optional<std::uint64_t> pixels_at, bool icon);

// What a JPEG's headers say, read without decoding; the error is the library's text.
struct JpegHeader {
  std::uint32_t width = 0, height = 0;
  bool gray = false;  // 8-bit, one gray component
  bool rgb = false;   // 8-bit, three components stored as YCbCr or RGB
};
// With `check_whole` it also decodes the whole picture at an eighth of its size and drops the
// pixels, so it fails where decoding it for real would (damaged data, an early end).
Result<JpegHeader> read_jpeg_header(In bytes, bool check_whole = false);
// The 1/denom a w x h JPEG is decoded at for a fit into box_w x box_h (1 for the full size).
unsigned jpeg_denom(std::uint32_t w, std::uint32_t h, std::uint32_t box_w, std::uint32_t box_h);

// A picture's rows handed over in order, a strip at a time, by a decoder that never holds them
// all. `read` writes the next `rows` rows, unpadded; 16-bit samples in the byte order of the
// encoder's format (big-endian for PNG, native for TIFF).
struct RowFeed {
  std::uint32_t width = 0, height = 0;
  Layout layout = Layout::Rgb8;
  std::function<Result<void>(std::uint32_t rows, std::uint8_t* to)> read;
  // The rows themselves, one after another, when they are all in memory already: an encoder that
  // only reads them may take them from here instead of through `read`.
  const std::uint8_t* in_memory = nullptr;
};

// A JPEG's rows as they are decoded (gray or RGB, CMYK turned to RGB), without its orientation.
Result<RowFeed> jpeg_feed(In bytes);
// A PNG's rows in the layout decode_png gives (16-bit native); an error for an interlaced one too.
Result<RowFeed> png_feed(In bytes);

// PNG and TIFF as encode_png and encode_tiff write them, from rows that arrive in order.
Result<Bytes> encode_png_rows(RowFeed& rows);
Result<Bytes> encode_tiff_rows(RowFeed& rows);
// Baseline JPEG as encode_jpeg writes it, from 8-bit RGB or gray rows.
Result<Bytes> encode_jpeg_rows(RowFeed& rows, int quality);

// The limit on decoded buffers, for a codec that keeps buffers of its own beside the raster.
Result<void> within_budget(std::uint32_t w, std::uint32_t h, std::uint64_t bytes);

// Drops channels of an 8-bit RGBA raster in place: to Rgb8, GrayAlpha8 or Gray8 (gray takes red).
void shrink_rgba(Raster& r, Layout to);

// The Orientation tag of an EXIF block (a TIFF header and its first IFD); 1 when absent.
Result<int> exif_block_orientation(In tiff);
// The same for a BigTIFF file.
Result<int> bigtiff_orientation(In tiff);

}  // namespace tw::codec
