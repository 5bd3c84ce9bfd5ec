// Recognising a picture by its content and decoding it with the codec libraries.
#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <string_view>

extern "C" {
#include <gif_lib.h>
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <webp/demux.h>
}

#include "engine/codecs.hpp"
#include "engine/picture.hpp"

namespace tw {
namespace codec {
namespace {

std::string lower_first(std::string_view s) {
  std::string t(s);
  if (t.size() > 1 && t[0] >= 'A' && t[0] <= 'Z' && !(t[1] >= 'A' && t[1] <= 'Z')) t[0] = static_cast<char>(t[0] - 'A' + 'a');
  return t;
}


// Premultiplied 8- or 16-bit samples back to straight alpha.
void unpremultiply(Raster& r) {
  const int ch = channels_of(r.layout);
  const size_t n = static_cast<size_t>(r.width) * r.height;
  if (sample_bytes_of(r.layout) == 1) {
    std::uint8_t* p = r.samples.data();
    for (size_t i = 0; i < n; ++i, p += ch) {
      const unsigned a = p[ch - 1];
      if (a == 0 || a == 255) continue;
      for (int c = 0; c < ch - 1; ++c) p[c] = static_cast<std::uint8_t>(std::min(255u, (p[c] * 255u + a / 2) / a));
    }
  } else {
    for (size_t i = 0; i < n; ++i) {
      std::uint16_t px[4];
      std::memcpy(px, &r.samples[i * ch * 2], ch * 2);
      const std::uint32_t a = px[ch - 1];
      if (a == 0 || a == 65535) continue;
      for (int c = 0; c < ch - 1; ++c) px[c] = static_cast<std::uint16_t>(std::min<std::uint32_t>(65535u, (px[c] * 65535u + a / 2) / a));
      std::memcpy(&r.samples[i * ch * 2], px, ch * 2);
    }
  }
}

// ---- JPEG ----------------------------------------------------------------------------------

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

[[noreturn]] void jpeg_fail(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegError*>(c->err);
  (*c->err->format_message)(c, e->text);
  std::longjmp(e->jump, 1);
}

// A file that ends early would decode as grey filler; that is damage, not a picture.
void jpeg_note(j_common_ptr c, int level) {
  if (level < 0 && c->err->msg_code == JWRN_JPEG_EOF) jpeg_fail(c);
}

void jpeg_silent(j_common_ptr) {}

// Errors jump back to the caller's setjmp; warnings stay quiet, an early end is an error.
void use_jpeg_errors(jpeg_decompress_struct& cinfo, JpegError& err) {
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.emit_message = jpeg_note;
  err.mgr.output_message = jpeg_silent;
}

// CMYK as decoded to RGB. Adobe's files store the inks inverted (255 is no ink).
void cmyk_row(const std::uint8_t* s, std::uint8_t* d, std::uint32_t w, bool inverted) {
  for (std::uint32_t x = 0; x < w; ++x, s += 4, d += 3) {
    unsigned c = s[0], m = s[1], y = s[2], k = s[3];
    if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    d[0] = static_cast<std::uint8_t>((c * k + 127) / 255);
    d[1] = static_cast<std::uint8_t>((m * k + 127) / 255);
    d[2] = static_cast<std::uint8_t>((y * k + 127) / 255);
  }
}

// A JPEG being decoded a strip of rows at a time. Everything that outlives a long jump lives
// here, never on the stack of a function that jumps.
struct JpegRows {
  jpeg_decompress_struct cinfo;
  JpegError err;
  bool created = false, cmyk = false, inverted = false;
  std::uint32_t full_width = 0, full_height = 0;
  Bytes inks;  // one row of CMYK
  JpegRows() = default;
  JpegRows(const JpegRows&) = delete;
  ~JpegRows() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

std::string jpeg_error_text(JpegRows& j) {
  // libjpeg asks for disk space once the memory allowed is used up.
  if (j.err.mgr.msg_code == JERR_NO_BACKING_STORE)
    return within_budget(j.full_width, j.full_height, MAX_PICTURE_BYTES + 1).error();
  return lower_first(j.err.text);
}

// Reads the headers and starts decoding at 1/denom of the size (denom 1, 2, 4 or 8). The budget is
// that of the whole picture at full size, whatever size it is decoded at.
bool jpeg_open(JpegRows& j, In b, unsigned denom, std::string* error) {
  use_jpeg_errors(j.cinfo, j.err);
  if (setjmp(j.err.jump)) {
    *error = jpeg_error_text(j);
    return false;
  }
  jpeg_create_decompress(&j.cinfo);
  j.created = true;
  jpeg_mem_src(&j.cinfo, b.data(), static_cast<unsigned long>(b.size()));
  jpeg_read_header(&j.cinfo, TRUE);
  j.cmyk = j.cinfo.jpeg_color_space == JCS_CMYK || j.cinfo.jpeg_color_space == JCS_YCCK;
  const bool gray = j.cinfo.jpeg_color_space == JCS_GRAYSCALE;
  j.cinfo.out_color_space = gray ? JCS_GRAYSCALE : (j.cmyk ? JCS_CMYK : JCS_RGB);
  jpeg_calc_output_dimensions(&j.cinfo);
  j.full_width = j.cinfo.output_width, j.full_height = j.cinfo.output_height;
  const std::uint64_t full = std::uint64_t(j.full_width) * j.full_height * (gray ? 1 : 3);
  if (auto ok = within_budget(j.full_width, j.full_height, full); !ok) {
    *error = ok.error();
    return false;
  }
  // Progressive and multi-scan pictures keep all coefficients; they share what the raster leaves.
  // (Zero would mean no limit at all.)
  j.cinfo.mem->max_memory_to_use = static_cast<long>(std::max<std::uint64_t>(1, MAX_PICTURE_BYTES - full));
  j.cinfo.scale_num = 1;
  j.cinfo.scale_denom = denom;
  jpeg_calc_output_dimensions(&j.cinfo);
  if (j.cmyk) j.inks.resize(static_cast<size_t>(j.cinfo.output_width) * 4);
  jpeg_start_decompress(&j.cinfo);
  j.inverted = j.cinfo.saw_Adobe_marker;
  return true;
}

// The next `rows` rows into `to`; the decoding is finished with the last row.
bool jpeg_read(JpegRows& j, std::uint32_t rows, std::uint8_t* to, std::string* error) {
  if (setjmp(j.err.jump)) {
    *error = jpeg_error_text(j);
    return false;
  }
  const size_t stride = static_cast<size_t>(j.cinfo.output_width) * (j.cinfo.out_color_space == JCS_GRAYSCALE ? 1 : 3);
  for (std::uint32_t i = 0; i < rows && j.cinfo.output_scanline < j.cinfo.output_height; ++i) {
    std::uint8_t* row = to + i * stride;
    JSAMPROW rp = j.cmyk ? j.inks.data() : row;
    jpeg_read_scanlines(&j.cinfo, &rp, 1);
    if (j.cmyk) cmyk_row(j.inks.data(), row, j.cinfo.output_width, j.inverted);
  }
  if (j.cinfo.output_scanline == j.cinfo.output_height) jpeg_finish_decompress(&j.cinfo);
  return true;
}

Result<Raster> decode_jpeg(In b, unsigned denom = 1) {
  JpegRows j;
  std::string error;
  if (!jpeg_open(j, b, denom, &error)) return std::unexpected(error);
  auto out = Raster::make(j.cinfo.output_width, j.cinfo.output_height,
                          j.cinfo.out_color_space == JCS_GRAYSCALE ? Layout::Gray8 : Layout::Rgb8);
  if (!out) return out;
  if (!jpeg_read(j, out->height, out->samples.data(), &error)) return std::unexpected(error);
  return out;
}

// ---- PNG -----------------------------------------------------------------------------------

struct PngSource {
  In b;
  size_t at = 0;
  char error[256] = {};
};

[[noreturn]] void png_fail(png_structp png, png_const_charp msg) {
  auto* src = static_cast<PngSource*>(png_get_error_ptr(png));
  std::snprintf(src->error, sizeof src->error, "%s", lower_first(msg ? msg : "the png data is damaged").c_str());
  png_longjmp(png, 1);
}

void png_quiet(png_structp, png_const_charp) {}

void png_source_read(png_structp png, png_bytep data, size_t n) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  if (n > src->b.size() - src->at) png_error(png, "the png data is cut short");
  std::memcpy(data, src->b.data() + src->at, n);
  src->at += n;
}

// A PNG being decoded a few rows at a time; what outlives a long jump lives here.
struct PngRows {
  PngSource src;
  png_structp png = nullptr;
  png_infop info = nullptr;
  int passes = 1;
  std::uint32_t width = 0, height = 0;
  Layout layout = Layout::Rgb8;
  explicit PngRows(In b) : src{b} {}
  PngRows(const PngRows&) = delete;
  ~PngRows() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// Reads the headers and sets the transformations: palettes and low depths to 8 bits, tRNS to
// alpha, 16-bit samples in native order.
bool png_open(PngRows& p, std::string* error) {
  p.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &p.src, png_fail, png_quiet);
  p.info = p.png ? png_create_info_struct(p.png) : nullptr;
  if (!p.info) {
    *error = "out of memory";
    return false;
  }
  png_structp png = p.png;
  png_infop info = p.info;
  if (setjmp(png_jmpbuf(png))) {
    *error = p.src.error;
    return false;
  }
  png_set_read_fn(png, &p.src, png_source_read);
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);  // our own limit is on bytes, not sides
  png_read_info(png, info);
  const int color = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (depth == 16 && std::endian::native == std::endian::little) png_set_swap(png);
  p.passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const int ch = png_get_channels(png, info);
  const bool deep = png_get_bit_depth(png, info) == 16;
  static constexpr Layout by8[] = {Layout::Gray8, Layout::GrayAlpha8, Layout::Rgb8, Layout::Rgba8};
  static constexpr Layout by16[] = {Layout::Gray16, Layout::GrayAlpha16, Layout::Rgb16, Layout::Rgba16};
  if (ch < 1 || ch > 4) png_error(png, "unsupported png pixel format");
  p.width = png_get_image_width(png, info), p.height = png_get_image_height(png, info);
  p.layout = deep ? by16[ch - 1] : by8[ch - 1];
  const std::uint64_t row = static_cast<std::uint64_t>(p.width) * ch * (deep ? 2 : 1);
  if (auto ok = within_budget(p.width, p.height, row * p.height); !ok) {
    *error = ok.error();
    return false;
  }
  if (png_get_rowbytes(png, info) != row) png_error(png, "unsupported png pixel format");
  return true;
}

// The next `rows` rows of the current pass into `to`, row after row.
bool png_read(PngRows& p, std::uint32_t rows, std::uint8_t* to, std::string* error) {
  if (setjmp(png_jmpbuf(p.png))) {
    *error = p.src.error;
    return false;
  }
  const size_t stride = png_get_rowbytes(p.png, p.info);
  for (std::uint32_t y = 0; y < rows; ++y) png_read_row(p.png, to + y * stride, nullptr);
  return true;
}

// ---- GIF -----------------------------------------------------------------------------------

struct GifSource {
  In b;
  size_t at = 0;
};

int gif_source_read(GifFileType* g, GifByteType* data, int n) {
  auto* src = static_cast<GifSource*>(g->UserData);
  const size_t k = std::min(static_cast<size_t>(std::max(n, 0)), src->b.size() - src->at);
  std::memcpy(data, src->b.data() + src->at, k);
  src->at += k;
  return static_cast<int>(k);
}

std::string gif_error(int code) {
  if (code == D_GIF_ERR_READ_FAILED) return "the gif data is cut short";
  const char* s = GifErrorString(code);
  return s ? lower_first(s) : "the gif data is damaged";
}

// A frame whose LZW code size is above 8 bits (up to 11, as the 12-bit codes allow) is more than
// giflib takes; it is decoded here, its indices beyond the colour table left transparent.
// Sub-blocks from `at` on, the codes packed from the lowest bit. Data that ends before the last
// pixel is damage, as in every other picture.
Result<std::vector<std::uint16_t>> gif_lzw(In b, size_t at, int code_size, size_t pixels) {
  std::vector<std::uint16_t> out;
  out.reserve(pixels);
  const int clear = 1 << code_size, end = clear + 1;
  std::vector<std::uint16_t> prefix(4096), suffix(4096), length(4096);
  std::vector<std::uint16_t> stack;
  int width = code_size + 1, next = end + 1, previous = -1;
  std::uint32_t bits = 0;
  int held = 0;
  size_t block = 0;  // bytes left in the current sub-block
  auto emit = [&](int code) {
    stack.clear();
    for (int c = code;; c = prefix[c]) {
      stack.push_back(suffix[c]);
      if (c < clear) break;
    }
    for (auto it = stack.rbegin(); it != stack.rend() && out.size() < pixels; ++it) out.push_back(*it);
  };
  for (int c = 0; c < clear; ++c) suffix[c] = static_cast<std::uint16_t>(c), length[c] = 1;
  while (out.size() < pixels) {
    while (held < width) {
      if (block == 0) {
        if (at >= b.size() || b[at] == 0) return std::unexpected(std::string("the gif data is cut short"));
        block = b[at++];
      }
      if (at >= b.size()) return std::unexpected(std::string("the gif data is cut short"));
      bits |= static_cast<std::uint32_t>(b[at++]) << held;
      held += 8;
      --block;
    }
    const int code = static_cast<int>(bits & ((1u << width) - 1));
    bits >>= width, held -= width;
    if (code == clear) {
      width = code_size + 1, next = end + 1, previous = -1;
      continue;
    }
    if (code == end) return std::unexpected(std::string("the gif data is cut short"));
    if (previous < 0) {
      if (code >= clear) return std::unexpected(std::string("the gif data is damaged"));
      emit(code);
      previous = code;
      continue;
    }
    std::uint16_t first;
    if (code < next) {
      int c = code;
      while (c >= clear) c = prefix[c];
      first = suffix[c];
    } else if (code == next) {
      int c = previous;
      while (c >= clear) c = prefix[c];
      first = suffix[c];
    } else {
      return std::unexpected(std::string("the gif data is damaged"));  // a code that cannot be there yet
    }
    if (next < 4096) {
      prefix[next] = static_cast<std::uint16_t>(previous), suffix[next] = first;
      ++next;
      if (next == (1 << width) && width < 12) ++width;
    }
    emit(code);
    previous = code;
  }
  return out;
}

Result<Raster> decode_gif(In b) {
  GifSource src{b};
  int code = 0;
  GifFileType* g = DGifOpen(&src, gif_source_read, &code);
  if (!g) return std::unexpected(gif_error(code));
  struct Close {
    GifFileType* g;
    ~Close() { int e; DGifCloseFile(g, &e); }
  } close{g};

  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(g, &type) == GIF_ERROR) return std::unexpected(gif_error(g->Error));
    if (type == TERMINATE_RECORD_TYPE) return std::unexpected(std::string("the gif holds no picture"));
    if (type == IMAGE_DESC_RECORD_TYPE) break;
    if (type != EXTENSION_RECORD_TYPE) continue;
    int ext_code;
    GifByteType* ext = nullptr;
    if (DGifGetExtension(g, &ext_code, &ext) == GIF_ERROR) return std::unexpected(gif_error(g->Error));
    // Only the graphic control before the first frame matters: it names the transparent index.
    if (ext_code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) transparent = (ext[1] & 1) ? ext[4] : -1;
    while (ext)
      if (DGifGetExtensionNext(g, &ext) == GIF_ERROR) return std::unexpected(gif_error(g->Error));
  }
  // The frame's descriptor starts here: position, size, flags, its own colours, then the LZW
  // code size.
  const size_t desc = src.at;
  if (desc + 9 > b.size()) return std::unexpected(std::string("the gif data is cut short"));
  const std::uint8_t flags = b[desc + 8];
  const size_t data_at = desc + 9 + ((flags & 0x80) ? 3u << ((flags & 7) + 1) : 0);
  const int code_size = data_at < b.size() ? b[data_at] : 0;
  const bool wide_codes = code_size > 8 && code_size < 12;

  GifImageDesc d{};
  ColorMapObject* own_map = nullptr;
  struct FreeMap {
    ColorMapObject*& m;
    ~FreeMap() { if (m) GifFreeMapObject(m); }
  } free_map{own_map};
  if (wide_codes) {
    d.Left = le16(&b[desc]), d.Top = le16(&b[desc + 2]), d.Width = le16(&b[desc + 4]), d.Height = le16(&b[desc + 6]);
    d.Interlace = (flags & 0x40) != 0;
    if (flags & 0x80) {
      const int n = 2 << (flags & 7);
      std::vector<GifColorType> colours(static_cast<size_t>(n));
      std::memcpy(colours.data(), &b[desc + 9], static_cast<size_t>(n) * 3);
      d.ColorMap = own_map = GifMakeMapObject(n, colours.data());
    }
  } else {
    if (DGifGetImageDesc(g) == GIF_ERROR) return std::unexpected(gif_error(g->Error));
    d = g->Image;
  }
  const ColorMapObject* map = d.ColorMap ? d.ColorMap : g->SColorMap;
  if (!map) {
    // No colours at all: a gray ramp over as many entries as the screen descriptor names.
    const int n = 2 << (b.size() > 10 ? b[10] & 7 : 0);
    std::vector<GifColorType> ramp(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      const auto v = static_cast<GifByteType>(i * 255 / (n - 1));
      ramp[static_cast<size_t>(i)] = {v, v, v};
    }
    if (own_map) GifFreeMapObject(own_map);
    map = own_map = GifMakeMapObject(n, ramp.data());
  }
  if (!map || d.Width <= 0 || d.Height <= 0 || d.Left < 0 || d.Top < 0)
    return std::unexpected(std::string("the gif data is damaged"));
  std::uint32_t cw = static_cast<std::uint32_t>(g->SWidth), chh = static_cast<std::uint32_t>(g->SHeight);
  if (cw == 0 || chh == 0) cw = d.Left + d.Width, chh = d.Top + d.Height;  // no screen size: the frame's extent
  auto canvas = Raster::make(cw, chh, Layout::Rgba8);
  if (!canvas) return canvas;

  const size_t fw = static_cast<size_t>(d.Width);
  std::vector<std::uint16_t> wide;
  if (wide_codes) {
    const size_t pixels = fw * static_cast<size_t>(d.Height);
    if (auto ok = within_budget(cw, chh, canvas->samples.size() + pixels * 2); !ok) return std::unexpected(ok.error());
    auto decoded = gif_lzw(b, data_at + 1, code_size, pixels);
    if (!decoded) return std::unexpected(decoded.error());
    wide = std::move(*decoded);
  }
  std::vector<GifPixelType> line(fw);
  static constexpr int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
  const int passes = d.Interlace ? 4 : 1;
  size_t taken = 0;  // lines of the wide-code frame used so far
  for (int pass = 0; pass < passes; ++pass) {
    for (int fy = d.Interlace ? start[pass] : 0; fy < d.Height; fy += d.Interlace ? step[pass] : 1) {
      const std::uint16_t* wide_line = wide_codes ? wide.data() + fw * taken++ : nullptr;
      if (!wide_codes && DGifGetLine(g, line.data(), d.Width) == GIF_ERROR) return std::unexpected(gif_error(g->Error));
      const std::uint32_t y = static_cast<std::uint32_t>(d.Top + fy);
      if (y >= chh) continue;
      std::uint8_t* row = canvas->samples.data() + y * canvas->row_bytes();
      for (int fx = 0; fx < d.Width; ++fx) {
        const std::uint32_t x = static_cast<std::uint32_t>(d.Left + fx);
        const int idx = wide_codes ? wide_line[fx] : line[fx];
        if (x >= cw || idx == transparent || idx >= map->ColorCount) continue;
        const GifColorType& c = map->Colors[idx];
        std::uint8_t* p = row + x * 4;
        p[0] = c.Red, p[1] = c.Green, p[2] = c.Blue, p[3] = 255;
      }
    }
  }
  return canvas;
}

// ---- WebP ----------------------------------------------------------------------------------

std::string webp_error(VP8StatusCode s) {
  switch (s) {
    case VP8_STATUS_NOT_ENOUGH_DATA: return "the webp data is cut short";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "this kind of webp is not supported";
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    default: return "the webp data is damaged";
  }
}

Result<Raster> decode_webp_animation(In b) {
  WebPData data{b.data(), b.size()};
  WebPDemuxer* demux = WebPDemux(&data);
  if (!demux) return std::unexpected(std::string("the webp data is damaged"));
  const std::uint32_t w = WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH), h = WebPDemuxGetI(demux, WEBP_FF_CANVAS_HEIGHT);
  const bool alpha = WebPDemuxGetI(demux, WEBP_FF_FORMAT_FLAGS) & ALPHA_FLAG;
  WebPDemuxDelete(demux);
  // The animation decoder keeps two canvases of its own.
  if (auto ok = within_budget(w, h, static_cast<std::uint64_t>(w) * h * (8 + (alpha ? 4 : 3))); !ok)
    return std::unexpected(ok.error());
  auto out = Raster::make(w, h, alpha ? Layout::Rgba8 : Layout::Rgb8);
  if (!out) return out;
  WebPAnimDecoderOptions opt;
  WebPAnimDecoderOptionsInit(&opt);
  opt.color_mode = MODE_RGBA;
  opt.use_threads = 0;
  WebPAnimDecoder* dec = WebPAnimDecoderNew(&data, &opt);
  if (!dec) return std::unexpected(std::string("the webp data is damaged"));
  std::uint8_t* frame = nullptr;
  int timestamp = 0;
  const bool got = WebPAnimDecoderGetNext(dec, &frame, &timestamp);
  if (got) {
    const size_t n = static_cast<size_t>(w) * h;
    if (alpha) std::memcpy(out->samples.data(), frame, n * 4);
    else
      for (size_t i = 0; i < n; ++i) std::memcpy(&out->samples[i * 3], frame + i * 4, 3);
  }
  WebPAnimDecoderDelete(dec);
  if (!got) return std::unexpected(std::string("the webp data is damaged"));
  return out;
}

Result<Raster> decode_webp(In b) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return std::unexpected(std::string("the webp library does not match"));
  if (auto s = WebPGetFeatures(b.data(), b.size(), &config.input); s != VP8_STATUS_OK)
    return std::unexpected(webp_error(s));
  const WebPBitstreamFeatures& f = config.input;
  if (f.has_animation) return decode_webp_animation(b);
  const auto w = static_cast<std::uint32_t>(f.width), h = static_cast<std::uint32_t>(f.height);
  // The lossless decoder holds the whole picture as 32-bit pixels before handing it over.
  // The lossy one keeps a separate alpha plane.
  const std::uint64_t own = static_cast<std::uint64_t>(w) * h * (f.format == 2 ? 4 : f.has_alpha ? 1 : 0);
  if (auto ok = within_budget(w, h, own + static_cast<std::uint64_t>(w) * h * (f.has_alpha ? 4 : 3)); !ok)
    return std::unexpected(ok.error());
  auto out = Raster::make(w, h, f.has_alpha ? Layout::Rgba8 : Layout::Rgb8);
  if (!out) return out;
  config.output.colorspace = f.has_alpha ? MODE_RGBA : MODE_RGB;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = out->samples.data();
  config.output.u.RGBA.stride = static_cast<int>(out->row_bytes());
  config.output.u.RGBA.size = out->samples.size();
  const VP8StatusCode s = WebPDecode(b.data(), b.size(), &config);
  WebPFreeDecBuffer(&config.output);
  if (s != VP8_STATUS_OK) return std::unexpected(webp_error(s));
  return out;
}

// ---- TIFF ----------------------------------------------------------------------------------

struct TiffSource {
  In b;
  toff_t at = 0;
  std::string error;
};

tmsize_t tiff_read(thandle_t h, void* buf, tmsize_t n) {
  auto* s = static_cast<TiffSource*>(h);
  if (n <= 0 || s->at >= s->b.size()) return 0;
  const size_t k = std::min<std::uint64_t>(static_cast<std::uint64_t>(n), s->b.size() - s->at);
  std::memcpy(buf, s->b.data() + s->at, k);
  s->at += k;
  return static_cast<tmsize_t>(k);
}
tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return 0; }
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<TiffSource*>(h);
  const std::uint64_t base = whence == SEEK_CUR ? s->at : whence == SEEK_END ? s->b.size() : 0;
  const std::uint64_t to = base + off;  // offsets are unsigned; a wrap lands far past the end and reads nothing
  s->at = to;
  return to;
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffSource*>(h)->b.size(); }
int tiff_map(thandle_t, void**, toff_t*) { return 0; }
void tiff_unmap(thandle_t, void*, toff_t) {}

int tiff_on_error(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
  auto* s = static_cast<TiffSource*>(user);
  if (s->error.empty()) {
    char text[256];
    std::vsnprintf(text, sizeof text, fmt, ap);
    s->error = lower_first(text);
  }
  return 1;
}
int tiff_on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

}  // namespace

Result<JpegHeader> read_jpeg_header(In b, bool check_whole) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  use_jpeg_errors(cinfo, err);
  Bytes row;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return std::unexpected(lower_first(err.text));
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, b.data(), static_cast<unsigned long>(b.size()));
  jpeg_read_header(&cinfo, TRUE);
  JpegHeader h;
  h.width = cinfo.image_width;
  h.height = cinfo.image_height;
  const bool eight = cinfo.data_precision == 8;
  h.gray = eight && cinfo.num_components == 1 && cinfo.jpeg_color_space == JCS_GRAYSCALE;
  h.rgb = eight && cinfo.num_components == 3 &&
          (cinfo.jpeg_color_space == JCS_YCbCr || cinfo.jpeg_color_space == JCS_RGB);
  if (check_whole) {
    // Every coefficient is still decoded; only the inverse transform and the rows are small.
    cinfo.scale_num = 1;
    cinfo.scale_denom = 8;
    cinfo.dct_method = JDCT_IFAST;
    cinfo.do_fancy_upsampling = FALSE;
    cinfo.mem->max_memory_to_use = static_cast<long>(MAX_PICTURE_BYTES);
    jpeg_start_decompress(&cinfo);
    row.resize(static_cast<size_t>(cinfo.output_width) * cinfo.output_components);
    while (cinfo.output_scanline < cinfo.output_height) {
      JSAMPROW rp = row.data();
      jpeg_read_scanlines(&cinfo, &rp, 1);
    }
    jpeg_finish_decompress(&cinfo);
  }
  jpeg_destroy_decompress(&cinfo);
  return h;
}

Result<void> within_budget(std::uint32_t w, std::uint32_t h, std::uint64_t bytes) {
  if (bytes > MAX_PICTURE_BYTES)
    return std::unexpected(too_large_text(w, h));
  return {};
}

void shrink_rgba(Raster& r, Layout to) {
  const size_t n = static_cast<size_t>(r.width) * r.height;
  std::uint8_t* p = r.samples.data();
  for (size_t i = 0; i < n; ++i) {
    const std::uint8_t* s = p + i * 4;
    switch (to) {
      case Layout::Gray8: p[i] = s[0]; break;
      case Layout::GrayAlpha8: p[i * 2] = s[0], p[i * 2 + 1] = s[3]; break;
      default: p[i * 3] = s[0], p[i * 3 + 1] = s[1], p[i * 3 + 2] = s[2];
    }
  }
  r.layout = to;
  r.samples.resize(n * channels_of(to));
}

namespace {

Result<Raster> tiff_rgba(TIFF* t, std::uint32_t w, std::uint32_t h, bool gray, bool alpha) {
  char emsg[1024] = "";
  if (!TIFFRGBAImageOK(t, emsg)) return std::unexpected(lower_first(emsg));
  auto out = Raster::make(w, h, Layout::Rgba8);
  if (!out) return out;
  TIFFRGBAImage img;
  if (!TIFFRGBAImageBegin(&img, t, 0, emsg)) return std::unexpected(lower_first(emsg));
  // Rows as stored: the orientation tag is applied later, for every format alike.
  img.req_orientation = ORIENTATION_TOPLEFT;
  img.orientation = ORIENTATION_TOPLEFT;
  auto* px = reinterpret_cast<std::uint32_t*>(out->samples.data());
  const int ok = TIFFRGBAImageGet(&img, px, w, h);
  TIFFRGBAImageEnd(&img);
  if (!ok) return std::unexpected(std::string("the tiff data is damaged"));
  if constexpr (std::endian::native == std::endian::big) {
    for (size_t i = 0, n = static_cast<size_t>(w) * h; i < n; ++i) {
      const std::uint32_t v = px[i];
      std::uint8_t* p = out->samples.data() + i * 4;
      p[0] = TIFFGetR(v), p[1] = TIFFGetG(v), p[2] = TIFFGetB(v), p[3] = TIFFGetA(v);
    }
  }
  if (alpha) unpremultiply(*out);  // the RGBA reader hands out premultiplied colours
  if (gray || !alpha) shrink_rgba(*out, gray ? (alpha ? Layout::GrayAlpha8 : Layout::Gray8) : Layout::Rgb8);
  return out;
}

// ---- TIFF beyond the 8- and 16-bit RGB and gray the rows hold as they are ----------------------

// How the samples of a TIFF are stored, and what they become.
struct TiffSamples {
  std::uint16_t bps, spp, format, photometric;
  std::uint16_t extra;  // extra samples after the colours; the first is alpha when there is one
  int colours;          // samples that carry colour: 1, 3 (RGB, Lab) or 4 (CMYK)
  bool separate;
  bool associated;      // alpha premultiplied
};

// An IEEE half float.
float half_to_float(std::uint16_t h) {
  const int e = h >> 10 & 0x1F, m = h & 0x3FF;
  const float sign = (h & 0x8000) ? -1.0f : 1.0f;
  if (e == 0) return sign * std::ldexp(static_cast<float>(m), -24);
  if (e == 31) return m ? 0.0f : sign * 65504.0f;  // no infinities or NaNs in a picture
  return sign * std::ldexp(static_cast<float>(m | 0x400), e - 25);
}

// Sample i of a decoded row as a number: integers as stored (signed ones sign-extended), floats as
// floats. libtiff hands 16-, 24-, 32- and 64-bit samples over in the machine's byte order; other
// depths stay a bit stream, most significant bit first.
double tiff_sample(const std::uint8_t* row, size_t i, const TiffSamples& f) {
  const unsigned bps = f.bps;
  if (f.format == SAMPLEFORMAT_IEEEFP) {
    if (bps == 16) {
      std::uint16_t h;
      std::memcpy(&h, row + i * 2, 2);
      return half_to_float(h);
    }
    if (bps == 32) {
      float v;
      std::memcpy(&v, row + i * 4, 4);
      return std::isfinite(v) ? v : 0.0;
    }
    double v;
    std::memcpy(&v, row + i * 8, 8);
    return std::isfinite(v) ? v : 0.0;
  }
  std::uint64_t v = 0;
  if (bps == 16 || bps == 32) {
    std::uint32_t w = 0;
    std::memcpy(&w, row + i * (bps / 8), bps / 8);
    v = w;
  } else if (bps == 24) {
    const std::uint8_t* p = row + i * 3;
    v = std::endian::native == std::endian::little ? (p[0] | p[1] << 8 | static_cast<std::uint32_t>(p[2]) << 16)
                                                   : (static_cast<std::uint32_t>(p[0]) << 16 | p[1] << 8 | p[2]);
  } else {
    const std::uint64_t bit = static_cast<std::uint64_t>(i) * bps;
    for (unsigned k = 0; k < bps; ++k) {
      const std::uint64_t b = bit + k;
      v = v << 1 | ((row[b >> 3] >> (7 - (b & 7))) & 1);
    }
  }
  if (f.format == SAMPLEFORMAT_INT && bps < 64 && (v >> (bps - 1) & 1)) return static_cast<double>(v) - std::ldexp(1.0, bps);
  return static_cast<double>(v);
}

// A sample scaled to 0..1: unsigned integers by their range, signed ones with zero in the middle,
// floats as they are.
double tiff_unit(double v, const TiffSamples& f) {
  if (f.format == SAMPLEFORMAT_IEEEFP) return v;
  const double top = std::ldexp(1.0, f.bps) - 1;
  return f.format == SAMPLEFORMAT_INT ? (v + std::ldexp(1.0, f.bps - 1)) / top : v / top;
}

// CIE L*a*b* (D65 white) to sRGB, each 0..1. L = 100 with a = b = 0 is white.
void lab_to_srgb(double L, double a, double b, double* rgb) {
  auto finv = [](double t) { return t > 6.0 / 29 ? t * t * t : 3 * (6.0 / 29) * (6.0 / 29) * (t - 4.0 / 29); };
  const double fy = (L + 16) / 116, fx = fy + a / 500, fz = fy - b / 200;
  const double X = 0.95047 * finv(fx), Y = finv(fy), Z = 1.08883 * finv(fz);
  const double lin[3] = {3.2404542 * X - 1.5371385 * Y - 0.4985314 * Z, -0.9692660 * X + 1.8760108 * Y + 0.0415560 * Z,
                         0.0556434 * X - 0.2040259 * Y + 1.0572252 * Z};
  for (int c = 0; c < 3; ++c) {
    const double v = std::clamp(lin[c], 0.0, 1.0);
    rgb[c] = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
  }
}

// One pixel's colour samples (raw numbers) as gray or RGB, 0..1.
void tiff_colour(const double* v, const TiffSamples& f, double* out) {
  switch (f.photometric) {
    case PHOTOMETRIC_MINISWHITE: out[0] = 1 - tiff_unit(v[0], f); return;
    case PHOTOMETRIC_MINISBLACK: out[0] = tiff_unit(v[0], f); return;
    case PHOTOMETRIC_SEPARATED: {
      const double k = 1 - tiff_unit(v[3], f);
      for (int c = 0; c < 3; ++c) out[c] = (1 - tiff_unit(v[c], f)) * k;
      return;
    }
    case PHOTOMETRIC_CIELAB:
    case PHOTOMETRIC_ICCLAB: {
      // L* over the whole range of the samples; a* and b* signed (CIELab) or offset by half
      // (ICCLab), one unit a step of 8 bits. Floats hold the values themselves.
      double L = v[0], a = v[1], b = v[2];
      if (f.format != SAMPLEFORMAT_IEEEFP) {
        const double top = std::ldexp(1.0, f.bps) - 1, step = std::ldexp(1.0, f.bps - 8);
        L = L / top * 100;
        if (f.photometric == PHOTOMETRIC_ICCLAB) a -= 128 * step, b -= 128 * step;
        else if (f.format == SAMPLEFORMAT_UINT) {  // signed values stored in unsigned samples
          const double half = std::ldexp(1.0, f.bps - 1), full = std::ldexp(1.0, f.bps);
          if (a >= half) a -= full;
          if (b >= half) b -= full;
        }
        a /= step, b /= step;
      }
      lab_to_srgb(L, a, b, out);
      return;
    }
    default:
      for (int c = 0; c < 3; ++c) out[c] = tiff_unit(v[c], f);
  }
}

// Converts decoded rows (all samples of a pixel together) into the raster's rows.
void tiff_rows(const std::uint8_t* rows, size_t row_bytes, std::uint32_t first, std::uint32_t count, std::uint32_t x0,
               std::uint32_t width, const TiffSamples& f, Raster& out) {
  const int ch = channels_of(out.layout), colour_ch = has_alpha(out.layout) ? ch - 1 : ch;
  const int depth = sample_bytes_of(out.layout);
  double v[8], px[4];
  for (std::uint32_t y = 0; y < count; ++y) {
    const std::uint8_t* row = rows + y * row_bytes;
    std::uint8_t* dst = out.samples.data() + static_cast<size_t>(first + y) * out.row_bytes() + x0 * out.pixel_bytes();
    for (std::uint32_t x = 0; x < width; ++x) {
      for (int s = 0; s < f.colours; ++s) v[s] = tiff_sample(row, static_cast<size_t>(x) * f.spp + s, f);
      tiff_colour(v, f, px);
      if (ch != colour_ch) px[colour_ch] = tiff_unit(tiff_sample(row, static_cast<size_t>(x) * f.spp + f.colours, f), f);
      if (f.associated && ch != colour_ch && px[colour_ch] > 0)
        for (int c = 0; c < colour_ch; ++c) px[c] = std::min(1.0, px[c] / px[colour_ch]);
      for (int c = 0; c < ch; ++c, dst += depth) {
        if (depth == 4) {
          const float fv = static_cast<float>(px[c]);
          std::memcpy(dst, &fv, 4);
          continue;
        }
        const double top = depth == 1 ? 255.0 : 65535.0;
        const auto q = static_cast<std::uint32_t>(std::lround(std::clamp(px[c], 0.0, 1.0) * top));
        if (depth == 1) *dst = static_cast<std::uint8_t>(q);
        else {
          const auto w = static_cast<std::uint16_t>(q);
          std::memcpy(dst, &w, 2);
        }
      }
    }
  }
}

// Scatters one plane's decoded rows into rows that hold all samples of a pixel together. Only for
// whole-byte samples: a plane of 1 to 7 bits per sample is refused before.
void tiff_interleave(const std::uint8_t* plane, size_t plane_row, std::uint8_t* rows, size_t row_bytes,
                     std::uint32_t count, std::uint32_t width, int s, const TiffSamples& f) {
  const size_t n = f.bps / 8;
  for (std::uint32_t y = 0; y < count; ++y)
    for (std::uint32_t x = 0; x < width; ++x)
      std::memcpy(rows + y * row_bytes + (static_cast<size_t>(x) * f.spp + s) * n, plane + y * plane_row + x * n, n);
}

// The layouts samples of more than 8 bits, of signed or float numbers, separate planes, Lab and
// CMYK at 16 bits become: 16-bit gray or RGB, floating-point RGB for float colours.
Result<Raster> tiff_samples(TIFF* t, TiffSource& src, std::uint32_t w, std::uint32_t h, const TiffSamples& f) {
  auto damaged = [&] { return std::unexpected(src.error.empty() ? std::string("the tiff data is damaged") : src.error); };
  const bool gray = f.colours == 1, alpha = f.extra > 0;
  Layout layout;
  if (f.format == SAMPLEFORMAT_IEEEFP && !gray) layout = alpha ? Layout::RgbaF32 : Layout::RgbF32;
  else if (f.bps <= 8 && f.format != SAMPLEFORMAT_IEEEFP)
    layout = gray ? (alpha ? Layout::GrayAlpha8 : Layout::Gray8) : (alpha ? Layout::Rgba8 : Layout::Rgb8);
  else layout = gray ? (alpha ? Layout::GrayAlpha16 : Layout::Gray16) : (alpha ? Layout::Rgba16 : Layout::Rgb16);
  auto out = Raster::make(w, h, layout);
  if (!out) return out;

  // Rows are decoded a band at a time: a tile row, or a strip (one row at a time when all
  // samples of a pixel lie together).
  const bool tiled = TIFFIsTiled(t);
  std::uint32_t tw = w, th = 1;
  if (tiled) {
    TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(t, TIFFTAG_TILELENGTH, &th);
  } else if (f.separate) {
    TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &th);
    th = std::min(std::max<std::uint32_t>(th, 1), h);
  }
  if (tw == 0 || th == 0) return damaged();
  // A whole row of all samples, and one band of one plane (or of a contiguous tile).
  const std::uint64_t row_bytes = (static_cast<std::uint64_t>(tiled ? tw : w) * f.spp * f.bps + 7) / 8;
  const std::uint64_t piece = static_cast<std::uint64_t>(
      tiled ? TIFFTileSize64(t) : f.separate ? TIFFStripSize64(t) : TIFFScanlineSize64(t));
  const std::uint64_t piece_row = static_cast<std::uint64_t>(tiled ? TIFFTileRowSize64(t) : TIFFScanlineSize64(t));
  if (piece == 0 || piece_row == 0 || piece < piece_row * th) return damaged();
  if (!f.separate && piece_row < row_bytes) return damaged();
  const std::uint64_t band = f.separate ? row_bytes * th : 0;
  if (auto ok = within_budget(w, h, out->samples.size() + piece + band); !ok) return std::unexpected(ok.error());
  Bytes buf(static_cast<size_t>(piece)), rows(static_cast<size_t>(band));

  const std::uint32_t strips_per_plane = f.separate && !tiled ? (h + th - 1) / th : 0;
  for (std::uint32_t y0 = 0; y0 < h; y0 += th) {
    const std::uint32_t count = std::min(th, h - y0);
    for (std::uint32_t x0 = 0; x0 < w; x0 += tw) {
      const std::uint32_t width = std::min(tw, w - x0);
      if (!f.separate) {
        if (tiled ? TIFFReadTile(t, buf.data(), x0, y0, 0, 0) < 0 : TIFFReadScanline(t, buf.data(), y0, 0) < 0)
          return damaged();
        tiff_rows(buf.data(), static_cast<size_t>(piece_row), y0, count, x0, width, f, *out);
        continue;
      }
      for (int s = 0; s < f.spp; ++s) {
        const tmsize_t got = tiled ? TIFFReadTile(t, buf.data(), x0, y0, 0, static_cast<std::uint16_t>(s))
                                   : TIFFReadEncodedStrip(t, s * strips_per_plane + y0 / th, buf.data(),
                                                          static_cast<tmsize_t>(piece));
        if (got < 0) return damaged();
        tiff_interleave(buf.data(), static_cast<size_t>(piece_row), rows.data(), static_cast<size_t>(row_bytes), count,
                        width, s, f);
      }
      tiff_rows(rows.data(), static_cast<size_t>(row_bytes), y0, count, x0, width, f, *out);
    }
  }
  return out;
}

Result<Raster> tiff_picture(TIFF* t, TiffSource& src) {
  // A camera raw file is a TIFF whose first picture is at most a preview of the photo: it is
  // left to sips, which develops the sensor data.
  std::uint32_t subfile = 0;
  std::uint8_t* dng = nullptr;  // four bytes, a fixed count
  TIFFGetField(t, TIFFTAG_SUBFILETYPE, &subfile);
  const bool canon = src.b.size() > 10 && src.b[8] == 'C' && src.b[9] == 'R';
  if (TIFFGetField(t, TIFFTAG_DNGVERSION, &dng) || (subfile & FILETYPE_REDUCEDIMAGE) || canon)
    return std::unexpected(std::string("this is a camera raw file"));
  std::uint32_t w = 0, h = 0;
  std::uint16_t bps = 1, spp = 1, photometric = 0, planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT;
  std::uint16_t extra = 0, inks = INKSET_CMYK;
  std::uint16_t* extra_types = nullptr;
  if (!TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h))
    return std::unexpected(std::string("the tiff has no picture size"));
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(t, TIFFTAG_EXTRASAMPLES, &extra, &extra_types);
  TIFFGetFieldDefaulted(t, TIFFTAG_INKSET, &inks);
  if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric)) photometric = spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  const bool gray = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
  const bool alpha = extra > 0;

  // What libtiff's RGBA reader does not do, or does not do right: deep, signed and float samples,
  // separate planes beyond 8 bits, Lab at any depth.
  const bool lab = photometric == PHOTOMETRIC_CIELAB || photometric == PHOTOMETRIC_ICCLAB;
  const int colours = gray ? 1 : photometric == PHOTOMETRIC_SEPARATED ? 4 : 3;
  const bool known = gray || lab || photometric == PHOTOMETRIC_RGB ||
                     (photometric == PHOTOMETRIC_SEPARATED && inks == INKSET_CMYK);
  const bool numbers = format == SAMPLEFORMAT_IEEEFP ? (bps == 16 || bps == 32 || bps == 64)
                                                     : (format == SAMPLEFORMAT_UINT || format == SAMPLEFORMAT_INT) &&
                                                           bps >= 1 && bps <= 32;
  const bool ours = known && numbers && spp >= colours && spp - colours <= 4 &&
                    (lab || bps > 8 || format != SAMPLEFORMAT_UINT) && (planar == PLANARCONFIG_CONTIG || bps % 8 == 0);

  const bool direct = planar == PLANARCONFIG_CONTIG && format == SAMPLEFORMAT_UINT &&
                      (bps == 8 || bps == 16) && (photometric == PHOTOMETRIC_RGB || photometric == PHOTOMETRIC_MINISBLACK) &&
                      (spp == colours || (spp == colours + 1 && extra == 1));
  if (!direct && ours) {
    // L* is never negative and a*, b* always signed, whatever the sample format says.
    if (lab && format == SAMPLEFORMAT_INT) format = SAMPLEFORMAT_UINT;
    const TiffSamples f{bps, spp, format, photometric, static_cast<std::uint16_t>(spp - colours), colours,
                        planar == PLANARCONFIG_SEPARATE, alpha && extra_types && extra_types[0] == EXTRASAMPLE_ASSOCALPHA};
    return tiff_samples(t, src, w, h, f);
  }
  if (!direct) return tiff_rgba(t, w, h, gray, alpha);

  static constexpr Layout by8[] = {Layout::Gray8, Layout::GrayAlpha8, Layout::Rgb8, Layout::Rgba8};
  static constexpr Layout by16[] = {Layout::Gray16, Layout::GrayAlpha16, Layout::Rgb16, Layout::Rgba16};
  auto out = Raster::make(w, h, bps == 16 ? by16[spp - 1] : by8[spp - 1]);
  if (!out) return out;
  auto damaged = [&] { return std::unexpected(src.error.empty() ? std::string("the tiff data is damaged") : src.error); };
  const size_t px = out->pixel_bytes();
  if (TIFFIsTiled(t)) {
    std::uint32_t tw = 0, th = 0;
    TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(t, TIFFTAG_TILELENGTH, &th);
    const std::uint64_t tile = static_cast<std::uint64_t>(tw) * th * px;
    if (tw == 0 || th == 0 || static_cast<std::uint64_t>(TIFFTileSize64(t)) != tile) return tiff_rgba(t, w, h, gray, alpha);
    if (auto ok = within_budget(w, h, out->samples.size() + tile); !ok) return std::unexpected(ok.error());
    Bytes buf(static_cast<size_t>(tile));
    for (std::uint32_t y0 = 0; y0 < h; y0 += th)
      for (std::uint32_t x0 = 0; x0 < w; x0 += tw) {
        if (TIFFReadTile(t, buf.data(), x0, y0, 0, 0) < 0) return damaged();
        const size_t n = std::min(tw, w - x0) * px;
        for (std::uint32_t y = y0; y < std::min(h, y0 + th); ++y)
          std::memcpy(out->samples.data() + y * out->row_bytes() + x0 * px, buf.data() + (y - y0) * tw * px, n);
      }
  } else {
    if (static_cast<std::uint64_t>(TIFFScanlineSize64(t)) != out->row_bytes()) return tiff_rgba(t, w, h, gray, alpha);
    for (std::uint32_t y = 0; y < h; ++y)
      if (TIFFReadScanline(t, out->samples.data() + y * out->row_bytes(), y, 0) < 0) return damaged();
  }
  if (alpha && extra_types && extra_types[0] == EXTRASAMPLE_ASSOCALPHA) unpremultiply(*out);
  return out;
}

Result<Raster> decode_tiff(In b) {
  TiffSource src{b};
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (!opts) return std::unexpected(std::string("out of memory"));
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, static_cast<tmsize_t>(MAX_PICTURE_BYTES));
  TIFFOpenOptionsSetErrorHandlerExtR(opts, tiff_on_error, &src);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, tiff_on_warning, nullptr);
  // "m": never map; the bytes are ours and read only.
  TIFF* t = TIFFClientOpenExt("picture", "rm", &src, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size, tiff_map,
                              tiff_unmap, opts);
  TIFFOpenOptionsFree(opts);
  if (!t) return std::unexpected(src.error.empty() ? std::string("the tiff data is damaged") : src.error);
  auto r = tiff_picture(t, src);
  TIFFClose(t);
  return r;
}

}  // namespace

Result<RowFeed> jpeg_feed(In b) {
  auto j = std::make_shared<JpegRows>();
  std::string error;
  if (!jpeg_open(*j, b, 1, &error)) return std::unexpected(error);
  const bool gray = j->cinfo.out_color_space == JCS_GRAYSCALE;
  return RowFeed{j->cinfo.output_width, j->cinfo.output_height, gray ? Layout::Gray8 : Layout::Rgb8,
                 [j](std::uint32_t rows, std::uint8_t* to) -> Result<void> {
                   std::string e;
                   if (!jpeg_read(*j, rows, to, &e)) return std::unexpected(e);
                   return {};
                 }};
}

namespace {

// The smallest 1/d of a w x h JPEG (d = 2, 4 or 8; 1 when none) that still holds at least twice
// the picture's fit into the box on each side. The decoder's own scaling then averages blocks of
// pixels, and the resampler does the rest with its full filter, as it would from the full size.
unsigned jpeg_denom(std::uint32_t w, std::uint32_t h, std::uint32_t box_w, std::uint32_t box_h) {
  const double ratio = std::min(double(box_w) / w, double(box_h) / h);
  if (!(ratio < 0.5)) return 1;
  const double fit_w = std::ceil(w * ratio) + 1, fit_h = std::ceil(h * ratio) + 1;  // rounded up, and some
  for (unsigned d : {8u, 4u, 2u})
    if ((w + d - 1) / d >= 2 * fit_w && (h + d - 1) / d >= 2 * fit_h) return d;
  return 1;
}

}  // namespace

Result<Raster> decode_png(In b) {
  PngRows p(b);
  std::string error;
  if (!png_open(p, &error)) return std::unexpected(error);
  auto out = Raster::make(p.width, p.height, p.layout);
  if (!out) return out;
  // Each pass into the same rows: no table of row pointers to allocate.
  for (int pass = 0; pass < p.passes; ++pass)
    if (!png_read(p, p.height, out->samples.data(), &error)) return std::unexpected(error);
  return out;
}

Result<RowFeed> png_feed(In b) {
  auto p = std::make_shared<PngRows>(b);
  std::string error;
  if (!png_open(*p, &error)) return std::unexpected(error);
  if (p->passes > 1) return std::unexpected(std::string("an interlaced png is read whole"));
  return RowFeed{p->width, p->height, p->layout, [p](std::uint32_t rows, std::uint8_t* to) -> Result<void> {
                   std::string e;
                   if (!png_read(*p, rows, to, &e)) return std::unexpected(e);
                   return {};
                 }};
}

}  // namespace codec

PictureFormat sniff_picture(std::span<const std::uint8_t> b) {
  auto is = [&](std::string_view sig, size_t at = 0) {
    return b.size() >= at + sig.size() && std::memcmp(b.data() + at, sig.data(), sig.size()) == 0;
  };
  if (is("\xFF\xD8\xFF")) return PictureFormat::Jpeg;
  if (is("\x89PNG\r\n\x1A\n")) return PictureFormat::Png;
  if (is("GIF87a") || is("GIF89a")) return PictureFormat::Gif;
  if (is("RIFF") && is("WEBP", 8)) return PictureFormat::WebP;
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
    default: r = codec::decode_ico(bytes); break;
  }
  if (!r) return r;
  return orient(std::move(*r), *orientation);
}

Result<Decoded> decode_picture_for(std::span<const std::uint8_t> bytes, std::uint32_t box_w, std::uint32_t box_h) {
  if (sniff_picture(bytes) == PictureFormat::Jpeg) {
    auto orientation = picture_orientation(bytes, PictureFormat::Jpeg);
    if (!orientation) return std::unexpected(orientation.error());
    if (auto header = codec::read_jpeg_header(bytes); header && header->width > 0 && header->height > 0) {
      const bool turned = *orientation >= 5;  // the box is for the upright picture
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
  const std::uint32_t w = r->width, h = r->height;
  return Decoded{std::move(*r), w, h};
}

}  // namespace tw
