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
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_set>
#include <vector>
#include <zlib.h>

#include "engine/batch.hpp"
#include "engine/codecs.hpp"
#include "engine/picture.hpp"

namespace tw {
namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

Result<void> check_size(std::uint32_t width, std::uint32_t height, std::uint64_t max_side, const char* format) {
  if (width == 0 || height == 0) return fail(fmt::format("can't write an empty picture as {}", format));
  if (width > max_side || height > max_side)
    return fail(fmt::format("{} x {} pixels is too large for {} (at most {} pixels a side)", width, height,
                            format, max_side));
  return {};
}

Result<void> check_sides(const Raster& r, std::uint64_t max_side, const char* format) {
  if (auto ok = check_size(r.width, r.height, max_side, format); !ok) return ok;
  if (r.samples.size() < r.row_bytes() * r.height) return fail("the picture's samples are incomplete");
  return {};
}

// A raster's rows as a feed; 16-bit samples swapped to big-endian when `big_endian` is set.
codec::RowFeed raster_rows(const Raster& r, bool big_endian = false) {
  const bool swap = big_endian && sample_bytes_of(r.layout) == 2 && std::endian::native == std::endian::little;
  return {r.width, r.height, r.layout,
          [&r, swap, next = size_t(0)](std::uint32_t rows, std::uint8_t* to) mutable -> Result<void> {
            const size_t n = r.row_bytes() * rows;
            const std::uint8_t* from = r.samples.data() + next;
            next += n;
            if (!swap) return std::memcpy(to, from, n), Result<void>();
            for (size_t i = 0; i + 1 < n; i += 2) to[i] = from[i + 1], to[i + 1] = from[i];
            return {};
          },
          swap ? nullptr : r.samples.data()};
}

// ---- JPEG ----------------------------------------------------------------------------------

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

void jpeg_fail(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<JpegError*>(cinfo->err);
  e->mgr.format_message(cinfo, e->text);
  std::longjmp(e->jump, 1);
}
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
int jpeg_write(codec::RowFeed& feed, int quality, JpegBuffer& out, JpegError& err, Bytes& strip,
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

Result<Bytes> jpeg_rows(codec::RowFeed& feed, int quality, size_t give_up_above = SIZE_MAX) {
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
    std::memcpy(&f, r.samples.data() + 4 * i, 4);
    f = std::clamp(std::isnan(f) ? 0.0f : f, 0.0f, 1.0f);
    const auto v = static_cast<std::uint16_t>(f * 65535.0f + 0.5f);
    std::memcpy(out.samples.data() + 2 * i, &v, 2);
  }
  return out;
}

// Our own PNG writer. Rows are filtered with the usual adaptive rule (the filter whose output has
// the smallest sum of absolute values) and deflated into one zlib stream. Small pictures go to
// libdeflate in one piece. Larger ones are taken a strip of rows at a time, so neither the rows
// nor their filtered form are ever held whole: each strip is filtered and deflated on a worker
// thread as an independent piece, primed with the 32 KiB before it and ended on a byte boundary,
// and the pieces join into one valid stream.

void put_be32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

void png_chunk(Bytes& out, const char* type, const std::uint8_t* data, size_t n) {
  put_be32(out, static_cast<std::uint32_t>(n));
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data, data + n);
  put_be32(out, static_cast<std::uint32_t>(libdeflate_crc32(0, out.data() + start, n + 4)));
}

// The cost the adaptive rule gives a filtered byte: its value read as signed, made positive.
inline unsigned cost(std::uint8_t v) { return std::min<unsigned>(v, 256u - v); }

// Sum of costs, in blocks short enough for 32-bit lanes.
std::uint64_t row_cost(const std::uint8_t* __restrict v, size_t n) {
  std::uint64_t total = 0;
  for (size_t at = 0; at < n; at += 1 << 16) {
    const size_t end = std::min(n, at + (size_t(1) << 16));
    std::uint32_t s = 0;
    for (size_t i = at; i < end; ++i) s += cost(v[i]);
    total += s;
  }
  return total;
}

// Filters one row (`cur`, with `prev` the row above, zeros for the first) into `out`: the filter
// byte, then the filtered bytes. `bpp` is the bytes of one pixel; `scratch` holds 4 rows. Each
// filter is its own plain loop so that the compiler can vectorise it; ties go to the lower type.
void filter_row(const std::uint8_t* __restrict cur, const std::uint8_t* __restrict prev, size_t n, size_t bpp,
                std::uint8_t* __restrict out, std::uint8_t* __restrict scratch) {
  std::uint8_t* __restrict sub = scratch;
  std::uint8_t* __restrict up = scratch + n;
  std::uint8_t* __restrict avg = scratch + 2 * n;
  std::uint8_t* __restrict pae = scratch + 3 * n;
  const size_t head = std::min(bpp, n);
  for (size_t i = 0; i < head; ++i) {  // no pixel on the left: a = c = 0
    sub[i] = cur[i];
    up[i] = static_cast<std::uint8_t>(cur[i] - prev[i]);
    avg[i] = static_cast<std::uint8_t>(cur[i] - (prev[i] >> 1));
    pae[i] = up[i];
  }
  for (size_t i = head; i < n; ++i) sub[i] = static_cast<std::uint8_t>(cur[i] - cur[i - bpp]);
  for (size_t i = head; i < n; ++i) up[i] = static_cast<std::uint8_t>(cur[i] - prev[i]);
  for (size_t i = head; i < n; ++i) avg[i] = static_cast<std::uint8_t>(cur[i] - ((cur[i - bpp] + prev[i]) >> 1));
  for (size_t i = head; i < n; ++i) {
    const int a = cur[i - bpp], b = prev[i], c = prev[i - bpp];
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    const int p = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
    pae[i] = static_cast<std::uint8_t>(cur[i] - p);
  }
  const std::uint8_t* rows[5] = {cur, sub, up, avg, pae};
  int best = 0;
  std::uint64_t best_cost = row_cost(cur, n);
  for (int f = 1; f < 5; ++f)
    if (const std::uint64_t c = row_cost(rows[f], n); c < best_cost) best_cost = c, best = f;
  out[0] = static_cast<std::uint8_t>(best);
  std::memcpy(out + 1, rows[best], n);
}

constexpr size_t PIECE = 2 << 20, WINDOW = 32768, IDAT_SIZE = 1 << 20;

// Writes the zlib stream into IDAT chunks of IDAT_SIZE bytes (the last one shorter) as it comes.
class IdatChunks {
 public:
  explicit IdatChunks(Bytes& out) : out_(out) {}
  void put(const std::uint8_t* data, size_t n) {
    while (n > 0) {
      if (fill_ == 0) open();
      const size_t k = std::min(n, IDAT_SIZE - fill_);
      out_.insert(out_.end(), data, data + k);
      crc_ = static_cast<std::uint32_t>(libdeflate_crc32(crc_, data, k));
      fill_ += k, data += k, n -= k;
      if (fill_ == IDAT_SIZE) close();
    }
  }
  void finish() {
    if (fill_ > 0) close();
  }

 private:
  void open() {
    start_ = out_.size();
    put_be32(out_, 0);
    out_.insert(out_.end(), {'I', 'D', 'A', 'T'});
    crc_ = static_cast<std::uint32_t>(libdeflate_crc32(0, "IDAT", 4));
  }
  void close() {
    for (int i = 0; i < 4; ++i) out_[start_ + i] = static_cast<std::uint8_t>(fill_ >> (24 - 8 * i));
    put_be32(out_, crc_);
    fill_ = 0;
  }
  Bytes& out_;
  size_t start_ = 0, fill_ = 0;
  std::uint32_t crc_ = 0;
};

// Raw deflate of `data`, primed with `dict`, ended on a byte boundary (or finished, when `last`).
bool deflate_piece(std::span<const std::uint8_t> data, std::span<const std::uint8_t> dict, bool last, int level,
                   int strategy, Bytes& out) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, strategy) != Z_OK) return false;
  if (!dict.empty()) deflateSetDictionary(&zs, dict.data(), static_cast<uInt>(dict.size()));
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 16);
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, last ? Z_FINISH : Z_SYNC_FLUSH);
  const bool ok = (last ? rc == Z_STREAM_END : rc == Z_OK) && zs.avail_in == 0;
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  return ok;
}

// Filtered photographs hold few repeats beyond the neighbouring byte: run-length matching codes
// them as small as the full search, many times faster. Pictures with repeated patterns gain from
// the full search; a sample from the middle of the piece tells which kind this is.
int piece_strategy(std::span<const std::uint8_t> data) {
  constexpr size_t SAMPLE = 65536;
  const auto sample = data.size() <= SAMPLE ? data : data.subspan((data.size() - SAMPLE) / 2, SAMPLE);
  Bytes rle, full;
  if (!deflate_piece(sample, {}, true, 6, Z_RLE, rle) || !deflate_piece(sample, {}, true, 6, Z_FILTERED, full))
    return Z_FILTERED;
  return full.size() * 100 < rle.size() * 99 ? Z_FILTERED : Z_RLE;
}

struct PngPiece {
  std::uint32_t y0 = 0, y1 = 0;  // the rows it codes
  std::uint32_t before = 0;      // rows above y0 held only to prime the dictionary
  Bytes raw;                     // rows y0 - before - 1 (when there is one) to y1
  Bytes deflated;
  std::uint32_t adler = 1;
  bool done = false, ok = false;
};

// Filters and deflates one piece.
void code_piece(PngPiece& p, std::uint32_t height, size_t stride, size_t bpp, bool fast) {
  const std::uint32_t first = p.y0 - p.before;
  const bool above = first > 0;
  const size_t rows = p.y1 - first;
  Bytes filtered(rows * (stride + 1)), scratch(4 * stride), zeros(above ? 0 : stride, 0);
  for (size_t i = 0; i < rows; ++i) {
    const std::uint8_t* cur = p.raw.data() + (i + above) * stride;
    const std::uint8_t* prev = i + above > 0 ? cur - stride : zeros.data();
    filter_row(cur, prev, stride, bpp, filtered.data() + i * (stride + 1), scratch.data());
  }
  Bytes().swap(p.raw);
  const size_t skip = p.before * (stride + 1);
  const std::span<const std::uint8_t> data(filtered.data() + skip, filtered.size() - skip);
  const size_t dict = std::min(WINDOW, skip);
  const int strategy = fast ? Z_FILTERED : piece_strategy(data);
  p.ok = deflate_piece(data, {filtered.data() + skip - dict, dict}, p.y1 == height, fast ? 1 : 6, strategy,
                       p.deflated);
  p.adler = static_cast<std::uint32_t>(libdeflate_adler32(1, data.data(), data.size()));
}

// Workers that take pieces in order; the caller hands them out and collects them in order.
class PieceQueue {
 public:
  PieceQueue(unsigned workers, std::function<void(PngPiece&)> work) : work_(std::move(work)) {
    for (unsigned i = 0; i < workers; ++i) pool_.emplace_back([this] { serve(); });
  }
  ~PieceQueue() {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : pool_) t.join();
  }
  void push(PngPiece* p) {
    {
      std::lock_guard lock(m_);
      todo_.push_back(p);
    }
    wake_.notify_one();
  }
  void wait(PngPiece& p) {
    std::unique_lock lock(m_);
    done_.wait(lock, [&] { return p.done; });
  }

 private:
  void serve() {
    for (;;) {
      PngPiece* p;
      {
        std::unique_lock lock(m_);
        wake_.wait(lock, [&] { return stop_ || !todo_.empty(); });
        if (todo_.empty()) return;
        p = todo_.front();
        todo_.pop_front();
      }
      work_(*p);
      {
        std::lock_guard lock(m_);
        p->done = true;
      }
      done_.notify_all();
    }
  }
  std::function<void(PngPiece&)> work_;
  std::mutex m_;
  std::condition_variable wake_, done_;
  std::deque<PngPiece*> todo_;
  std::vector<std::thread> pool_;
  bool stop_ = false;
};

Result<Bytes> png_write(codec::RowFeed& feed, bool fast) {
  const std::uint32_t width = feed.width, height = feed.height;
  const size_t bpp = channels_of(feed.layout) * sample_bytes_of(feed.layout), stride = bpp * width;
  const size_t filtered_size = (stride + 1) * height;

  int type = 6;
  switch (channels_of(feed.layout)) {
    case 1: type = 0; break;
    case 2: type = 4; break;
    case 3: type = 2; break;
  }
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // Room for the worst case, taken from the system only as it is written.
  out.reserve(filtered_size + filtered_size / 1000 + filtered_size / IDAT_SIZE * 12 + 4096);
  Bytes ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  ihdr.push_back(static_cast<std::uint8_t>(sample_bytes_of(feed.layout) * 8));
  ihdr.push_back(static_cast<std::uint8_t>(type));
  ihdr.push_back(0), ihdr.push_back(0), ihdr.push_back(0);
  png_chunk(out, "IHDR", ihdr.data(), ihdr.size());
  IdatChunks idat(out);

  if (filtered_size < 2 * PIECE) {
    Bytes raw(stride * height), filtered(filtered_size), scratch(4 * stride), zeros(stride, 0);
    if (auto got = feed.read(height, raw.data()); !got) return fail(got.error());
    for (std::uint32_t y = 0; y < height; ++y)
      filter_row(raw.data() + y * stride, y ? raw.data() + (y - 1) * stride : zeros.data(), stride, bpp,
                 filtered.data() + y * (stride + 1), scratch.data());
    libdeflate_compressor* z = libdeflate_alloc_compressor(fast ? 1 : 6);
    if (!z) return fail("out of memory");
    Bytes stream(libdeflate_zlib_compress_bound(z, filtered.size()));
    stream.resize(libdeflate_zlib_compress(z, filtered.data(), filtered.size(), stream.data(), stream.size()));
    libdeflate_free_compressor(z);
    if (stream.empty()) return fail("the PNG encoder failed");
    idat.put(stream.data(), stream.size());
  } else {
    // Pieces of whole rows, as many as PIECE goes into the whole (so each holds PIECE or more).
    const size_t count = std::min<size_t>(filtered_size / PIECE, height);
    const auto piece_rows = static_cast<std::uint32_t>((height + count - 1) / count);
    const auto window_rows = static_cast<std::uint32_t>((WINDOW + stride) / (stride + 1));
    const unsigned cores = std::clamp(cores_for_one(), 1u, 8u);
    const size_t in_flight = cores + 2;
    std::deque<PngPiece> pieces;
    PieceQueue queue(cores, [&](PngPiece& p) { code_piece(p, height, stride, bpp, fast); });
    const std::uint8_t header[2] = {0x78, static_cast<std::uint8_t>(fast ? 0x01 : 0x9C)};
    idat.put(header, 2);
    std::uint32_t adler = 1;
    size_t coded = 0;
    bool failed = false;
    auto collect = [&] {
      PngPiece& p = pieces.front();
      queue.wait(p);
      failed = failed || !p.ok;
      if (!failed) idat.put(p.deflated.data(), p.deflated.size());
      const size_t length = size_t(p.y1 - p.y0) * (stride + 1);
      adler = static_cast<std::uint32_t>(adler32_combine(adler, p.adler, static_cast<z_off_t>(length)));
      coded += length;
      pieces.pop_front();
    };
    Bytes carry;  // the last rows read, which the next piece needs above its own
    std::string error;
    for (std::uint32_t y0 = 0; y0 < height && error.empty(); y0 += piece_rows) {
      if (pieces.size() >= in_flight) collect();
      PngPiece& p = pieces.emplace_back();
      p.y0 = y0;
      p.y1 = std::min(height, y0 + piece_rows);
      p.before = std::min(y0 > 0 ? y0 - 1 : 0, window_rows);
      const std::uint32_t held = p.before + (y0 > 0);
      p.raw.resize(size_t(held + p.y1 - y0) * stride);
      if (held > 0) std::memcpy(p.raw.data(), carry.data() + carry.size() - held * stride, held * stride);
      if (auto got = feed.read(p.y1 - y0, p.raw.data() + held * stride); !got) {
        error = got.error();
        pieces.pop_back();
        break;
      }
      const size_t keep = std::min<size_t>(window_rows + 1, p.y1) * stride;
      carry.assign(p.raw.end() - keep, p.raw.end());
      queue.push(&p);
    }
    while (!pieces.empty()) collect();
    if (!error.empty()) return fail(error);
    if (failed) return fail("the PNG encoder failed");
    std::uint8_t tail[4];
    for (int i = 0; i < 4; ++i) tail[i] = static_cast<std::uint8_t>(adler >> (24 - 8 * i));
    idat.put(tail, 4);
  }
  idat.finish();
  png_chunk(out, "IEND", nullptr, 0);
  return out;
}

// ---- TIFF ----------------------------------------------------------------------------------

struct TiffSink {
  Bytes data;
  std::uint64_t pos = 0;
  std::string error;
};

tmsize_t tiff_read(thandle_t h, void* buf, tmsize_t n) {
  auto* s = static_cast<TiffSink*>(h);
  if (s->pos >= s->data.size()) return 0;
  const size_t k = std::min<size_t>(static_cast<size_t>(n), s->data.size() - s->pos);
  std::memcpy(buf, s->data.data() + s->pos, k);
  s->pos += k;
  return static_cast<tmsize_t>(k);
}
tmsize_t tiff_write(thandle_t h, void* buf, tmsize_t n) {
  auto* s = static_cast<TiffSink*>(h);
  const size_t end = s->pos + static_cast<size_t>(n);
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
  const std::int64_t to = base + static_cast<std::int64_t>(off);
  if (to < 0) return static_cast<toff_t>(-1);
  s->pos = static_cast<std::uint64_t>(to);
  return s->pos;
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffSink*>(h)->data.size(); }
int tiff_map(thandle_t, void**, toff_t*) { return 0; }
void tiff_unmap(thandle_t, void*, toff_t) {}
int tiff_error(TIFF*, void* user, const char* module, const char* fmtx, va_list ap) {
  auto* s = static_cast<TiffSink*>(user);
  char text[512];
  std::vsnprintf(text, sizeof text, fmtx, ap);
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
  if (r.layout == Layout::Gray8 || r.layout == Layout::Rgb8) return r;
  if (r.layout == Layout::Gray16) return convert_layout(r, Layout::Gray8);
  return flatten_rgb(r);
}

}  // namespace

Result<Bytes> encode_jpeg(const Raster& in, int quality) { return encode_jpeg(in, quality, SIZE_MAX); }

Result<Bytes> encode_jpeg(const Raster& in, int quality, size_t give_up_above) {
  if (auto ok = check_sides(in, JPEG_MAX_DIMENSION, "JPEG"); !ok) return std::unexpected(ok.error());
  const bool direct = in.layout == Layout::Gray8 || in.layout == Layout::Rgb8;
  Raster converted;
  if (!direct) converted = gray_or_rgb8(in);
  const Raster& r = direct ? in : converted;
  codec::RowFeed feed = raster_rows(r);
  return jpeg_rows(feed, quality, give_up_above);
}

Result<Bytes> codec::encode_jpeg_rows(RowFeed& rows, int quality) {
  if (auto ok = check_size(rows.width, rows.height, JPEG_MAX_DIMENSION, "JPEG"); !ok) return std::unexpected(ok.error());
  return jpeg_rows(rows, quality);
}

Result<Bytes> encode_png(const Raster& in, bool fast) {
  if (auto ok = check_sides(in, 0x7fffffff, "PNG"); !ok) return std::unexpected(ok.error());
  const bool is_float = sample_bytes_of(in.layout) == 4;
  Raster deep;
  if (is_float) deep = float_to_16(in);
  // PNG holds 16-bit samples big-endian.
  codec::RowFeed feed = raster_rows(is_float ? deep : in, true);
  return png_write(feed, fast);
}

Result<Bytes> codec::encode_png_rows(RowFeed& rows) {
  if (auto ok = check_size(rows.width, rows.height, 0x7fffffff, "PNG"); !ok) return std::unexpected(ok.error());
  return png_write(rows, false);
}

namespace {

Result<Bytes> tiff_write(codec::RowFeed& feed) {
  TiffSink sink;
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(opts, tiff_error, &sink);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, tiff_quiet, nullptr);
  TIFF* tif = TIFFClientOpenExt("memory", "w", &sink, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size,
                                tiff_map, tiff_unmap, opts);
  TIFFOpenOptionsFree(opts);
  if (!tif) return fail(sink.error.empty() ? "the TIFF encoder failed" : sink.error);

  const int ch = channels_of(feed.layout);
  const int bits = sample_bytes_of(feed.layout) * 8;
  const bool is_float = bits == 32;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, feed.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, feed.height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, ch);
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, is_float ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, ch <= 2 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  TIFFSetField(tif, TIFFTAG_PREDICTOR, is_float ? PREDICTOR_FLOATINGPOINT : PREDICTOR_HORIZONTAL);
  if (has_alpha(feed.layout)) {
    const std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
  const size_t stride = static_cast<size_t>(feed.width) * ch * sample_bytes_of(feed.layout);
  std::vector<std::uint8_t> row(stride);  // the predictor works in place on the row it is given
  bool ok = true;
  std::string error;
  for (std::uint32_t y = 0; y < feed.height && ok; ++y) {
    if (auto got = feed.read(1, row.data()); !got) {
      error = got.error();
      break;
    }
    ok = TIFFWriteScanline(tif, row.data(), y, 0) == 1;
  }
  ok = ok && error.empty() && TIFFWriteDirectory(tif) == 1;
  TIFFClose(tif);
  if (!error.empty()) return fail(error);
  if (!ok) return fail(sink.error.empty() ? "the TIFF encoder failed" : sink.error);
  return std::move(sink.data);
}

}  // namespace

Result<Bytes> encode_tiff(const Raster& r) {
  if (auto ok = check_sides(r, 0xffffffffu, "TIFF"); !ok) return std::unexpected(ok.error());
  codec::RowFeed feed = raster_rows(r);
  return tiff_write(feed);
}

Result<Bytes> codec::encode_tiff_rows(RowFeed& rows) { return tiff_write(rows); }

namespace {

// libimagequant 2.17 loses row buffers of pictures above 4,194,304 pixels, where it keeps no
// whole copy of its own (each later pass allocates the buffer anew over the last one). Its blocks
// are counted here, and whatever it still holds once every object of it is destroyed is freed.
class LiqHeap {
 public:
  LiqHeap() : section_(section_mutex()) {}
  ~LiqHeap() {
    std::scoped_lock lock(mutex());
    for (void* p : live()) std::free(p);
    live().clear();
  }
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

}  // namespace

Result<Bytes> encode_gif(const Raster& in) {
  if (auto ok = check_sides(in, 65535, "GIF"); !ok) return std::unexpected(ok.error());
  Raster r = convert_layout(in, Layout::Rgba8);
  // GIF has one fully transparent index and no partial alpha: threshold at half.
  bool any_clear = false;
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
    LiqHeap heap;
    liq_attr* attr = liq_attr_create_with_allocator(LiqHeap::allocate, LiqHeap::release);
    if (!attr) return fail("out of memory");
    liq_image* img = liq_image_create_rgba(attr, r.samples.data(), static_cast<int>(r.width),
                                           static_cast<int>(r.height), 0);
    liq_result* res = nullptr;
    qerr = img ? liq_image_quantize(img, attr, &res) : LIQ_OUT_OF_MEMORY;
    if (qerr == LIQ_OK) qerr = liq_write_remapped_image(res, img, indices.data(), indices.size());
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
    if (clear_index >= 0)
      for (auto& ix : indices)
        if (pal.entries[ix].a < 128) ix = static_cast<std::uint8_t>(clear_index);
  }

  int map_size = 2;
  while (map_size < static_cast<int>(pal.count)) map_size *= 2;
  std::vector<GifColorType> colors(map_size, GifColorType{0, 0, 0});
  for (unsigned i = 0; i < pal.count; ++i) colors[i] = {pal.entries[i].r, pal.entries[i].g, pal.entries[i].b};

  Bytes out;
  int gerr = 0;
  GifFileType* gif = EGifOpen(
      &out,
      [](GifFileType* g, const GifByteType* data, int n) {
        auto* o = static_cast<Bytes*>(g->UserData);
        o->insert(o->end(), data, data + n);
        return n;
      },
      &gerr);
  if (!gif) return fail(fmt::format("the GIF encoder failed: {}", GifErrorString(gerr)));
  ColorMapObject* cmap = GifMakeMapObject(map_size, colors.data());
  bool ok = cmap != nullptr;
  EGifSetGifVersion(gif, true);
  ok = ok && EGifPutScreenDesc(gif, static_cast<int>(r.width), static_cast<int>(r.height), 8, 0, cmap) == GIF_OK;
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
  int werr = ok ? 0 : gif->Error;
  int cerr = 0;
  if (EGifCloseFile(gif, &cerr) != GIF_OK && ok) ok = false, werr = cerr;  // frees gif either way
  GifFreeMapObject(cmap);
  if (!ok) {
    const char* text = GifErrorString(werr);
    return fail(fmt::format("the GIF encoder failed: {}", text ? text : "unknown error"));
  }
  return out;
}

namespace {
void put16(Bytes& b, unsigned v) { b.push_back(v & 0xff), b.push_back((v >> 8) & 0xff); }
void put32(Bytes& b, std::uint32_t v) { put16(b, v & 0xffff), put16(b, v >> 16); }
}  // namespace

Result<Bytes> encode_bmp(const Raster& in) {
  if (auto ok = check_sides(in, 0x7fffffff, "BMP"); !ok) return std::unexpected(ok.error());
  const std::uint64_t pixels = std::uint64_t(in.width) * in.height * 4;
  constexpr std::uint32_t header = 14 + 108;  // file header and BITMAPV4HEADER
  if (pixels + header > 0xffffffffu) return fail("the picture is too large for BMP");
  Raster r = convert_layout(in, Layout::Rgba8);
  Bytes b;
  b.reserve(header + pixels);
  b.push_back('B'), b.push_back('M');
  put32(b, static_cast<std::uint32_t>(header + pixels));
  put32(b, 0);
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
  put32(b, 0x00ff0000), put32(b, 0x0000ff00), put32(b, 0x000000ff), put32(b, 0xff000000);
  put32(b, 0x73524742);  // 'sRGB'
  b.resize(b.size() + 36 + 12, 0);  // endpoints and gamma, unused with sRGB
  const size_t stride = r.row_bytes();
  for (std::uint32_t y = r.height; y-- > 0;) {
    const std::uint8_t* p = r.samples.data() + stride * y;
    for (std::uint32_t x = 0; x < r.width; ++x, p += 4) b.push_back(p[2]), b.push_back(p[1]), b.push_back(p[0]), b.push_back(p[3]);
  }
  return b;
}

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
  // Opaque RGB goes in as it is: libwebp codes it exactly as the same pixels with an opaque alpha,
  // without a copy of the picture at four bytes a pixel.
  const bool direct = in.layout == Layout::Rgba8 || in.layout == Layout::Rgb8;
  Raster converted;
  if (!direct) converted = convert_layout(in, Layout::Rgba8);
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
  const bool imported = rgb ? WebPPictureImportRGB(&pic, r.samples.data(), static_cast<int>(3 * r.width))
                            : WebPPictureImportRGBA(&pic, r.samples.data(), static_cast<int>(4 * r.width));
  if (!imported) {
    WebPPictureFree(&pic);
    return fail("the WebP encoder is out of memory");
  }
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  pic.writer = WebPMemoryWrite;
  pic.custom_ptr = &writer;
  const bool ok = WebPEncode(&config, &pic) != 0;
  const int code = pic.error_code;
  WebPPictureFree(&pic);
  Bytes out;
  if (ok) out.assign(writer.mem, writer.mem + writer.size);
  WebPMemoryWriterClear(&writer);
  if (!ok) return fail(fmt::format("the WebP encoder failed: {}", webp_error_text(code)));
  return out;
}

Result<Bytes> encode_picture(const Raster& r, bool keep_transparency, std::uint8_t quality) {
  if (keep_transparency) return encode_png(convert_layout(r, Layout::Rgba8), true);
  return encode_jpeg(flatten_rgb(r), std::clamp<int>(quality, 1, 100));
}

}  // namespace tw
