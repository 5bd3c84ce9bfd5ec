// The in-memory encoders behind the picture targets and the compression.
#include <algorithm>
#include <bit>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <gif_lib.h>
#include <jpeglib.h>
#include <jerror.h>
#include <libimagequant.h>
#include <libdeflate.h>
#include <tiffio.h>
#include <webp/encode.h>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>
#include <zlib.h>

#include "engine/batch.hpp"
#include "engine/picture.hpp"

namespace tw {
namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// The public encoders run this before they touch a sample. Once it passes, both sides are at least
// 1 and the samples cover every row, which the unchecked pointer arithmetic of the row loops
// relies on.
Result<void> check_sides(const Raster& r, std::uint64_t max_side, const char* format) {
  if (r.width == 0 || r.height == 0) return fail(fmt::format("can't write an empty picture as {}", format));
  if (r.width > max_side || r.height > max_side)
    return fail(fmt::format("{} x {} pixels is too large for {} (at most {} pixels a side)", r.width, r.height,
                            format, max_side));
  if (r.samples.size() < r.row_bytes() * r.height) return fail("the picture's samples are incomplete");
  return {};
}

// ---- JPEG ----------------------------------------------------------------------------------

struct JpegError {
  // Has to stay the first member: jpeg_fail casts the pointer libjpeg holds to this manager back
  // to the whole JpegError.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

// libjpeg does not expect error_exit to return, and its default handler ends the process. The
// message is formatted while cinfo is still alive, then the jump lands in jpeg_write with 1.
void jpeg_fail(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<JpegError*>(cinfo->err);
  e->mgr.format_message(cinfo, e->text);
  std::longjmp(e->jump, 1);
}
void jpeg_quiet(j_common_ptr, int) {}

// The file in a buffer that doubles as it fills; past `limit` bytes the encoder is left at once
// (a long jump with 2), as a caller that only asks whether the file fits needs no more.
struct JpegBuffer {
  // First member for the same reason as in JpegError: the buffer callbacks cast cinfo->dest back
  // to JpegBuffer.
  jpeg_destination_mgr pub;
  unsigned char* data = nullptr;
  size_t capacity = 0;
  size_t limit = SIZE_MAX;
  JpegError* err = nullptr;
};

// The buffer is plain malloc memory because a long jump would skip a destructor. jpeg_write never
// frees it; encode_jpeg does, whichever way the writing ended.
void jpeg_buffer_init(j_compress_ptr cinfo) {
  auto* b = reinterpret_cast<JpegBuffer*>(cinfo->dest);
  b->capacity = 1 << 16;
  b->data = static_cast<unsigned char*>(std::malloc(b->capacity));
  if (!b->data) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 10);
  b->pub.next_output_byte = b->data;
  b->pub.free_in_buffer = b->capacity;
}

// Called when the whole buffer is full. The limit is held against the capacity, not against the
// bytes needed: with a limit of 100,000 the first call at 65,536 doubles to 131,072, and only
// filling that too gives up. A file of 120,000 bytes is therefore still finished and returned
// whole, so a caller has to compare the size itself.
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

// Nothing to flush: the data already lies in the buffer, and next_output_byte marks its end.
void jpeg_buffer_term(j_compress_ptr) {}

// Holds no object with a destructor, so the long jump out of libjpeg skips nothing. 0: failed,
// 1: written, 2: given up past the buffer's limit.
int jpeg_write(const Raster& r, int quality, JpegBuffer& out, JpegError& err) {
  jpeg_compress_struct cinfo;
  // The error manager is in place before jpeg_create_compress, since creating the object can
  // already report an error.
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.emit_message = jpeg_quiet;
  err.text[0] = 0;
  out.err = &err;
  // setjmp gives 0 on the direct pass and the jump's value, 1 or 2, when a callback bails out. It
  // must run before the first libjpeg call that can fail, or the jump would have no valid target.
  if (int jumped = setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    return jumped == 2 ? 2 : 0;
  }
  jpeg_create_compress(&cinfo);
  out.pub.init_destination = jpeg_buffer_init;
  out.pub.empty_output_buffer = jpeg_buffer_full;
  out.pub.term_destination = jpeg_buffer_term;
  cinfo.dest = &out.pub;
  const bool gray = r.layout == Layout::Gray8;
  cinfo.image_width = r.width;
  cinfo.image_height = r.height;
  cinfo.input_components = gray ? 1 : 3;
  cinfo.in_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  // Equal sampling factors keep the colour components at full resolution; the defaults would halve
  // chroma for RGB input. They have to follow jpeg_set_defaults, which fills comp_info.
  for (int c = 0; c < cinfo.num_components; ++c) {
    cinfo.comp_info[c].h_samp_factor = 1;
    cinfo.comp_info[c].v_samp_factor = 1;
  }
  // With the standard Huffman tables the data goes out in a single pass, so the buffer fills while
  // rows are fed and the limit can stop the work early.
  cinfo.optimize_coding = FALSE;
  jpeg_start_compress(&cinfo, TRUE);
  const size_t stride = r.row_bytes();
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(r.samples.data() + stride * cinfo.next_scanline);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return 1;
}

// ---- PNG -----------------------------------------------------------------------------------

// Float samples kept at 16 bits rather than through the 8-bit conversion.
Raster float_to_16(const Raster& r) {
  Raster out;
  out.width = r.width;
  out.height = r.height;
  out.layout = r.layout == Layout::RgbF32 ? Layout::Rgb16 : Layout::Rgba16;
  const size_t n = r.samples.size() / 4;
  out.samples.resize(n * 2);
  for (size_t i = 0; i < n; ++i) {
    float f;
    // Samples are stored as bytes, so the value is copied out rather than read through a float
    // pointer, which could break alignment and aliasing rules.
    std::memcpy(&f, r.samples.data() + 4 * i, 4);
    // NaN has to become 0 first, as clamp would pass it through and converting it to an integer is
    // undefined.
    f = std::clamp(std::isnan(f) ? 0.0f : f, 0.0f, 1.0f);
    // Adding a half rounds to nearest: 0.5 gives 32767.5 + 0.5 = 32768, and 1.0 gives 65535.5, cut
    // to 65535, so the top value does not wrap.
    const auto v = static_cast<std::uint16_t>(f * 65535.0f + 0.5f);
    std::memcpy(out.samples.data() + 2 * i, &v, 2);
  }
  return out;
}

// Our own PNG writer: rows filtered with the usual adaptive rule (the filter whose output has the
// smallest sum of absolute values), then one zlib stream from libdeflate, which compresses several
// times faster than zlib at the same level.

void put_be32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

void png_chunk(Bytes& out, const char* type, const std::uint8_t* data, size_t n) {
  put_be32(out, static_cast<std::uint32_t>(n));
  // Taken after the length is written, because a chunk's CRC covers the type and the data but not
  // the length.
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data, data + n);
  put_be32(out, static_cast<std::uint32_t>(libdeflate_crc32(0, out.data() + start, n + 4)));
}

// PNG's Paeth predictor: the neighbour closest to left + above - upper left. With a = 10, b = 20,
// c = 12 the estimate is 18, the distances are 8, 2 and 6, and b is chosen. Ties must go to a,
// then b, then c, as decoders repeat the same choice.
std::uint8_t paeth(int a, int b, int c) {
  int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Filters one row (`cur`, with `prev` the row above, zeros for the first) into `out`: the filter
// byte, then the filtered bytes. `bpp` is the bytes of one pixel.
void filter_row(const std::uint8_t* cur, const std::uint8_t* prev, size_t n, size_t bpp, std::uint8_t* out,
                std::uint8_t* trial) {
  std::uint64_t best_sum = UINT64_MAX;
  for (int f = 0; f < 5; ++f) {
    std::uint64_t sum = 0;
    for (size_t i = 0; i < n; ++i) {
      // Predictions use the unfiltered bytes, so cur and prev must both be raw rows. The first
      // pixel has no left neighbour and counts it as 0.
      const int a = i >= bpp ? cur[i - bpp] : 0, b = prev[i], c = i >= bpp ? prev[i - bpp] : 0;
      std::uint8_t v = cur[i];
      switch (f) {
        case 1: v = static_cast<std::uint8_t>(v - a); break;
        case 2: v = static_cast<std::uint8_t>(v - b); break;
        case 3: v = static_cast<std::uint8_t>(v - ((a + b) >> 1)); break;
        case 4: v = static_cast<std::uint8_t>(v - paeth(a, b, c)); break;
      }
      trial[i] = v;
      // The byte is weighed as a signed difference: 250 stands for -6 and adds 6, not 250.
      sum += v < 128 ? v : 256 - v;
    }
    // The strict comparison keeps the lowest filter number on a tie. The first filter always wins
    // over UINT64_MAX, so out is filled in any case.
    if (sum < best_sum) {
      best_sum = sum;
      out[0] = static_cast<std::uint8_t>(f);
      std::memcpy(out + 1, trial, n);
    }
  }
}

// Runs body(i) for i in 0..n-1 on up to n threads.
template <class Body>
void in_parallel(unsigned n, Body body) {
  // Index 0 runs on the calling thread, so n = 1 starts no thread. Each thread gets its own copy
  // of body, but what a lambda captured by reference is shared: calls must write to separate
  // places. Joining before the return keeps those references valid.
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < n; ++i) pool.emplace_back(body, i);
  body(0u);
  for (auto& t : pool) t.join();
}

// One zlib stream of `data`. Large inputs are cut into pieces deflated at once on several cores,
// each piece primed with the 32 KiB before it and ended on a byte boundary, so the pieces join
// into one valid stream.
Result<Bytes> zlib_stream(const std::vector<std::uint8_t>& data, int level) {
  constexpr size_t PIECE = 2 << 20, WINDOW = 32768;
  const unsigned cores = std::clamp(cores_for_one(), 1u, 16u);
  // One piece for each full 2 MiB, at least one and at most one per core: 7 MiB on 8 cores makes 3
  // pieces.
  const auto pieces = static_cast<unsigned>(std::clamp<size_t>(data.size() / PIECE, 1, cores));
  if (pieces == 1) {
    libdeflate_compressor* z = libdeflate_alloc_compressor(level);
    if (!z) return fail("out of memory");
    Bytes out(libdeflate_zlib_compress_bound(z, data.size()));
    // libdeflate returns 0 when the output does not fit, which leaves out empty and is caught
    // below.
    out.resize(libdeflate_zlib_compress(z, data.data(), data.size(), out.data(), out.size()));
    libdeflate_free_compressor(z);
    if (out.empty()) return fail("the PNG encoder failed");
    return out;
  }
  std::vector<Bytes> parts(pieces);
  // Ints rather than bools: vector<bool> packs its flags into shared words, and threads setting
  // neighbouring ones would race.
  std::vector<int> failed(pieces, 0);
  // Rounded up so the pieces cover everything: 7,340,032 bytes in 3 pieces gives a step of
  // 2,446,678, and the last piece ends 2 bytes shorter.
  const size_t step = (data.size() + pieces - 1) / pieces;
  in_parallel(pieces, [&](unsigned i) {
    const size_t from = std::min(data.size(), step * i), to = std::min(data.size(), from + step);
    const bool last = i + 1 == pieces;
    z_stream zs{};
    // Negative window bits ask for raw deflate with no header or checksum. Those belong once
    // around the joined stream and are added by hand at the end.
    if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_FILTERED) != Z_OK) return void(failed[i] = 1);
    if (from > 0) {
      // By the time a decoder reaches this piece it has already produced these bytes, so matches
      // may reach back into them. They are the uncompressed input, which lets pieces start without
      // waiting for each other.
      const size_t dict = std::min(WINDOW, from);
      deflateSetDictionary(&zs, data.data() + from - dict, static_cast<uInt>(dict));
    }
    // deflate is called just once per piece, so the buffer must hold the whole result, with some
    // room for the flush marker. Input left over counts as a failure.
    parts[i].resize(deflateBound(&zs, static_cast<uLong>(to - from)) + 16);
    zs.next_in = const_cast<Bytef*>(data.data() + from);
    zs.avail_in = static_cast<uInt>(to - from);
    zs.next_out = parts[i].data();
    zs.avail_out = static_cast<uInt>(parts[i].size());
    // A sync flush ends on a whole byte without marking a final block, so the next piece can
    // follow directly. Only the last piece may finish the stream; a decoder would stop at an
    // earlier end.
    const int rc = deflate(&zs, last ? Z_FINISH : Z_SYNC_FLUSH);
    if ((last && rc != Z_STREAM_END) || (!last && rc != Z_OK) || zs.avail_in != 0) failed[i] = 1;
    parts[i].resize(parts[i].size() - zs.avail_out);
    deflateEnd(&zs);
  });
  if (std::ranges::any_of(failed, [](int f) { return f != 0; })) return fail("the PNG encoder failed");
  // The zlib header: deflate with a 32 KiB window, then a level hint whose low bits make the pair,
  // read as a big-endian number, divisible by 31. Both 0x7801 and 0x789C are.
  Bytes out = {0x78, static_cast<std::uint8_t>(level <= 1 ? 0x01 : 0x9C)};
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  // The checksum covers the uncompressed data in one go, whatever the number of pieces.
  put_be32(out, static_cast<std::uint32_t>(libdeflate_adler32(1, data.data(), data.size())));
  return out;
}

// Takes 8-bit and 16-bit samples; encode_png turns floats into 16-bit ones beforehand. Rows are
// filtered in parallel bands into one buffer, which is then compressed and cut into chunks.
Result<Bytes> png_write(const Raster& r, bool fast) {
  const size_t bpp = r.pixel_bytes(), stride = r.row_bytes();
  const bool swap = sample_bytes_of(r.layout) == 2 && std::endian::native == std::endian::little;
  // PNG holds 16-bit samples big-endian.
  auto raw_row = [&](std::uint32_t y, std::uint8_t* to) {
    const std::uint8_t* row = r.samples.data() + stride * y;
    if (!swap) return std::memcpy(to, row, stride), void();
    // A sample 0x1234 lies in memory as 34 12 and goes out as 12 34.
    for (size_t i = 0; i + 1 < stride; i += 2) to[i] = row[i + 1], to[i + 1] = row[i];
  };
  // Each row takes one byte more than its samples, for the filter number in front. Row y thus
  // starts at (stride + 1) * y, and bands write without overlapping.
  std::vector<std::uint8_t> filtered((stride + 1) * r.height);
  const unsigned cores = std::clamp(cores_for_one(), 1u, 16u);
  const auto bands = static_cast<unsigned>(std::clamp<size_t>(filtered.size() / (1 << 20), 1, cores));
  in_parallel(bands, [&](unsigned band) {
    // The product is taken in 64 bits so that tall pictures do not overflow it. One band's end
    // equals the next one's start, so no row is lost or done twice. With 2 rows over 4 bands the
    // ranges are 0-0, 0-1, 1-1 and 1-2; an empty band does nothing.
    const std::uint32_t y0 = static_cast<std::uint32_t>(std::uint64_t(r.height) * band / bands);
    const std::uint32_t y1 = static_cast<std::uint32_t>(std::uint64_t(r.height) * (band + 1) / bands);
    std::vector<std::uint8_t> prev(stride, 0), cur(stride), trial(stride);
    // A band starts from the raw row above it, which belongs to its neighbour, so the filtered
    // bytes are the same for any number of bands.
    if (y0 > 0) raw_row(y0 - 1, prev.data());
    for (std::uint32_t y = y0; y < y1; ++y) {
      raw_row(y, cur.data());
      filter_row(cur.data(), prev.data(), stride, bpp, filtered.data() + (stride + 1) * y, trial.data());
      // Makes the current row the previous one without copying; the old buffer is overwritten in
      // the next round.
      std::swap(prev, cur);
    }
  });
  auto idat_stream = zlib_stream(filtered, fast ? 1 : 6);
  if (!idat_stream) return idat_stream;
  // Swapping with an empty vector gives the memory back now, where clear would keep it while the
  // file is put together.
  std::vector<std::uint8_t>().swap(filtered);
  const Bytes& idat = *idat_stream;
  const size_t n = idat.size();

  // PNG colour types: 0 gray, 4 gray with alpha, 2 RGB, and 6 RGBA for the remaining case of four
  // channels.
  int type = 6;
  switch (channels_of(r.layout)) {
    case 1: type = 0; break;
    case 2: type = 4; break;
    case 3: type = 2; break;
  }
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  out.reserve(out.size() + n + n / 65536 * 12 + 64);
  Bytes ihdr;
  put_be32(ihdr, r.width);
  put_be32(ihdr, r.height);
  ihdr.push_back(static_cast<std::uint8_t>(sample_bytes_of(r.layout) * 8));
  ihdr.push_back(static_cast<std::uint8_t>(type));
  // Compression method, filter method and interlacing: the standard methods and no interlacing,
  // which matches the row order written above.
  ihdr.push_back(0), ihdr.push_back(0), ihdr.push_back(0);
  png_chunk(out, "IHDR", ihdr.data(), ihdr.size());
  constexpr size_t IDAT_SIZE = 1 << 20;
  // Decoders join the IDAT chunks back into one zlib stream, so the cuts may fall anywhere in it.
  for (size_t at = 0; at < n; at += IDAT_SIZE) png_chunk(out, "IDAT", idat.data() + at, std::min(IDAT_SIZE, n - at));
  png_chunk(out, "IEND", nullptr, 0);
  return out;
}

// ---- TIFF ----------------------------------------------------------------------------------

struct TiffSink {
  // A seekable file in memory for libtiff, which gets it as its handle. The position may lie
  // beyond the end of the data, as in a real file, and error holds the first message reported.
  Bytes data;
  std::uint64_t pos = 0;
  std::string error;
};

tmsize_t tiff_read(thandle_t h, void* buf, tmsize_t n) {
  auto* s = static_cast<TiffSink*>(h);
  // At or past the end this reads 0 bytes, which also keeps the subtraction below from wrapping.
  if (s->pos >= s->data.size()) return 0;
  const size_t k = std::min<size_t>(static_cast<size_t>(n), s->data.size() - s->pos);
  std::memcpy(buf, s->data.data() + s->pos, k);
  s->pos += k;
  return static_cast<tmsize_t>(k);
}
tmsize_t tiff_write(thandle_t h, void* buf, tmsize_t n) {
  auto* s = static_cast<TiffSink*>(h);
  const size_t end = s->pos + static_cast<size_t>(n);
  // Grows only when the write passes the end, so libtiff can go back and patch earlier bytes. A
  // gap left by a seek is filled with zeros: 8 bytes of data, position 10 and a write of 4 give 14
  // bytes, with bytes 8 and 9 zero.
  if (end > s->data.size()) s->data.resize(end);
  std::memcpy(s->data.data() + s->pos, buf, static_cast<size_t>(n));
  s->pos = end;
  return n;
}
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<TiffSink*>(h);
  std::int64_t base = whence == SEEK_CUR ? static_cast<std::int64_t>(s->pos)
                      : whence == SEEK_END ? static_cast<std::int64_t>(s->data.size())
                                           : 0;
  // The offset type is unsigned, so it is turned signed to let a step backwards come out as one. A
  // target before the start is refused and the position stays.
  const std::int64_t to = base + static_cast<std::int64_t>(off);
  if (to < 0) return static_cast<toff_t>(-1);
  s->pos = static_cast<std::uint64_t>(to);
  return s->pos;
}
// The sink belongs to encode_tiff, which still needs its data after the close.
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffSink*>(h)->data.size(); }
// Returning 0 says that no mapping is available, so libtiff keeps to the read callback.
int tiff_map(thandle_t, void**, toff_t*) { return 0; }
void tiff_unmap(thandle_t, void*, toff_t) {}
int tiff_error(TIFF*, void* user, const char* module, const char* fmtx, va_list ap) {
  auto* s = static_cast<TiffSink*>(user);
  char text[512];
  std::vsnprintf(text, sizeof text, fmtx, ap);
  // The first message is kept, as later ones tend to be its consequences. Returning 1 stops
  // libtiff from passing it on to its global handlers.
  if (s->error.empty()) s->error = module && *module ? fmt::format("{}: {}", module, text) : text;
  return 1;
}
int tiff_quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

const char* webp_error_text(int code) {
  switch (code) {
    case VP8_ENC_ERROR_OUT_OF_MEMORY: case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY: return "out of memory";
    case VP8_ENC_ERROR_BAD_DIMENSION: return "the picture's size is beyond WebP";
    case VP8_ENC_ERROR_PARTITION0_OVERFLOW: case VP8_ENC_ERROR_PARTITION_OVERFLOW: return "the picture is too large";
    case VP8_ENC_ERROR_FILE_TOO_BIG: return "the file would pass 4 GiB";
    default: return "encoding failed";
  }
}

Raster gray_or_rgb8(const Raster& r) {
  // Opaque 8-bit layouts pass unchanged and Gray16 stays gray. Whatever is left goes through
  // flatten_rgb and becomes RGB, since JPEG has no alpha.
  if (r.layout == Layout::Gray8 || r.layout == Layout::Rgb8) return r;
  if (r.layout == Layout::Gray16) return convert_layout(r, Layout::Gray8);
  return flatten_rgb(r);
}

}  // namespace

Result<Bytes> encode_jpeg(const Raster& in, int quality) { return encode_jpeg(in, quality, SIZE_MAX); }

// On giving up, the result is a success whose bytes are a cut-off JPEG longer than give_up_above.
// The size is the only sign of it, so a caller that sets a limit must check the size before using
// the bytes.
Result<Bytes> encode_jpeg(const Raster& in, int quality, size_t give_up_above) {
  if (auto ok = check_sides(in, JPEG_MAX_DIMENSION, "JPEG"); !ok) return std::unexpected(ok.error());
  const bool direct = in.layout == Layout::Gray8 || in.layout == Layout::Rgb8;
  Raster converted;
  // Only a layout JPEG can't take is converted; otherwise r refers to the caller's raster and
  // nothing is copied.
  if (!direct) converted = gray_or_rgb8(in);
  const Raster& r = direct ? in : converted;
  JpegBuffer buffer;
  buffer.limit = give_up_above;
  JpegError err;
  const int written = jpeg_write(r, std::clamp(quality, 1, 100), buffer, err);
  Bytes out;
  // A finished file ends at next_output_byte, while after giving up the whole capacity is full and
  // counts as data.
  if (written == 1) out.assign(buffer.data, buffer.pub.next_output_byte);
  if (written == 2) out.assign(buffer.data, buffer.data + buffer.capacity);
  // Runs for all three outcomes; data is still null if the encoder failed before its buffer was
  // made, and free accepts that.
  std::free(buffer.data);
  if (written == 0) return fail(err.text[0] ? err.text : "the JPEG encoder failed");
  return out;
}

Result<Bytes> encode_png(const Raster& in, bool fast) {
  if (auto ok = check_sides(in, 0x7fffffff, "PNG"); !ok) return std::unexpected(ok.error());
  const bool is_float = sample_bytes_of(in.layout) == 4;
  Raster deep;
  if (is_float) deep = float_to_16(in);
  return png_write(is_float ? deep : in, fast);
}

Result<Bytes> encode_tiff(const Raster& r) {
  if (auto ok = check_sides(r, 0xffffffffu, "TIFF"); !ok) return std::unexpected(ok.error());
  TiffSink sink;
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  // The handlers are tied to this one handle instead of being set globally, so encoders on other
  // threads don't mix their messages.
  TIFFOpenOptionsSetErrorHandlerExtR(opts, tiff_error, &sink);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, tiff_quiet, nullptr);
  TIFF* tif = TIFFClientOpenExt("memory", "w", &sink, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size,
                                tiff_map, tiff_unmap, opts);
  TIFFOpenOptionsFree(opts);
  if (!tif) return fail(sink.error.empty() ? "the TIFF encoder failed" : sink.error);

  const int ch = channels_of(r.layout);
  const int bits = sample_bytes_of(r.layout) * 8;
  const bool is_float = bits == 32;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, r.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, r.height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, ch);
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, is_float ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, ch <= 2 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  // Set after the compression, because this tag exists only once the LZW codec is chosen. Float
  // samples need their own predictor, which regroups their bytes before taking differences.
  TIFFSetField(tif, TIFFTAG_PREDICTOR, is_float ? PREDICTOR_FLOATINGPOINT : PREDICTOR_HORIZONTAL);
  if (has_alpha(r.layout)) {
    // Unassociated alpha: the colours are stored as they are, not multiplied by alpha.
    const std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  // The default strip size is worked out from the width, the bits and the channels, so those
  // fields have to be set before this.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
  const size_t stride = r.row_bytes();
  std::vector<std::uint8_t> row(stride);  // the predictor works in place on the row it is given
  bool ok = true;
  for (std::uint32_t y = 0; y < r.height && ok; ++y) {
    std::memcpy(row.data(), r.samples.data() + stride * y, stride);
    ok = TIFFWriteScanline(tif, row.data(), y, 0) == 1;
  }
  // Written explicitly because TIFFClose returns nothing, so a failure there would go unseen. The
  // close must still come before the sink is read.
  ok = ok && TIFFWriteDirectory(tif) == 1;
  TIFFClose(tif);
  if (!ok) return fail(sink.error.empty() ? "the TIFF encoder failed" : sink.error);
  return std::move(sink.data);
}

// libimagequant 2.17 loses row buffers of pictures above 4,194,304 pixels, where it keeps no
// whole copy of its own (each later pass allocates the buffer anew over the last one). Its blocks
// are counted here, and whatever it still holds once every object of it is destroyed is freed.
class LiqHeap {
 public:
  // Waits until no other quantisation runs and holds that lock for the object's lifetime, so the
  // shared set contains blocks of one run only. The destructor body empties the set before
  // section_ lets the next run in.
  LiqHeap() : section_(section_mutex()) {}
  ~LiqHeap() {
    std::scoped_lock lock(mutex());
    for (void* p : live()) std::free(p);
    live().clear();
  }
  // Static, as libimagequant takes plain function pointers with no context argument; hence the set
  // is shared state too.
  static void* allocate(size_t n) {
    void* p = std::malloc(n);
    if (p) {
      std::scoped_lock lock(mutex());
      live().insert(p);
    }
    return p;
  }
  static void release(void* p) {
    if (!p) return;
    {
      std::scoped_lock lock(mutex());
      // Erased before the free: once freed, the address could be handed to another thread and
      // recorded again, and a late erase would drop that new entry.
      live().erase(p);
    }
    std::free(p);
  }

 private:
  // One quantisation at a time owns the count; the quantiser's own threads allocate inside it.
  static std::mutex& section_mutex() {
    static std::mutex m;
    return m;
  }
  // Guards the set for the length of one insert, erase or sweep. It is separate from the section
  // lock, which is held throughout a run and would block the quantiser's threads.
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::unordered_set<void*>& live() {
    static std::unordered_set<void*> blocks;
    return blocks;
  }
  std::scoped_lock<std::mutex> section_;
};

Result<Bytes> encode_gif(const Raster& in) {
  if (auto ok = check_sides(in, 65535, "GIF"); !ok) return std::unexpected(ok.error());
  Raster r = convert_layout(in, Layout::Rgba8);
  // GIF has one fully transparent index and no partial alpha: threshold at half.
  bool any_clear = false;
  // Walks the alpha bytes. An alpha of 127 clears the pixel to four zeros, so hidden colours take
  // no palette entries; 128 becomes fully opaque.
  for (size_t i = 3; i < r.samples.size(); i += 4) {
    if (r.samples[i] < 128) {
      std::memset(&r.samples[i - 3], 0, 4);
      any_clear = true;
    } else {
      r.samples[i] = 255;
    }
  }

  std::vector<std::uint8_t> indices(static_cast<size_t>(r.width) * r.height);
  liq_palette pal{};
  liq_error qerr = LIQ_OUT_OF_MEMORY;
  {
    // Declared before the quantiser's objects and destroyed at the end of this block, after they
    // are gone. Freeing leftovers any earlier would pull memory from under them.
    LiqHeap heap;
    liq_attr* attr = liq_attr_create_with_allocator(LiqHeap::allocate, LiqHeap::release);
    if (!attr) return fail("out of memory");
    liq_image* img = liq_image_create_rgba(attr, r.samples.data(), static_cast<int>(r.width),
                                           static_cast<int>(r.height), 0);
    liq_result* res = nullptr;
    qerr = img ? liq_image_quantize(img, attr, &res) : LIQ_OUT_OF_MEMORY;
    if (qerr == LIQ_OK) qerr = liq_write_remapped_image(res, img, indices.data(), indices.size());
    // Copied by value, since the palette belongs to res and goes away with it.
    if (qerr == LIQ_OK) pal = *liq_get_palette(res);
    if (res) liq_result_destroy(res);
    if (img) liq_image_destroy(img);
    liq_attr_destroy(attr);
  }
  if (qerr != LIQ_OK) return fail(fmt::format("the GIF palette could not be made (error {})", int(qerr)));

  int clear_index = -1;
  if (any_clear) {
    for (unsigned i = 0; i < pal.count; ++i)
      if (pal.entries[i].a < 128) {
        clear_index = static_cast<int>(i);
        break;
      }
    // Several palette entries may come out below half alpha, but a GIF frame can name just one
    // transparent index, so pixels of the others are moved to the first. If no such entry exists,
    // the index stays -1 and no transparency is written.
    if (clear_index >= 0)
      for (auto& ix : indices)
        if (pal.entries[ix].a < 128) ix = static_cast<std::uint8_t>(clear_index);
  }

  // A GIF colour table holds a power of two, at least 2: 5 colours give a table of 8, with the
  // spare entries black.
  int map_size = 2;
  while (map_size < static_cast<int>(pal.count)) map_size *= 2;
  std::vector<GifColorType> colors(map_size, GifColorType{0, 0, 0});
  for (unsigned i = 0; i < pal.count; ++i) colors[i] = {pal.entries[i].r, pal.entries[i].g, pal.entries[i].b};

  Bytes out;
  int gerr = 0;
  GifFileType* gif = EGifOpen(
      &out,
      [](GifFileType* g, const GifByteType* data, int n) {
        // UserData is the pointer to out given as the first argument, so the file grows straight
        // into the result.
        auto* o = static_cast<Bytes*>(g->UserData);
        o->insert(o->end(), data, data + n);
        return n;
      },
      &gerr);
  if (!gif) return fail(fmt::format("the GIF encoder failed: {}", GifErrorString(gerr)));
  ColorMapObject* cmap = GifMakeMapObject(map_size, colors.data());
  bool ok = cmap != nullptr;
  // Transparency needs the 89a version, and the version goes out with the screen descriptor, so it
  // is chosen before that.
  EGifSetGifVersion(gif, true);
  ok = ok && EGifPutScreenDesc(gif, static_cast<int>(r.width), static_cast<int>(r.height), 8, 0, cmap) == GIF_OK;
  // The control block applies to the image that follows it, so it has to come before the image
  // descriptor.
  if (ok && clear_index >= 0) {
    GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 0, clear_index};
    GifByteType ext[4];
    const size_t len = EGifGCBToExtension(&gcb, ext);
    ok = EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(len), ext) == GIF_OK;
  }
  ok = ok && EGifPutImageDesc(gif, 0, 0, static_cast<int>(r.width), static_cast<int>(r.height), false, nullptr) ==
                 GIF_OK;
  for (std::uint32_t y = 0; ok && y < r.height; ++y)
    ok = EGifPutLine(gif, indices.data() + static_cast<size_t>(y) * r.width, static_cast<int>(r.width)) == GIF_OK;
  // Read before the close, which frees gif.
  int werr = ok ? 0 : gif->Error;
  int cerr = 0;
  if (EGifCloseFile(gif, &cerr) != GIF_OK && ok) ok = false, werr = cerr;  // frees gif either way
  // giflib made its own copy of the map for the screen descriptor, so this one is still ours to
  // free.
  GifFreeMapObject(cmap);
  if (!ok) {
    const char* text = GifErrorString(werr);
    return fail(fmt::format("the GIF encoder failed: {}", text ? text : "unknown error"));
  }
  return out;
}

namespace {
// Low byte first, as BMP and ICO want it, the reverse of put_be32: 258 becomes 02 01.
void put16(Bytes& b, unsigned v) { b.push_back(v & 0xff), b.push_back((v >> 8) & 0xff); }
void put32(Bytes& b, std::uint32_t v) { put16(b, v & 0xffff), put16(b, v >> 16); }
}  // namespace

Result<Bytes> encode_bmp(const Raster& in) {
  if (auto ok = check_sides(in, 0x7fffffff, "BMP"); !ok) return std::unexpected(ok.error());
  const std::uint64_t pixels = std::uint64_t(in.width) * in.height * 4;
  constexpr std::uint32_t header = 14 + 108;  // file header and BITMAPV4HEADER
  // The file size field has 32 bits. The check runs in 64 bits and before the conversion, so an
  // oversized picture costs no allocation.
  if (pixels + header > 0xffffffffu) return fail("the picture is too large for BMP");
  Raster r = convert_layout(in, Layout::Rgba8);
  Bytes b;
  b.reserve(header + pixels);
  b.push_back('B'), b.push_back('M');
  put32(b, static_cast<std::uint32_t>(header + pixels));
  put32(b, 0);
  // Where the pixels start: 14 + 108 = 122 bytes in.
  put32(b, header);
  put32(b, 108);
  put32(b, r.width);
  put32(b, r.height);  // positive: rows bottom-up
  put16(b, 1);
  put16(b, 32);
  put32(b, 3);  // BI_BITFIELDS, so the alpha mask is honoured
  put32(b, static_cast<std::uint32_t>(pixels));
  put32(b, 2835), put32(b, 2835);  // 72 dpi
  put32(b, 0), put32(b, 0);
  // Masks for red, green, blue and alpha. Read as little-endian words they put the bytes in the
  // order blue, green, red, alpha, which the pixel loop must follow.
  put32(b, 0x00ff0000), put32(b, 0x0000ff00), put32(b, 0x000000ff), put32(b, 0xff000000);
  put32(b, 0x73524742);  // 'sRGB'
  // Fills the header up to its declared 108 bytes: 40 of basic fields, 16 of masks, 4 of colour
  // space and these 48. The pixel offset is right only if this sum holds.
  b.resize(b.size() + 36 + 12, 0);  // endpoints and gamma, unused with sRGB
  const size_t stride = r.row_bytes();
  // Counts down from the last row to row 0; the test comes before the decrement, so the unsigned y
  // never wraps inside the body. Four bytes a pixel make each row a multiple of 4, so no padding
  // is needed.
  for (std::uint32_t y = r.height; y-- > 0;) {
    const std::uint8_t* p = r.samples.data() + stride * y;
    for (std::uint32_t x = 0; x < r.width; ++x, p += 4) b.push_back(p[2]), b.push_back(p[1]), b.push_back(p[0]), b.push_back(p[3]);
  }
  return b;
}

// An icon file with a single image, stored as a complete PNG. The 22 bytes in front are a 6-byte
// header and one 16-byte directory entry, and that is also the offset given for the PNG.
Result<Bytes> encode_ico(const Raster& in) {
  if (auto ok = check_sides(in, 256, "an icon"); !ok) return std::unexpected(ok.error());
  auto png = encode_png(convert_layout(in, Layout::Rgba8), false);
  if (!png) return png;
  Bytes b;
  b.reserve(22 + png->size());
  put16(b, 0), put16(b, 1), put16(b, 1);
  b.push_back(static_cast<std::uint8_t>(in.width & 0xff));  // 256 is written as 0
  b.push_back(static_cast<std::uint8_t>(in.height & 0xff));
  b.push_back(0), b.push_back(0);
  put16(b, 1), put16(b, 32);
  put32(b, static_cast<std::uint32_t>(png->size()));
  put32(b, 22);
  b.insert(b.end(), png->begin(), png->end());
  return b;
}

Result<Bytes> encode_webp(const Raster& in) {
  if (auto ok = check_sides(in, WEBP_MAX_DIMENSION, "WebP"); !ok) return std::unexpected(ok.error());
  const bool direct = in.layout == Layout::Rgba8;
  Raster converted;
  if (!direct) converted = convert_layout(in, Layout::Rgba8);
  const Raster& r = direct ? in : converted;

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
  // The importer makes its own copy of the pixels inside pic, which is why pic is freed on each
  // way out from here on.
  if (!WebPPictureImportRGBA(&pic, r.samples.data(), static_cast<int>(4 * r.width))) {
    WebPPictureFree(&pic);
    return fail("the WebP encoder is out of memory");
  }
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  pic.writer = WebPMemoryWrite;
  pic.custom_ptr = &writer;
  const bool ok = WebPEncode(&config, &pic) != 0;
  // Taken out before the picture is freed, for the message below.
  const int code = pic.error_code;
  WebPPictureFree(&pic);
  Bytes out;
  // The writer owns its buffer, so the bytes are copied out before the clear, which runs after a
  // failure as well.
  if (ok) out.assign(writer.mem, writer.mem + writer.size);
  WebPMemoryWriterClear(&writer);
  if (!ok) return fail(fmt::format("the WebP encoder failed: {}", webp_error_text(code)));
  return out;
}

Result<Bytes> encode_picture(const Raster& r, bool keep_transparency, std::uint8_t quality) {
  // PNG ignores the quality and uses the fast level. Without transparency to keep, the picture is
  // flattened and the quality is held to 1-100, so 0 counts as 1.
  if (keep_transparency) return encode_png(convert_layout(r, Layout::Rgba8), true);
  return encode_jpeg(flatten_rgb(r), std::clamp<int>(quality, 1, 100));
}

}  // namespace tw
