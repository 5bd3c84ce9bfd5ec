// JPEG through libjpeg: decoding whole, at 1/2 to 1/8 of the size, or a strip of rows at a time
// (CMYK turned to RGB); the headers alone; baseline encoding at 4:4:4.
#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <jpeglib.h>
#include <jerror.h>

#include "engine/codecs.hpp"
#include "engine/formats/support.hpp"
#include "engine/picture.hpp"

namespace tw {
namespace codec {
namespace {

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

Failure jpeg_error_text(JpegRows& j) {
  // libjpeg asks for disk space once the memory allowed is used up.
  if (j.err.mgr.msg_code == JERR_NO_BACKING_STORE)
    return within_budget(j.full_width, j.full_height, MAX_PICTURE_BYTES + 1).error();
  return lower_first(j.err.text);
}

// Reads the headers and starts decoding at 1/denom of the size (denom 1, 2, 4 or 8). The budget is
// that of the whole picture at full size, whatever size it is decoded at.
bool jpeg_open(JpegRows& j, In b, unsigned denom, Failure* error) {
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
bool jpeg_read(JpegRows& j, std::uint32_t rows, std::uint8_t* to, Failure* error) {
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

}  // namespace

Result<Raster> decode_jpeg(In b, unsigned denom) {
  JpegRows j;
  Failure error;
  if (!jpeg_open(j, b, denom, &error)) return std::unexpected(error);
  auto out = Raster::make(j.cinfo.output_width, j.cinfo.output_height,
                          j.cinfo.out_color_space == JCS_GRAYSCALE ? Layout::Gray8 : Layout::Rgb8);
  if (!out) return out;
  if (!jpeg_read(j, out->height, out->samples.data(), &error)) return std::unexpected(error);
  return out;
}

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

Result<RowFeed> jpeg_feed(In b) {
  auto j = std::make_shared<JpegRows>();
  Failure error;
  if (!jpeg_open(*j, b, 1, &error)) return std::unexpected(error);
  const bool gray = j->cinfo.out_color_space == JCS_GRAYSCALE;
  return RowFeed{j->cinfo.output_width, j->cinfo.output_height, gray ? Layout::Gray8 : Layout::Rgb8,
                 [j](std::uint32_t rows, std::uint8_t* to) -> Result<void> {
                   Failure e;
                   if (!jpeg_read(*j, rows, to, &e)) return std::unexpected(e);
                   return {};
                 }};
}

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

namespace {

void jpeg_quiet(j_common_ptr, int) {}

// The file in a buffer that doubles as it fills; past `limit` bytes the encoder is left at once
// (a long jump with 2), as a caller that only asks whether the file fits needs no more.
struct JpegBuffer {
  jpeg_destination_mgr pub;
  unsigned char* data = nullptr;
  size_t capacity = 0;
  size_t limit = SIZE_MAX;
  JpegError* err = nullptr;
};

void jpeg_buffer_init(j_compress_ptr cinfo) {
  auto* b = reinterpret_cast<JpegBuffer*>(cinfo->dest);
  b->capacity = 1 << 16;
  b->data = static_cast<unsigned char*>(std::malloc(b->capacity));
  if (!b->data) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 10);
  b->pub.next_output_byte = b->data;
  b->pub.free_in_buffer = b->capacity;
}

boolean jpeg_buffer_full(j_compress_ptr cinfo) {
  auto* b = reinterpret_cast<JpegBuffer*>(cinfo->dest);
  if (b->capacity > b->limit) std::longjmp(b->err->jump, 2);
  auto* grown = static_cast<unsigned char*>(std::realloc(b->data, b->capacity * 2));
  if (!grown) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 10);
  b->data = grown;
  b->pub.next_output_byte = grown + b->capacity;
  b->pub.free_in_buffer = b->capacity;
  b->capacity *= 2;
  return TRUE;
}

void jpeg_buffer_term(j_compress_ptr) {}

// Holds no object with a destructor while libjpeg runs, so its long jump skips nothing. `strip` is
// the caller's room for the rows of one read; `feed_error` the feed's failure, if it fails.
// 0: failed, 1: written, 2: given up past the buffer's limit.
int jpeg_write(RowFeed& feed, int quality, JpegBuffer& out, JpegError& err, Bytes& strip,
               std::string& feed_error) {
  jpeg_compress_struct cinfo;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.emit_message = jpeg_quiet;
  err.text[0] = 0;
  out.err = &err;
  if (int jumped = setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    return jumped == 2 ? 2 : 0;
  }
  jpeg_create_compress(&cinfo);
  out.pub.init_destination = jpeg_buffer_init;
  out.pub.empty_output_buffer = jpeg_buffer_full;
  out.pub.term_destination = jpeg_buffer_term;
  cinfo.dest = &out.pub;
  const bool gray = feed.layout == Layout::Gray8;
  cinfo.image_width = feed.width;
  cinfo.image_height = feed.height;
  cinfo.input_components = gray ? 1 : 3;
  cinfo.in_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  for (int c = 0; c < cinfo.num_components; ++c) {
    cinfo.comp_info[c].h_samp_factor = 1;
    cinfo.comp_info[c].v_samp_factor = 1;
  }
  cinfo.optimize_coding = FALSE;
  jpeg_start_compress(&cinfo, TRUE);
  const size_t stride = static_cast<size_t>(feed.width) * (gray ? 1 : 3);
  constexpr std::uint32_t STRIP = 16;
  if (!feed.in_memory) strip.resize(stride * STRIP);
  JSAMPROW rows[STRIP];
  while (cinfo.next_scanline < cinfo.image_height) {
    const std::uint32_t n = std::min(STRIP, cinfo.image_height - cinfo.next_scanline);
    const std::uint8_t* from = feed.in_memory ? feed.in_memory + stride * cinfo.next_scanline : strip.data();
    if (!feed.in_memory) {
      auto got = feed.read(n, strip.data());
      if (!got) feed_error = got.error();
    }
    if (!feed_error.empty()) {
      jpeg_destroy_compress(&cinfo);
      return 0;
    }
    for (std::uint32_t i = 0; i < n; ++i) rows[i] = const_cast<JSAMPROW>(from + stride * i);
    jpeg_write_scanlines(&cinfo, rows, n);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return 1;
}

Result<Bytes> jpeg_rows(RowFeed& feed, int quality, size_t give_up_above = SIZE_MAX) {
  JpegBuffer buffer;
  buffer.limit = give_up_above;
  JpegError err;
  Bytes strip;
  std::string feed_error;
  const int written = jpeg_write(feed, std::clamp(quality, 1, 100), buffer, err, strip, feed_error);
  Bytes out;
  if (written == 1) out.assign(buffer.data, buffer.pub.next_output_byte);
  if (written == 2) out.assign(buffer.data, buffer.data + buffer.capacity);
  std::free(buffer.data);
  if (!feed_error.empty()) return fail(feed_error);
  if (written == 0) return fail(err.text[0] ? err.text : "the JPEG encoder failed");
  return out;
}

Raster gray_or_rgb8(const Raster& r) {
  if (r.layout == Layout::Gray8 || r.layout == Layout::Rgb8) return r;
  if (r.layout == Layout::Gray16) return convert_layout(r, Layout::Gray8);
  return flatten_rgb(r);
}

}  // namespace

Result<Bytes> encode_jpeg_rows(RowFeed& rows, int quality) {
  if (auto ok = check_size(rows.width, rows.height, JPEG_MAX_DIMENSION, "JPEG"); !ok) return std::unexpected(ok.error());
  return jpeg_rows(rows, quality);
}

}  // namespace codec

Result<Bytes> encode_jpeg(const Raster& in, int quality) { return encode_jpeg(in, quality, SIZE_MAX); }

Result<Bytes> encode_jpeg(const Raster& in, int quality, size_t give_up_above) {
  if (auto ok = check_sides(in, JPEG_MAX_DIMENSION, "JPEG"); !ok) return std::unexpected(ok.error());
  const bool direct = in.layout == Layout::Gray8 || in.layout == Layout::Rgb8;
  Raster converted;
  if (!direct) converted = codec::gray_or_rgb8(in);
  const Raster& r = direct ? in : converted;
  codec::RowFeed feed = raster_rows(r);
  return codec::jpeg_rows(feed, quality, give_up_above);
}

}  // namespace tw
