/*
 * Checks the PDF writer from its number format up to whole documents, and the step before it that
 * turns a picture file into a PdfImage. pdf_document lays each PdfImage on a page of its own and
 * is compared with exact text, with its own cross-reference table and with qpdf's verdict.
 * pdf_image either keeps a JPEG's bytes or decodes the picture to RGB and compresses it with zlib;
 * those tests make their pictures with ImageMagick and inflate the result to look at the pixels.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/pdf.hpp"
#include "support.hpp"

using namespace tw;

namespace {

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The default data is no real JPEG. That is enough for the layout tests, because pdf_document
// copies the bytes into the stream without decoding them.
PdfImage image(std::uint32_t w, std::uint32_t h, std::string data = "ABC", bool gray = false,
               PdfFilter filter = PdfFilter::DCTDecode) {
  return PdfImage{bytes_of(data), w, h, gray, filter};
}

}  // namespace

// PDF numbers have no exponent form, so a small value is written out in full. The digits are the
// fewest that read back as the same float: 595.28f gives 595.28 and not the longer decimal
// expansion of the stored value.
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
  // The header is 16 bytes long, which is why the table gives 16 as the offset of object 5, the
  // first one written. The content stream's length of 39 leaves out the line break before
  // endstream. The table goes by object number, not by place in the file, so its offsets do not
  // rise.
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

// The page is A4, lying on its side when the picture is wider than high; a square one stands
// upright. For 1000x500 the width fills 841.89, the height becomes 420.945, and (595.28 - 420.945)
// / 2 = 87.1675 is left below. The six numbers before cm are width, 0, 0, height, x and y.
TEST(PdfDocument, PlacementFillsOneWayAndCentresTheOther) {
  struct Case {
    std::uint32_t w, h;
    std::string box, cm;
  };
  // The 3000x1 row pins single-precision arithmetic: the width comes out as 841.88995, one float
  // step short of the page, and half of that step remains as the x offset.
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
  // The second image holds a NUL and ends in a line break, so its stream comes out right only if
  // it is copied by length and not as text.
  const PdfImage three[] = {image(10, 20, "first"), image(30, 10, std::string("se\0cond\n", 8), true),
                            image(5, 5, "x", false, PdfFilter::FlateDecode)};
  const std::string doc = text_of(pdf_document(three));

  size_t last = 0;
  // The order in the file: each page's image, its content and the page itself, then the catalog
  // and the page tree. Page k, counted from 0, uses objects 3+3k, 4+3k and 5+3k.
  for (int n : {5, 4, 3, 8, 7, 6, 11, 10, 9, 1, 2}) {
    // The line break in front keeps "1 0 obj" from matching inside "11 0 obj".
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
  // The data's own line break is followed by the one that belongs before endstream, so two stand
  // in a row.
  EXPECT_NE(doc.find(std::string("/DeviceGray\n>>\nstream\nse\0cond\n\nendstream\nendobj\n\n7 0 obj", 56)),
            std::string::npos);

  // startxref names the "x" of "xref"; every entry is 20 bytes and points at its object.
  ASSERT_TRUE(doc.ends_with("\n%%EOF"));
  const size_t sx = doc.rfind("startxref\n");
  const size_t xref = std::stoul(doc.substr(sx + 10));
  // Twelve entries: the eleven objects and the free entry 0. This heading is 10 bytes long, so
  // entry n starts at xref + 10 + 20 * n.
  ASSERT_EQ(doc.substr(xref, 10), "xref\n0 12\n");
  EXPECT_EQ(doc.substr(xref + 10, 20), "0000000000 65535 f\r\n");
  for (int n = 1; n < 12; ++n) {
    const std::string entry = doc.substr(xref + 10 + 20 * n, 20);
    ASSERT_EQ(entry.substr(10), " 00000 n\r\n") << n;
    // The length is the digits of the number plus the 7 bytes of " 0 obj" and its line break.
    EXPECT_EQ(doc.substr(std::stoul(entry.substr(0, 10)), std::to_string(n).size() + 7), std::to_string(n) + " 0 obj\n");
  }
  EXPECT_EQ(doc.substr(xref + 10 + 20 * 12), "trailer\n<<\n  /Size 12\n  /Root 1 0 R\n>>\nstartxref\n" +
                                                 std::to_string(xref) + "\n%%EOF");
}

TEST(PdfDocument, ReadersAcceptIt) {
  twtest::TempDir d;
  twtest::magick({"-size", "8x4", "xc:red", d / "red.jpg"});
  twtest::magick({"-size", "6x9", "xc:gray50", "-colorspace", "Gray", d / "gray.jpg"});
  const std::string rgb(3 * 4 * 2, '\x7f');
  // On the way in n is the room in z, on the way out the length used. Without the resize below,
  // unused bytes would end up in the PDF.
  uLongf n = compressBound(rgb.size());
  Bytes z(n);
  ASSERT_EQ(compress2(z.data(), &n, reinterpret_cast<const Bytef*>(rgb.data()), rgb.size(), 6), Z_OK);
  z.resize(n);
  // One image of each kind the writer handles: colour JPEG, gray JPEG and zlib-compressed RGB.
  const PdfImage images[] = {image(8, 4, twtest::read_file(d / "red.jpg")),
                             image(6, 9, twtest::read_file(d / "gray.jpg"), true),
                             PdfImage{z, 4, 2, false, PdfFilter::FlateDecode}};
  const Bytes doc = pdf_document(images);
  twtest::write_file(d / "out.pdf", text_of(doc));

  auto check = twtest::run("/usr/bin/qpdf", {"--check", d / "out.pdf"}, {.join = true});
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_EQ(check.out.find("WARNING"), std::string::npos) << check.out;
}

namespace {

// Makes a picture with ImageMagick; `format` ("PNG32:") forces the output's kind.
std::string made(const twtest::TempDir& d, const std::string& name, std::vector<std::string> args,
                 const std::string& format = "") {
  args.push_back(format + (d / name));
  twtest::magick(args);
  return twtest::read_file(d / name);
}

Bytes inflated(const PdfImage& im) {
  // Three bytes a pixel. A stream that holds more fails in uncompress for want of room, and one
  // that holds less shows in the size of the result.
  uLongf n = static_cast<uLongf>(im.width) * im.height * 3;
  Bytes out(n + 1);
  EXPECT_EQ(uncompress(out.data(), &n, im.data.data(), im.data.size()), Z_OK);
  out.resize(n);
  return out;
}

}  // namespace

// Keeping the file's bytes avoids a second lossy compression, and a gray JPEG has to be marked as
// gray for its one channel to be read correctly.
TEST(PdfImage, PlainJpegsGoInByteForByte) {
  twtest::TempDir d;
  const std::string rgb = made(d, "rgb.jpg", {"-size", "40x20", "gradient:red-blue"});
  const std::string gray = made(d, "gray.jpg", {"-size", "30x10", "gradient:", "-colorspace", "Gray"});
  auto im = pdf_image(bytes_of(rgb));
  ASSERT_TRUE(im) << im.error();
  EXPECT_EQ(text_of(im->data), rgb);
  EXPECT_EQ(im->filter, PdfFilter::DCTDecode);
  EXPECT_EQ(im->width, 40u);
  EXPECT_EQ(im->height, 20u);
  EXPECT_FALSE(im->gray);

  im = pdf_image(bytes_of(gray));
  ASSERT_TRUE(im) << im.error();
  EXPECT_EQ(text_of(im->data), gray);
  EXPECT_EQ(im->filter, PdfFilter::DCTDecode);
  EXPECT_TRUE(im->gray);
}

TEST(PdfImage, TurnedAndCmykJpegsAreDecodedUpright) {
  twtest::TempDir d;
  // Red on the left, blue on the right; orientation 6 turns it clockwise: red on top.
  made(d, "turned.jpg", {"-size", "20x40", "xc:red", "-size", "20x40", "xc:blue", "+append"});
  // With -n exiftool takes 6 as the raw tag value and not as a description to look up.
  auto tag = twtest::run("/usr/bin/exiftool", {"-q", "-n", "-Orientation=6", "-overwrite_original", d / "turned.jpg"});
  ASSERT_EQ(tag.status, 0) << tag.err;
  auto im = pdf_image(bytes_of(twtest::read_file(d / "turned.jpg")));
  ASSERT_TRUE(im) << im.error();
  EXPECT_EQ(im->filter, PdfFilter::FlateDecode);
  // The joined picture is square, so its size cannot show the turn; the corner colours below do.
  // They are compared loosely because JPEG is lossy.
  EXPECT_EQ(im->width, 40u);
  EXPECT_EQ(im->height, 40u);
  const Bytes px = inflated(*im);
  ASSERT_EQ(px.size(), 40u * 40 * 3);
  EXPECT_GT(px[0], 200);                   // top left: red
  EXPECT_LT(px[2], 60);
  EXPECT_LT(px[px.size() - 3], 60);        // bottom right: blue
  EXPECT_GT(px[px.size() - 1], 200);

  // This one is not square, so the turn shows as exchanged width and height: 30x12 becomes 12x30.
  made(d, "wide.jpg", {"-size", "30x12", "xc:green"});
  tag = twtest::run("/usr/bin/exiftool", {"-q", "-n", "-Orientation=6", "-overwrite_original", d / "wide.jpg"});
  im = pdf_image(bytes_of(twtest::read_file(d / "wide.jpg")));
  ASSERT_TRUE(im) << im.error();
  EXPECT_EQ(im->width, 12u);
  EXPECT_EQ(im->height, 30u);

  const std::string cmyk = made(d, "cmyk.jpg", {"-size", "8x8", "xc:red", "-colorspace", "CMYK"});
  im = pdf_image(bytes_of(cmyk));
  ASSERT_TRUE(im) << im.error();
  EXPECT_EQ(im->filter, PdfFilter::FlateDecode);
  EXPECT_FALSE(im->gray);
  // Three bytes a pixel and not four: the CMYK data was converted to RGB.
  EXPECT_EQ(inflated(*im).size(), 8u * 8 * 3);
}

TEST(PdfImage, OtherPicturesAreFlattenedToEightBitRgb) {
  twtest::TempDir d;
  const std::string alpha = made(d, "a.png", {"-size", "1x1", "xc:none", "-size", "1x1", "xc:red", "+append"}, "PNG32:");
  auto im = pdf_image(bytes_of(alpha));
  ASSERT_TRUE(im) << im.error();
  EXPECT_EQ(im->filter, PdfFilter::FlateDecode);
  EXPECT_FALSE(im->gray);
  // The transparent pixel comes out white, as if laid on paper, and the opaque red one is
  // unchanged.
  EXPECT_EQ(inflated(*im), (Bytes{255, 255, 255, 255, 0, 0}));

  const std::string deep = made(d, "deep.png", {"-size", "3x2", "xc:rgb(0,0,255)", "-depth", "16"}, "PNG48:");
  // Makes sure that the picture really has 16 bits a channel; otherwise the next check would prove
  // nothing about the reduction to 8.
  ASSERT_EQ(static_cast<unsigned char>(deep.at(24)), 16u);  // IHDR bit depth
  im = pdf_image(bytes_of(deep));
  ASSERT_TRUE(im) << im.error();
  EXPECT_EQ(inflated(*im), (Bytes{0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 255}));
  // A real zlib stream, as a PDF reader inflates it: RFC 1950 header of level 6 (FLEVEL 2).
  EXPECT_EQ(im->data.at(0), 0x78);
  EXPECT_EQ(im->data.at(1), 0x9C);
}

TEST(PdfImage, DamagedBytesGiveTheLibrarysError) {
  // The first has no picture signature at all. The second starts like a JPEG and breaks off inside
  // its first segment; its length is given because of the NUL.
  for (const std::string& bad : {std::string("plain text, not a picture"), std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10)}) {
    auto im = pdf_image(bytes_of(bad));
    ASSERT_FALSE(im);
    EXPECT_FALSE(im.error().empty());
  }
}
