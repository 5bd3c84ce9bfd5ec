#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "engine/pdf.hpp"
#include "support.hpp"

using namespace tw;

namespace {

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

PdfImage image(std::uint32_t w, std::uint32_t h, std::string data = "ABC", bool gray = false,
               PdfFilter filter = PdfFilter::DCTDecode) {
  return PdfImage{bytes_of(data), w, h, gray, filter};
}

}  // namespace

TEST(PdfNumber, ShortestSinglePrecisionWithoutExponent) {
  const std::vector<std::pair<float, std::string>> cases = {
      {0.0f, "0"},           {595.28f, "595.28"}, {841.89f, "841.89"},       {420.945f, "420.945"},
      {87.16751f, "87.16751"}, {123.30499f, "123.30499"}, {2.0f, "2"},     {0.5f, "0.5"},
      {16777216.0f, "16777216"}, {3.0517578e-05f, "0.000030517578"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(pdf_number(v), want) << v;
}

TEST(PdfDocument, OnePageByteForByte) {
  const PdfImage one[] = {image(1000, 500)};
  const std::string want = std::string("%PDF-1.7\n%\x80\x80\x80\x80\n\n", 16) +
                           "5 0 obj\n<<\n  /Length 3\n  /Type /XObject\n  /Subtype /Image\n  /Filter /DCTDecode\n"
                           "  /Width 1000\n  /Height 500\n  /BitsPerComponent 8\n  /ColorSpace /DeviceRGB\n>>\n"
                           "stream\nABC\nendstream\nendobj\n\n"
                           "4 0 obj\n<<\n  /Length 39\n>>\nstream\n841.89 0 0 420.945 0 87.16751 cm\n/Im Do\n"
                           "endstream\nendobj\n\n"
                           "3 0 obj\n<<\n  /Type /Page\n  /MediaBox [0 0 841.89 595.28]\n  /Parent 2 0 R\n"
                           "  /Contents 4 0 R\n  /Resources <<\n    /XObject <<\n      /Im 5 0 R\n    >>\n  >>\n>>\n"
                           "endobj\n\n"
                           "1 0 obj\n<<\n  /Type /Catalog\n  /Pages 2 0 R\n>>\nendobj\n\n"
                           "2 0 obj\n<<\n  /Type /Pages\n  /Count 1\n  /Kids [3 0 R]\n>>\nendobj\n\n"
                           "xref\n0 6\n0000000000 65535 f\r\n0000000456 00000 n\r\n0000000510 00000 n\r\n"
                           "0000000294 00000 n\r\n0000000202 00000 n\r\n0000000016 00000 n\r\n"
                           "trailer\n<<\n  /Size 6\n  /Root 1 0 R\n>>\nstartxref\n574\n%%EOF";
  EXPECT_EQ(text_of(pdf_document(one)), want);
}

TEST(PdfDocument, PlacementFillsOneWayAndCentresTheOther) {
  struct Case {
    std::uint32_t w, h;
    std::string box, cm;
  };
  const std::vector<Case> cases = {
      {1000, 500, "0 0 841.89 595.28", "841.89 0 0 420.945 0 87.16751 cm"},
      {800, 800, "0 0 595.28 841.89", "595.28 0 0 595.28 0 123.30499 cm"},
      {100, 100, "0 0 595.28 841.89", "595.28 0 0 595.28 0 123.30499 cm"},  // scaled up
      {500, 1000, "0 0 595.28 841.89", "420.945 0 0 841.89 87.16751 0 cm"},
      {1920, 1080, "0 0 841.89 595.28", "841.89 0 0 473.5631 0 60.85846 cm"},
      {3000, 1, "0 0 841.89 595.28", "841.88995 0 0 0.28063 0.000030517578 297.4997 cm"},
  };
  for (const auto& c : cases) {
    const PdfImage one[] = {image(c.w, c.h)};
    const std::string doc = text_of(pdf_document(one));
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    EXPECT_NE(doc.find("/MediaBox [" + c.box + "]\n"), std::string::npos);
    EXPECT_NE(doc.find("stream\n" + c.cm + "\n/Im Do\nendstream"), std::string::npos);
  }
}

TEST(PdfDocument, ThreePagesInOrderWithAWorkingCrossReference) {
  const PdfImage three[] = {image(10, 20, "first"), image(30, 10, std::string("se\0cond\n", 8), true),
                            image(5, 5, "x", false, PdfFilter::FlateDecode)};
  const std::string doc = text_of(pdf_document(three));

  size_t last = 0;
  for (int n : {5, 4, 3, 8, 7, 6, 11, 10, 9, 1, 2}) {
    const size_t at = doc.find("\n" + std::to_string(n) + " 0 obj\n");
    ASSERT_NE(at, std::string::npos) << n;
    EXPECT_GT(at, last) << n;
    last = at;
  }
  EXPECT_NE(doc.find("  /Count 3\n  /Kids [3 0 R 6 0 R 9 0 R]\n"), std::string::npos);
  EXPECT_NE(doc.find("/Filter /FlateDecode\n  /Width 5\n  /Height 5\n"), std::string::npos);
  EXPECT_NE(doc.find("/Width 30\n  /Height 10\n  /BitsPerComponent 8\n  /ColorSpace /DeviceGray\n"),
            std::string::npos);
  EXPECT_NE(doc.find(std::string("8 0 obj\n<<\n  /Length 8\n")), std::string::npos);
  EXPECT_NE(doc.find(std::string("/DeviceGray\n>>\nstream\nse\0cond\n\nendstream\nendobj\n\n7 0 obj", 56)),
            std::string::npos);

  // startxref names the "x" of "xref"; every entry is 20 bytes and points at its object.
  ASSERT_TRUE(doc.ends_with("\n%%EOF"));
  const size_t sx = doc.rfind("startxref\n");
  const size_t xref = std::stoul(doc.substr(sx + 10));
  ASSERT_EQ(doc.substr(xref, 10), "xref\n0 12\n");
  EXPECT_EQ(doc.substr(xref + 10, 20), "0000000000 65535 f\r\n");
  for (int n = 1; n < 12; ++n) {
    const std::string entry = doc.substr(xref + 10 + 20 * n, 20);
    ASSERT_EQ(entry.substr(10), " 00000 n\r\n") << n;
    EXPECT_EQ(doc.substr(std::stoul(entry.substr(0, 10)), std::to_string(n).size() + 7), std::to_string(n) + " 0 obj\n");
  }
  EXPECT_EQ(doc.substr(xref + 10 + 20 * 12), "trailer\n<<\n  /Size 12\n  /Root 1 0 R\n>>\nstartxref\n" +
                                                 std::to_string(xref) + "\n%%EOF");
}

TEST(PdfDocument, ReadersAcceptIt) {
  twtest::TempDir d;
  ASSERT_EQ(twtest::run("/usr/bin/convert", {"-size", "8x4", "xc:red", d / "red.jpg"}).status, 0);
  ASSERT_EQ(twtest::run("/usr/bin/convert", {"-size", "6x9", "xc:gray50", "-colorspace", "Gray", d / "gray.jpg"}).status, 0);
  const std::string rgb(3 * 4 * 2, '\x7f');
  uLongf n = compressBound(rgb.size());
  Bytes z(n);
  ASSERT_EQ(compress2(z.data(), &n, reinterpret_cast<const Bytef*>(rgb.data()), rgb.size(), 6), Z_OK);
  z.resize(n);
  const PdfImage images[] = {image(8, 4, twtest::read_file(d / "red.jpg")),
                             image(6, 9, twtest::read_file(d / "gray.jpg"), true),
                             PdfImage{z, 4, 2, false, PdfFilter::FlateDecode}};
  const Bytes doc = pdf_document(images);
  twtest::write_file(d / "out.pdf", text_of(doc));

  auto check = twtest::run("/usr/bin/qpdf", {"--check", d / "out.pdf"}, {.join = true});
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_EQ(check.out.find("WARNING"), std::string::npos) << check.out;

  auto list = twtest::run("/usr/bin/pdfimages", {"-list", d / "out.pdf"});
  ASSERT_EQ(list.status, 0);
  // page num type width height color comp bpc enc
  std::vector<std::string> rows;
  std::istringstream lines(list.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::string page, num, type, w, h, color, comp, bpc, enc;
    f >> page >> num >> type >> w >> h >> color >> comp >> bpc >> enc;
    if (type == "image") rows.push_back(page + " " + w + "x" + h + " " + color + " " + bpc + " " + enc);
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"1 8x4 rgb 8 jpeg", "2 6x9 gray 8 jpeg", "3 4x2 rgb 8 image"}));
}
