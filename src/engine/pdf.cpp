#include "engine/pdf.hpp"

#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <string_view>
#include <vector>

#include "engine/pending.hpp"

namespace tw {

std::string pdf_number(float v) {
  // Fixed notation: PDF has no exponent form. Shortest round trip keeps 595.28 as 595.28.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc{}) return "0";
  return std::string(buf, end);
}

namespace {

constexpr float A4_LONG = 841.89f;
constexpr float A4_SHORT = 595.28f;

class Writer {
 public:
  void raw(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
  void raw(std::span<const std::uint8_t> s) { out_.insert(out_.end(), s.begin(), s.end()); }
  size_t size() const { return out_.size(); }

  // "N 0 obj\n"; remembers where object N begins.
  void open(std::uint32_t number) {
    if (offsets_.size() <= number) offsets_.resize(number + 1, 0);
    offsets_[number] = out_.size();
    raw(fmt::format("{} 0 obj\n", number));
  }
  void close() { raw("\nendobj\n\n"); }

  void stream(std::string_view dict_rest, std::span<const std::uint8_t> data) {
    raw(fmt::format("<<\n  /Length {}\n{}>>\nstream\n", data.size(), dict_rest));
    raw(data);
    raw("\nendstream");
  }

  void xref_and_trailer() {
    const size_t xref = out_.size();
    const size_t count = offsets_.size();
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
    const auto page = static_cast<std::uint32_t>(3 * i + 3);
    const Placement p = place(im.width, im.height);

    w.open(page + 2);
    w.stream(fmt::format("  /Type /XObject\n  /Subtype /Image\n  /Filter /{}\n  /Width {}\n  /Height {}\n"
                         "  /BitsPerComponent 8\n  /ColorSpace /{}\n",
                         im.filter == PdfFilter::DCTDecode ? "DCTDecode" : "FlateDecode", im.width, im.height,
                         im.gray ? "DeviceGray" : "DeviceRGB"),
             im.data);
    w.close();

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
  w.open(2);
  w.raw(fmt::format("<<\n  /Type /Pages\n  /Count {}\n  /Kids [{}]\n>>", images.size(), kids));
  w.close();
  w.xref_and_trailer();
  return w.take();
}

Result<std::string> pictures_to_pdf(std::span<const std::string> paths) {
  return std::unexpected(not_available(paths.front(), "making a PDF"));
}

}  // namespace tw
