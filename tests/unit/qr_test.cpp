#include <gtest/gtest.h>

#include "engine/picture.hpp"
#include "engine/qr.hpp"
#include "main/qr.hpp"
#include "support.hpp"

namespace {

using twtest::TempDir;

TEST(QrSlug, NamePartOfTheText) {
  const std::string forty(40, 'x');
  struct {
    std::string text, slug;
  } cases[] = {
      {"https://www.example.com/path/to?q=1#top", "www.example.com"},
      {"Hello, World!", "HelloWorld"},
      {"a://b://c-d.e/f", "c-d.e"},
      {"x#y/z", "x"},
      {"   !! ?? ", ""},
      {"", ""},
      {forty + "yz", forty},
      {"Gr\u00FC\u00DFe \u00BD 2024 \u2713 \u0661", "Gr\u00FC\u00DFe\u00BD2024\u0661"},
      {std::string(39, 'a') + "\u00E9\u00E9", std::string(39, 'a') + "\u00E9"},  // characters, not bytes
  };
  for (const auto& c : cases) EXPECT_EQ(tw::qr_slug(c.text), c.slug) << c.text;
}

// A code made by qrencode, placed turned and scaled into a larger noisy photo.
std::string photo_with_code(const TempDir& d, const std::string& text, const std::string& size) {
  const std::string code = d / "code.png", photo = d / ("photo-" + size + ".jpg");
  auto r = twtest::run("/usr/bin/qrencode", {"-l", "M", "-s", "6", "-o", code, text});
  EXPECT_EQ(r.status, 0) << r.err;
  // The plasma is drawn at a quarter of the size: drawing it whole takes ImageMagick seconds.
  const auto x = size.find('x');
  const std::string quarter =
      std::to_string(std::stoi(size.substr(0, x)) / 4) + "x" + std::to_string(std::stoi(size.substr(x + 1)) / 4);
  twtest::magick({"-size", quarter, "plasma:fractal", "-resize", size + "!", "-attenuate", "0.4", "+noise",
                  "Gaussian", "(", code, "-rotate", "17", "-resize", "150%", ")", "-gravity", "center", "-geometry",
                  "+150+80", "-composite", photo});
  return photo;
}

std::optional<std::string> scan(const std::string& path) {
  auto picture = tw::open_picture(path);
  EXPECT_TRUE(picture) << (picture ? "" : picture.error());
  if (!picture) return std::nullopt;
  auto found = tw::find_qr(std::move(*picture));
  EXPECT_TRUE(found) << (found ? "" : found.error());
  return found ? *found : std::nullopt;
}

TEST(FindQr, ReadsACodeInAPhotoAtAnySize) {
  TempDir d;
  // 1600 x 1200 is read as it is; 4000 x 3000 is first brought down to 2000 x 1500.
  for (const char* size : {"1600x1200", "4000x3000"}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(scan(photo_with_code(d, "https://example.org/a?b=c", size)), "https://example.org/a?b=c");
  }
}

TEST(FindQr, NothingWithoutAReadableCode) {
  TempDir d;
  twtest::magick({"-size", "800x600", "plasma:fractal", d / "none.png"});
  EXPECT_EQ(scan(d / "none.png"), std::nullopt);
  // The code's middle painted over: its grid is found but does not decode.
  const std::string photo = photo_with_code(d, "damaged", "900x700");
  ASSERT_EQ(scan(photo), "damaged");
  twtest::magick({photo, "-fill", "gray50", "-draw", "rectangle 340,240 600,480", d / "damaged.png"});
  EXPECT_EQ(scan(d / "damaged.png"), std::nullopt);
}

TEST(FindQr, TransparencyIsDroppedBeforeTheGrayValues) {
  TempDir d;
  auto r = twtest::run("/usr/bin/qrencode", {"-l", "M", "-s", "8", "-o", d / "code.png", "see through"});
  ASSERT_EQ(r.status, 0);
  // Nearly transparent everywhere: the colour values still carry the code.
  twtest::magick({d / "code.png", "-alpha", "set", "-channel", "A", "-evaluate", "set", "5%", "+channel", d / "faint.png"});
  EXPECT_EQ(scan(d / "faint.png"), "see through");
}

TEST(ScanPage, PagePictureByNumber) {
  TempDir d;
  auto r = twtest::run("/usr/bin/qrencode", {"-o", d / "3.png", "page three"});
  ASSERT_EQ(r.status, 0);
  auto page = [&](std::uint64_t n) {
    auto found = tw::scan_page(d.path(), n);
    EXPECT_TRUE(found) << n;
    return found ? *found : std::nullopt;
  };
  EXPECT_EQ(page(3), "page three");
  EXPECT_EQ(page(2), std::nullopt);
  twtest::write_file(d / "4.png", "not a picture");
  EXPECT_EQ(page(4), std::nullopt);
}

TEST(MakeQr, PictureGeometryAndTooLong) {
  TempDir d;
  const std::string item = d / "item.txt";
  auto o = tw::make_qr("  hi  ", &item);
  ASSERT_FALSE(o.failed) << o.text;
  EXPECT_EQ(o.text, "QR hi.png saved next to item.txt");
  // Version 1: 21 modules and a quiet zone of 4 on each side, 1024 / 29 = 35 pixels a module.
  auto png = tw::read_file(d / "QR hi.png");
  ASSERT_TRUE(png);
  auto r = tw::decode_picture(*png);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->width, 29u * 35);
  ASSERT_EQ(r->height, 29u * 35);
  ASSERT_EQ(r->layout, tw::Layout::Gray8);
  auto at = [&](std::uint32_t x, std::uint32_t y) { return r->samples[y * r->width + x]; };
  EXPECT_EQ(at(0, 0), 255);
  EXPECT_EQ(at(4 * 35 - 1, 4 * 35 - 1), 255);   // quiet zone
  EXPECT_EQ(at(4 * 35, 4 * 35), 0);             // finder pattern's corner
  EXPECT_EQ(at(5 * 35 - 1, 11 * 35 - 1), 0);
  EXPECT_EQ(at(5 * 35, 5 * 35), 255);           // its light ring
  for (std::uint8_t v : r->samples) ASSERT_TRUE(v == 0 || v == 255);
  EXPECT_EQ(scan(d / "QR hi.png"), "hi");

  // The biggest version still fits: 177 + 8 modules of 5 pixels.
  const std::string big(2331, 'z');
  o = tw::make_qr(big, &item);
  ASSERT_FALSE(o.failed) << o.text;
  EXPECT_EQ(twtest::identify(d / ("QR " + std::string(40, 'z') + ".png")), "PNG 925 925");

  o = tw::make_qr(std::string(4000, 'a'), &item);
  EXPECT_TRUE(o.failed);
  EXPECT_EQ(o.text, "Too long for a QR code");
  EXPECT_EQ(twtest::list_dir(d.path()).size(), 2u);
}

}  // namespace
