// WebP through libwebp: a still picture or an animation's first frame read; a lossy picture written.
#include <cstring>
#include <fmt/format.h>
#include <string>

#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>

#include "engine/codecs.hpp"
#include "engine/formats/support.hpp"
#include "engine/picture.hpp"

namespace tw {
namespace codec {
namespace {

// Covers the header check and the full decode in decode_webp. Statuses without a case of their
// own, a bitstream error among them, are told as damage.
std::string webp_error(VP8StatusCode s) {
  switch (s) {
    case VP8_STATUS_NOT_ENOUGH_DATA: return "the webp data is cut short";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "this kind of webp is not supported";
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    default: return "the webp data is damaged";
  }
}

// Taken when the header says the file is animated. The demuxer gives the canvas size and the alpha
// flag, then the animation decoder draws the first frame onto a full canvas, so the result has the
// canvas size even when that frame covers only part of it. `data` merely points into `b`, which
// must stay alive until the decoder is deleted.
Result<Raster> decode_webp_animation(In b) {
  WebPData data{b.data(), b.size()};
  WebPDemuxer* demux = WebPDemux(&data);
  if (!demux) return std::unexpected(std::string("the webp data is damaged"));
  const std::uint32_t w = WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH), h = WebPDemuxGetI(demux, WEBP_FF_CANVAS_HEIGHT);
  const bool alpha = WebPDemuxGetI(demux, WEBP_FF_FORMAT_FLAGS) & ALPHA_FLAG;
  // The demuxer served only for these three values. Freeing it here, ahead of the budget check,
  // means the early returns below have nothing to release.
  WebPDemuxDelete(demux);
  // The animation decoder keeps two canvases of its own.
  if (auto ok = within_budget(w, h, static_cast<std::uint64_t>(w) * h * (8 + (alpha ? 4 : 3))); !ok)
    return std::unexpected(ok.error());
  auto out = Raster::make(w, h, alpha ? Layout::Rgba8 : Layout::Rgb8);
  if (!out) return out;
  WebPAnimDecoderOptions opt;
  WebPAnimDecoderOptionsInit(&opt);
  // The animation decoder has no three-byte mode, so an opaque picture is also delivered as RGBA
  // and loses its fourth byte in the copy below.
  opt.color_mode = MODE_RGBA;
  opt.use_threads = 0;
  WebPAnimDecoder* dec = WebPAnimDecoderNew(&data, &opt);
  if (!dec) return std::unexpected(std::string("the webp data is damaged"));
  std::uint8_t* frame = nullptr;
  int timestamp = 0;
  // `frame` will point at memory the decoder owns, so the pixels must be copied out before
  // WebPAnimDecoderDelete.
  const bool got = WebPAnimDecoderGetNext(dec, &frame, &timestamp);
  if (got) {
    const size_t n = static_cast<size_t>(w) * h;
    // The canvas has no padding between rows, so one copy of w * h * 4 bytes takes it all. Without
    // alpha, pixel 2 moves from bytes 8 to 10 of the canvas to bytes 6 to 8 of the samples.
    if (alpha) std::memcpy(out->samples.data(), frame, n * 4);
    else
      for (size_t i = 0; i < n; ++i) std::memcpy(&out->samples[i * 3], frame + i * 4, 3);
  }
  WebPAnimDecoderDelete(dec);
  if (!got) return std::unexpected(std::string("the webp data is damaged"));
  return out;
}

}  // namespace

// Reads the header first, so that size and budget are settled before any pixel memory is taken,
// then lets libwebp decode straight into the Raster's own samples.
Result<Raster> decode_webp(In b) {
  WebPDecoderConfig config;
  // Fails when the headers compiled against and the linked library disagree on their ABI version.
  if (!WebPInitDecoderConfig(&config)) return std::unexpected(std::string("the webp library does not match"));
  if (auto s = WebPGetFeatures(b.data(), b.size(), &config.input); s != VP8_STATUS_OK)
    return std::unexpected(webp_error(s));
  const WebPBitstreamFeatures& f = config.input;
  if (f.has_animation) return decode_webp_animation(b);
  const auto w = static_cast<std::uint32_t>(f.width), h = static_cast<std::uint32_t>(f.height);
  // The lossless decoder holds the whole picture as 32-bit pixels before handing it over.
  // The lossy one keeps a separate alpha plane.
  const std::uint64_t own = static_cast<std::uint64_t>(w) * h * (f.format == 2 ? 4 : f.has_alpha ? 1 : 0);
  // Scratch memory plus the result: a lossless 1000 x 1000 picture without alpha counts 4,000,000
  // + 3,000,000 bytes, a lossy one with alpha 1,000,000 + 4,000,000. The products are made in 64
  // bits so that they can't wrap.
  if (auto ok = within_budget(w, h, own + static_cast<std::uint64_t>(w) * h * (f.has_alpha ? 4 : 3)); !ok)
    return std::unexpected(ok.error());
  auto out = Raster::make(w, h, f.has_alpha ? Layout::Rgba8 : Layout::Rgb8);
  if (!out) return out;
  config.output.colorspace = f.has_alpha ? MODE_RGBA : MODE_RGB;
  // Marks the buffer as the caller's: libwebp writes within the given stride and size and doesn't
  // allocate or free the pixels.
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = out->samples.data();
  config.output.u.RGBA.stride = static_cast<int>(out->row_bytes());
  config.output.u.RGBA.size = out->samples.size();
  const VP8StatusCode s = WebPDecode(b.data(), b.size(), &config);
  // Needed on success and failure alike, so it comes before the status check. The samples stay
  // with `out`, being external memory.
  WebPFreeDecBuffer(&config.output);
  if (s != VP8_STATUS_OK) return std::unexpected(webp_error(s));
  return out;
}

namespace {

const char* webp_error_text(int code) {
  switch (code) {
    case VP8_ENC_ERROR_OUT_OF_MEMORY: case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY: return "out of memory";
    case VP8_ENC_ERROR_BAD_DIMENSION: return "the picture's size is beyond WebP";
    case VP8_ENC_ERROR_PARTITION0_OVERFLOW: case VP8_ENC_ERROR_PARTITION_OVERFLOW: return "the picture is too large";
    case VP8_ENC_ERROR_FILE_TOO_BIG: return "the file would pass 4 GiB";
    default: return "encoding failed";
  }
}

}  // namespace
}  // namespace codec

// Writes a lossy file at quality 80. The pixels are imported into a libwebp picture, encoded into
// a growing memory buffer and copied from there into the returned Bytes.
Result<Bytes> encode_webp(const Raster& in) {
  if (auto ok = check_sides(in, WEBP_MAX_DIMENSION, "WebP"); !ok) return std::unexpected(ok.error());
  // Opaque RGB goes in as it is: libwebp codes it exactly as the same pixels with an opaque alpha,
  // without a copy of the picture at four bytes a pixel.
  const bool direct = in.layout == Layout::Rgba8 || in.layout == Layout::Rgb8;
  Raster converted;
  if (!direct) converted = convert_layout(in, Layout::Rgba8);
  // From here the pixels are Rgb8 or Rgba8. `r` may refer to `converted`, which therefore has to
  // live as long as it does.
  const Raster& r = direct ? in : converted;
  const bool rgb = r.layout == Layout::Rgb8;

  WebPConfig config;
  if (!WebPConfigInit(&config)) return fail("the WebP encoder could not be set up");
  config.lossless = 0;
  config.quality = 80.0f;
  config.alpha_compression = 1;
  if (!WebPValidateConfig(&config)) return fail("the WebP settings were refused");
  WebPPicture pic;
  if (!WebPPictureInit(&pic)) return fail("the WebP encoder could not be set up");
  pic.width = static_cast<int>(r.width);
  pic.height = static_cast<int>(r.height);
  // The last argument is the row length in bytes, with rows tightly packed: 300 for an RGB picture
  // 100 pixels wide, 400 for RGBA. The import allocates planes inside `pic`, so each way out after
  // it has to free them.
  const bool imported = rgb ? WebPPictureImportRGB(&pic, r.samples.data(), static_cast<int>(3 * r.width))
                            : WebPPictureImportRGBA(&pic, r.samples.data(), static_cast<int>(4 * r.width));
  if (!imported) {
    WebPPictureFree(&pic);
    return fail("the WebP encoder is out of memory");
  }
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  pic.writer = WebPMemoryWrite;
  // WebPMemoryWrite finds its buffer through this pointer, so `writer` must outlive the WebPEncode
  // call.
  pic.custom_ptr = &writer;
  const bool ok = WebPEncode(&config, &pic) != 0;
  const int code = pic.error_code;
  WebPPictureFree(&pic);
  Bytes out;
  // The encoded bytes belong to the writer and go with WebPMemoryWriterClear, hence the copy
  // first. The clear also runs after a failure, when part of a file may already have been
  // gathered.
  if (ok) out.assign(writer.mem, writer.mem + writer.size);
  WebPMemoryWriterClear(&writer);
  if (!ok) return fail(fmt::format("the WebP encoder failed: {}", codec::webp_error_text(code)));
  return out;
}

}  // namespace tw
