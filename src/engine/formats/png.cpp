// PNG: decoding through libpng, whole or a few rows at a time; encoding with our own writer, which
// filters and deflates strips of rows on several threads.
#include <algorithm>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

#include "engine/codecs.hpp"
#include "engine/formats/support.hpp"
#include "engine/picture.hpp"

namespace tw {
namespace codec {
namespace {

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
bool png_open(PngRows& p, Failure* error) {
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
bool png_read(PngRows& p, std::uint32_t rows, std::uint8_t* to, Failure* error) {
  if (setjmp(png_jmpbuf(p.png))) {
    *error = p.src.error;
    return false;
  }
  const size_t stride = png_get_rowbytes(p.png, p.info);
  for (std::uint32_t y = 0; y < rows; ++y) png_read_row(p.png, to + y * stride, nullptr);
  return true;
}

}  // namespace

Result<Raster> decode_png(In b) {
  PngRows p(b);
  Failure error;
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
  Failure error;
  if (!png_open(*p, &error)) return std::unexpected(error);
  if (p->passes > 1) return std::unexpected(std::string("an interlaced png is read whole"));
  return RowFeed{p->width, p->height, p->layout, [p](std::uint32_t rows, std::uint8_t* to) -> Result<void> {
                   Failure e;
                   if (!png_read(*p, rows, to, &e)) return std::unexpected(e);
                   return {};
                 }};
}

namespace {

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
// thread as an independent piece, ended on a byte boundary, and the pieces join into one valid
// stream.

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

// libdeflate's search, for the pieces where it pays for its time. libdeflate always ends a stream
// with a final block; a piece that others follow has that block's mark cleared and an empty stored
// block added, as a sync flush would. zlib's inflate, stopping at block boundaries, finds both bits.
bool libdeflate_piece(std::span<const std::uint8_t> data, bool last, Bytes& out) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  if (!c) return false;
  out.resize(libdeflate_deflate_compress_bound(c, data.size()) + 5);
  out.resize(libdeflate_deflate_compress(c, data.data(), data.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  if (out.empty()) return false;
  if (last) return true;
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) return false;
  std::uint8_t sink[1 << 16];
  zs.next_in = out.data();
  zs.avail_in = static_cast<uInt>(out.size());
  size_t header = 0, end = 0;  // bit positions: the final block's header, the end of its last code
  for (;;) {
    zs.next_out = sink;
    zs.avail_out = sizeof sink;
    const int rc = inflate(&zs, Z_BLOCK);
    if (rc != Z_OK && !(rc == Z_BUF_ERROR && zs.avail_in > 0)) break;
    if (!(zs.data_type & 128)) continue;
    const size_t at = (out.size() - zs.avail_in) * 8 - (zs.data_type & 63);
    if (zs.data_type & 64) {
      end = at;
      break;
    }
    header = at;
  }
  inflateEnd(&zs);
  if (end == 0) return false;
  out[header / 8] &= static_cast<std::uint8_t>(~(1u << (header % 8)));
  out.resize((end + 7) / 8);
  if (end % 8) out.back() &= static_cast<std::uint8_t>((1u << (end % 8)) - 1);
  // The stored block's three header bits are zeros: in the last byte's free bits when they suffice.
  if (end % 8 == 0 || end % 8 > 5) out.push_back(0);
  out.insert(out.end(), {0x00, 0x00, 0xFF, 0xFF});
  return true;
}

// The same with ISA-L's igzip, several times faster. `window_bits` bounds how far back a match may
// reach: 0 for the whole 32 KiB.
bool igzip_piece(std::span<const std::uint8_t> data, std::span<const std::uint8_t> dict, bool last, int window_bits,
                 Bytes& out) {
  isal_zstream zs;
  isal_deflate_init(&zs);
  Bytes level_buf(ISAL_DEF_LVL1_EXTRA_LARGE);
  zs.level = 1;
  zs.level_buf = level_buf.data();
  zs.level_buf_size = static_cast<std::uint32_t>(level_buf.size());
  zs.hist_bits = static_cast<std::uint16_t>(window_bits);
  zs.end_of_stream = last;
  zs.flush = last ? NO_FLUSH : SYNC_FLUSH;
  if (!dict.empty() && isal_deflate_set_dict(&zs, const_cast<std::uint8_t*>(dict.data()),
                                             static_cast<std::uint32_t>(dict.size())) != COMP_OK)
    return false;
  zs.next_in = const_cast<std::uint8_t*>(data.data());
  zs.avail_in = static_cast<std::uint32_t>(data.size());
  out.resize(data.size() + data.size() / 16 + 1024);
  size_t written = 0;
  for (;;) {
    zs.next_out = out.data() + written;
    zs.avail_out = static_cast<std::uint32_t>(out.size() - written);
    if (isal_deflate(&zs) != COMP_OK) return false;
    written = out.size() - zs.avail_out;
    const bool done = last ? zs.internal_state.state == ZSTATE_END
                           : zs.avail_in == 0 && zs.internal_state.state == ZSTATE_NEW_HDR;
    if (done) break;
    out.resize(out.size() * 2);
  }
  out.resize(written);
  return true;
}

// How a piece is deflated. Filtered photographs hold few repeats beyond the neighbouring pixels:
// igzip with a window of a few bytes codes them smaller than with the whole window. Pictures with
// repeated patterns want the whole window, and some gain enough from libdeflate's lazy search to be
// worth its time. Trial runs on a sample from the middle of the piece tell which.
enum class Coder { IgzipNear, IgzipFar, Libdeflate };
constexpr int NEAR_BITS = 2;

Coder piece_coder(std::span<const std::uint8_t> data) {
  constexpr size_t SAMPLE = 65536;
  const auto sample = data.size() <= SAMPLE ? data : data.subspan((data.size() - SAMPLE) / 2, SAMPLE);
  Bytes near, far, full;
  if (!igzip_piece(sample, {}, true, NEAR_BITS, near) || !igzip_piece(sample, {}, true, 0, far) ||
      !libdeflate_piece(sample, true, full))
    return Coder::Libdeflate;
  const size_t best = std::min(near.size(), far.size());
  // libdeflate takes some ten times igzip's time: only a clear gain buys it.
  if (full.size() * 103 < best * 100) return Coder::Libdeflate;
  return near.size() <= far.size() ? Coder::IgzipNear : Coder::IgzipFar;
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
  const std::span<const std::uint8_t> before(filtered.data() + skip - dict, dict);
  const bool last = p.y1 == height;
  const Coder coder = fast ? Coder::IgzipFar : piece_coder(data);
  p.ok = coder == Coder::Libdeflate
             ? libdeflate_piece(data, last, p.deflated)
             : igzip_piece(data, before, last, coder == Coder::IgzipNear ? NEAR_BITS : 0, p.deflated);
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

Result<Bytes> png_write(RowFeed& feed, bool fast) {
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

}  // namespace

Result<Bytes> encode_png_rows(RowFeed& rows) {
  if (auto ok = check_size(rows.width, rows.height, 0x7fffffff, "PNG"); !ok) return std::unexpected(ok.error());
  return png_write(rows, false);
}

}  // namespace codec

Result<Bytes> encode_png(const Raster& in, bool fast) {
  if (auto ok = check_sides(in, 0x7fffffff, "PNG"); !ok) return std::unexpected(ok.error());
  const bool is_float = sample_bytes_of(in.layout) == 4;
  Raster deep;
  if (is_float) deep = codec::float_to_16(in);
  // PNG holds 16-bit samples big-endian.
  codec::RowFeed feed = raster_rows(is_float ? deep : in, true);
  return codec::png_write(feed, fast);
}

}  // namespace tw
