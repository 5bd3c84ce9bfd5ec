// Reading pictures of any format the engine knows, and encoding them again.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/raster.hpp"
#include "engine/system.hpp"

namespace tw {

enum class PictureFormat : std::uint8_t { Unknown, Jpeg, Png, Gif, WebP, Tiff, Bmp, Ico };

// The format by its signature in the first bytes; never by a name.
PictureFormat sniff_picture(std::span<const std::uint8_t> bytes);

// The EXIF orientation the picture records (1 when none); an error when its metadata is damaged.
Result<int> picture_orientation(std::span<const std::uint8_t> bytes, PictureFormat format);
// Applies an EXIF orientation 1..8 (5 to 8 swap width and height).
Raster orient(Raster r, int orientation);

// Decodes the whole picture (an animation's first frame) in the file's own layout, orientation
// applied, under MAX_PICTURE_BYTES. The error is the codec's own text.
Result<Raster> decode_picture(std::span<const std::uint8_t> bytes);

// The message for a picture that neither the engine nor sips could read: "{name}: too large to
// open (...)" when the engine's refusal was the memory limit, else "{name}: not a picture, or it
// is damaged".
std::string unreadable_text(std::string_view name, const Failure& decode_error);

// A picture decoded for a fit into a box, and its upright size in the file.
struct Decoded {
  Raster picture;
  std::uint32_t width = 0, height = 0;
};

// As decode_picture, but a JPEG is decoded at 1/2, 1/4 or 1/8 of its size when the fit of the
// upright picture into box_w x box_h is at most half as large: the block averages at that size,
// resampled to the fit, match a resampling from the full size within rounding.
Result<Decoded> decode_picture_for(std::span<const std::uint8_t> bytes, std::uint32_t box_w, std::uint32_t box_h);

// The JPEG that sips makes of `path`, or nothing when it makes none; the sips temp is gone
// afterwards, whatever happened.
std::optional<Bytes> sips_jpeg(const std::string& path);

// Reads and decodes a file, giving sips one chance when the engine cannot; the message begins
// with the file's name.
Result<Raster> open_picture(const std::string& path);
// open_picture for a fit into a box, decoding no larger than decode_picture_for needs.
Result<Decoded> open_picture_for(const std::string& path, std::uint32_t box_w, std::uint32_t box_h);

// The picture road of a JPEG to "png" or "tiff", or of a PNG to "jpg" (quality 92, laid over
// white), with the rows handed from the decoder to the encoder a strip at a time. None when the
// file is no upright picture of those that decodes, or the target another: the usual road is then
// to read it whole.
std::optional<Result<Bytes>> streamed_picture(const std::string& path, std::string_view target);

// A picture in the format of a target written in memory ("jpg" at quality 92 over white, "png",
// "tiff", "gif", "bmp", "webp", "ico" fitted into 256 x 256); none for any other target.
std::optional<Result<Bytes>> encode_target(const Raster& r, std::string_view target);

// K set: PNG, 8-bit RGBA. K clear: baseline JPEG of quality q (0 counts as 1, above 100 as 100).
Result<Bytes> encode_picture(const Raster& r, bool keep_transparency, std::uint8_t quality);

// The encoders behind the picture targets. Each works in memory; the error is a text for the user.
Result<Bytes> encode_jpeg(const Raster& rgb8, int quality);       // 8-bit RGB or gray, 4:4:4
// The same, given up as soon as the file passes `give_up_above` bytes: then only its first bytes,
// more than that, come back.
Result<Bytes> encode_jpeg(const Raster& rgb8, int quality, size_t give_up_above);
Result<Bytes> encode_png(const Raster& r, bool fast);             // in r's own layout; fast: level 1
// 8-bit RGB rows lying one right after another in memory, read where they lie: PNG as encode_png
// writes it when `png`, else JPEG as encode_jpeg writes it at `quality`.
Result<Bytes> encode_rgb8_rows(const std::uint8_t* rows, std::uint32_t width, std::uint32_t height, bool png,
                               int quality);
Result<Bytes> encode_tiff(const Raster& r);                       // in r's own layout
Result<Bytes> encode_gif(const Raster& rgba8);                    // one frame, at most 256 colours
Result<Bytes> encode_bmp(const Raster& rgba8);                    // 32-bit BGRA
Result<Bytes> encode_ico(const Raster& rgba8);                    // one entry, sides up to 256
Result<Bytes> encode_webp(const Raster& r);   // lossy, quality 80, alpha lossless; 8-bit RGB as it is, else as RGBA

}  // namespace tw
