/*
 * Builds a PDF with one A4 page for each picture and publishes it beside the first one. Files are
 * read first, then JPEGs that can be embedded unchanged are test-decoded on several threads, and
 * after that each picture is turned into page data in the order given. An upright gray or RGB JPEG
 * keeps its own bytes; other pictures are decoded, flattened to RGB and deflated. If that fails,
 * the picture gets a second try through a converted copy. The writer appends objects to one buffer
 * and notes their offsets, so the cross-reference table has to come last.
 */
#include "engine/pdf.hpp"

#include <libdeflate.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/codecs.hpp"
#include "engine/names.hpp"
#include "engine/picture.hpp"
#include "engine/process.hpp"
#include "engine/publish.hpp"
#include "engine/raster.hpp"

namespace tw {

std::string pdf_number(float v) {
  // Fixed notation: PDF has no exponent form. Shortest round trip keeps 595.28 as 595.28.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  // Text that doesn't fit the buffer becomes "0", so the operand count in the content stream stays
  // right.
  if (ec != std::errc{}) return "0";
  return std::string(buf, end);
}

namespace {

constexpr float A4_LONG = 841.89f;
constexpr float A4_SHORT = 595.28f;

// Grows the document in one buffer. Objects may be opened in any order, but each must be closed
// before the next is opened, and each number up to the highest needs its object before the table
// is written.
class Writer {
 public:
  void raw(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
  void raw(std::span<const std::uint8_t> s) { out_.insert(out_.end(), s.begin(), s.end()); }
  size_t size() const { return out_.size(); }

  // "N 0 obj\n"; remembers where object N begins.
  void open(std::uint32_t number) {
    // Numbers can arrive out of order: the first page opens 5, then 4, then 3, and objects 1 and 2
    // come at the very end. Slots skipped so far hold 0 until their object is opened.
    if (offsets_.size() <= number) offsets_.resize(number + 1, 0);
    offsets_[number] = out_.size();
    raw(fmt::format("{} 0 obj\n", number));
  }
  void close() { raw("\nendobj\n\n"); }

  void stream(std::string_view dict_rest, std::span<const std::uint8_t> data) {
    // Length counts the data alone; the line break written before endstream is not part of it.
    raw(fmt::format("<<\n  /Length {}\n{}>>\nstream\n", data.size(), dict_rest));
    raw(data);
    raw("\nendstream");
  }

  void xref_and_trailer() {
    const size_t xref = out_.size();
    const size_t count = offsets_.size();
    // A table entry must be exactly 20 bytes, which is why the offset is padded to ten digits and
    // the line ends in two characters. Entry 0 is the head of the free list, so the loop starts at
    // 1.
    raw(fmt::format("xref\n0 {}\n0000000000 65535 f\r\n", count));
    for (size_t n = 1; n < count; ++n) raw(fmt::format("{:010} 00000 n\r\n", offsets_[n]));
    raw(fmt::format("trailer\n<<\n  /Size {}\n  /Root 1 0 R\n>>\nstartxref\n{}\n%%EOF", count, xref));
  }

  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
  std::vector<size_t> offsets_{0};
};

struct Placement {
  float page_w, page_h;  // W, H
  float a, d, e, f;      // the operands of "cm": a 0 0 d e f
};

// Fits the picture inside the page, centred and with its proportions kept; small pictures are
// enlarged. A square one gets a portrait page. For 4000 x 3000 the page is 841.89 x 595.28, the
// height limits the scale to about 0.1984, and the picture becomes 793.71 x 595.28 with e about
// 24.09 and f 0.
Placement place(std::uint32_t w, std::uint32_t h) {
  Placement p{};
  p.page_w = w > h ? A4_LONG : A4_SHORT;
  p.page_h = w > h ? A4_SHORT : A4_LONG;
  const float fw = static_cast<float>(w), fh = static_cast<float>(h);
  const float sx = p.page_w / fw, sy = p.page_h / fh;
  float s = std::fmin(sx, sy);
  if (std::isnan(s)) s = sx;
  p.a = fw * s;
  p.d = fh * s;
  p.e = (p.page_w - p.a) * 0.5f;
  p.f = (p.page_h - p.d) * 0.5f;
  return p;
}

}  // namespace

Bytes pdf_document(std::span<const PdfImage> images) {
  Writer w;
  w.raw(std::string_view("%PDF-1.7\n%\x80\x80\x80\x80\n\n", 16));
  std::string kids;
  for (size_t i = 0; i < images.size(); ++i) {
    const PdfImage& im = images[i];
    // Three numbers for each picture, after the catalog (1) and the page tree (2): the page, its
    // content and its image. Picture 0 gets 3, 4, 5 and picture 1 gets 6, 7, 8.
    const auto page = static_cast<std::uint32_t>(3 * i + 3);
    const Placement p = place(im.width, im.height);

    w.open(page + 2);
    w.stream(fmt::format("  /Type /XObject\n  /Subtype /Image\n  /Filter /{}\n  /Width {}\n  /Height {}\n"
                         "  /BitsPerComponent 8\n  /ColorSpace /{}\n",
                         im.filter == PdfFilter::DCTDecode ? "DCTDecode" : "FlateDecode", im.width, im.height,
                         im.gray ? "DeviceGray" : "DeviceRGB"),
             im.data);
    w.close();

    // An image is drawn in a unit square, so the matrix stretches it to a by d points and moves
    // its lower left corner to (e, f).
    const std::string content = fmt::format("{} 0 0 {} {} {} cm\n/Im Do", pdf_number(p.a), pdf_number(p.d),
                                            pdf_number(p.e), pdf_number(p.f));
    w.open(page + 1);
    w.stream("", std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
    w.close();

    w.open(page);
    w.raw(fmt::format("<<\n  /Type /Page\n  /MediaBox [0 0 {} {}]\n  /Parent 2 0 R\n  /Contents {} 0 R\n"
                      "  /Resources <<\n    /XObject <<\n      /Im {} 0 R\n    >>\n  >>\n>>",
                      pdf_number(p.page_w), pdf_number(p.page_h), page + 1, page + 2));
    w.close();

    kids += fmt::format("{}{} 0 R", i ? " " : "", page);
  }
  w.open(1);
  w.raw("<<\n  /Type /Catalog\n  /Pages 2 0 R\n>>");
  w.close();
  // Written after the loop because Kids needs the page references, such as "3 0 R 6 0 R" for two
  // pictures.
  w.open(2);
  w.raw(fmt::format("<<\n  /Type /Pages\n  /Count {}\n  /Kids [{}]\n>>", images.size(), kids));
  w.close();
  w.xref_and_trailer();
  return w.take();
}

namespace {

Result<Bytes> zlib_level6(std::span<const std::uint8_t> data) {
  std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> c(libdeflate_alloc_compressor(6),
                                                                                   libdeflate_free_compressor);
  if (!c) return std::unexpected(os_error_text(ENOMEM));
  // With the worst-case size reserved, the compressor has room for any input. It wraps its output
  // as zlib data, the form FlateDecode reads.
  Bytes out(libdeflate_zlib_compress_bound(c.get(), data.size()));
  const size_t n = libdeflate_zlib_compress(c.get(), data.data(), data.size(), out.data(), out.size());
  if (n == 0) return std::unexpected(std::string("the picture could not be compressed"));
  out.resize(n);
  // A document holds every picture until it is written; give back what a flat picture left over.
  if (n < out.capacity() / 4 * 3) out.shrink_to_fit();
  return out;
}

// The header of a JPEG that goes into a PDF as it is (upright, gray or RGB); nothing for any
// other picture, an error for a damaged header.
std::optional<Result<codec::JpegHeader>> unchanged_jpeg(std::span<const std::uint8_t> bytes) {
  if (sniff_picture(bytes) != PictureFormat::Jpeg) return std::nullopt;
  auto header = codec::read_jpeg_header(bytes);
  if (!header) return header;
  auto orientation = picture_orientation(bytes, PictureFormat::Jpeg);
  if (!orientation) return std::unexpected(std::move(orientation.error()));
  // PDF viewers ignore the orientation tag inside a JPEG, so a turned picture must be decoded
  // instead of embedded.
  if (*orientation != 1 || !(header->gray || header->rgb)) return std::nullopt;
  return header;
}

// Embedded as it is, a JPEG that ends early would be a blank page: it must decode whole.
Result<void> decodes_whole(std::span<const std::uint8_t> bytes) {
  if (auto whole = codec::read_jpeg_header(bytes, true); !whole) return std::unexpected(std::move(whole.error()));
  return {};
}

// `owned`, when given, holds the same bytes and may be taken instead of copied; `whole`, when
// given, is decodes_whole's answer worked out beforehand.
Result<PdfImage> make_pdf_image(std::span<const std::uint8_t> bytes, Bytes* owned,
                                const Result<void>* whole = nullptr) {
  if (auto header = unchanged_jpeg(bytes)) {
    if (!*header) return std::unexpected(std::move(header->error()));
    if (auto ok = whole ? *whole : decodes_whole(bytes); !ok) return std::unexpected(ok.error());
    PdfImage im;
    // Moving comes last in this branch: every check that reads the bytes is over, and a failure
    // above leaves the owner's bytes in place.
    im.data = owned ? std::move(*owned) : Bytes(bytes.begin(), bytes.end());
    im.width = (*header)->width;
    im.height = (*header)->height;
    im.gray = (*header)->gray;
    im.filter = PdfFilter::DCTDecode;
    return im;
  }
  auto decoded = decode_picture(bytes);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  Raster rgb = decoded->layout == Layout::Rgb8 ? std::move(*decoded) : flatten_rgb(*decoded);
  // Frees the decoded samples before compression, so a flattened picture isn't held twice.
  decoded->samples = {};
  auto data = zlib_level6(rgb.samples);
  if (!data) return std::unexpected(std::move(data.error()));
  PdfImage im;
  im.data = std::move(*data);
  im.width = rgb.width;
  im.height = rgb.height;
  return im;
}

}  // namespace

// The caller keeps its bytes, so an embedded JPEG is copied.
Result<PdfImage> pdf_image(std::span<const std::uint8_t> bytes) { return make_pdf_image(bytes, nullptr); }

Result<std::string> pictures_to_pdf(std::span<const std::string> paths) {
  if (paths.empty()) return std::unexpected(std::string("no pictures to make a PDF of"));
  std::vector<Result<Bytes>> files;
  files.reserve(paths.size());
  // A failed read is only stored here. The loop further down reports it, so the error returned
  // belongs to the earliest failing path, whatever the threads do.
  for (const std::string& path : paths) files.push_back(read_file(path));
  // Checking that a JPEG decodes whole costs most of a many-photo PDF: the checks run on several
  // cores, the rest in order as before.
  std::vector<std::optional<Result<void>>> whole(paths.size());
  {
    std::atomic<size_t> next = 0;
    auto check = [&] {
      // The atomic counter hands each index to one thread, so no two threads write the same slot
      // of whole, and files is only read meanwhile.
      for (size_t i; (i = next++) < files.size();) {
        if (!files[i]) continue;
        if (auto header = unchanged_jpeg(*files[i]); header && *header) whole[i] = decodes_whole(*files[i]);
      }
    };
    std::vector<std::thread> pool;
    const size_t workers = std::min<size_t>(cores_for_one(), paths.size());
    // Starts at 1 because the calling thread works too; a single picture starts no extra thread.
    for (size_t w = 1; w < workers; ++w) pool.emplace_back(check);
    check();
    // The threads use local variables by reference and fill whole, so all must end before this
    // block does.
    for (auto& t : pool) t.join();
  }
  std::vector<PdfImage> images;
  images.reserve(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    auto& bytes = files[i];
    if (!bytes) return std::unexpected(fmt::format("{}: {}", file_name_of(path), bytes.error()));
    // An empty slot passes null: the picture is no JPEG to embed, or its header is damaged, and
    // make_pdf_image finds that out again itself.
    auto image = make_pdf_image(*bytes, &*bytes, whole[i] ? &*whole[i] : nullptr);
    if (!image) {
      *bytes = {};
      auto converted = sips_jpeg(path);
      // When the conversion fails as well, the message is built from the first error, not from the
      // converter's.
      if (!converted) return std::unexpected(unreadable_text(file_name_of(path), image.error()));
      image = make_pdf_image(*converted, &*converted);
      if (!image) return std::unexpected(fmt::format("{}: {}", file_name_of(path), image.error()));
    }
    images.push_back(std::move(*image));
  }
  const Bytes document = pdf_document(images);
  // The document has its own copy of the picture data, so this memory can go before publishing.
  images = {};
  auto published = publish_bytes(paths.front(), "", "pdf", document);
  if (!published) return std::unexpected(fmt::format("{}: {}", file_name_of(paths.front()), published.error()));
  return published;
}

}  // namespace tw
