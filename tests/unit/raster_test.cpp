#include <gtest/gtest.h>

#include <cstring>

#include "engine/picture.hpp"
#include "engine/raster.hpp"

using namespace tw;

TEST(Raster, RefusesBuffersBeyond512MiB) {
  EXPECT_TRUE(Raster::make(8192, 8192, Layout::Rgba8).has_value());  // exactly 256 MiB
  EXPECT_FALSE(Raster::make(16384, 8193, Layout::Rgba8).has_value());
  EXPECT_FALSE(Raster::make(4294967295u, 4294967295u, Layout::RgbaF32).has_value());  // no overflow
}

// A refusal over the limit carries its kind from where it is made to the message, which then
// says "too large" and not "damaged"; damage keeps the other kind.
TEST(Raster, RefusalsOverTheLimitAreOfTheirOwnKindUpToTheMessage) {
  // A GIF of 65535 x 65535 with one pixel of data, and the first bytes of a small one.
  const std::string gif_head = std::string("GIF89a\xff\xff\xff\xff\x80\0\0" "\0\0\0\xff\xff\xff", 19);
  const std::string frame("\x2c\0\0\0\0\x01\0\x01\0\0\x02\x02\x44\x01\0\x3b", 16);
  const std::string huge_gif = gif_head + frame;
  const std::string cut_gif = std::string("GIF89a\x01\0\x01\0\x80\0\0", 13);
  auto decode = [](const std::string& file) {
    return decode_picture(std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
  };
  const struct {
    const char* what;
    Result<Raster> got;
    Failure::Kind kind;
    std::string message;
  } cases[] = {
      {"raster", Raster::make(16384, 8193, Layout::Rgba8), Failure::Kind::TooLarge,
       "a: too large to open (16384 x 8193 pixels need more than 512 MiB)"},
      {"gif", decode(huge_gif), Failure::Kind::TooLarge,
       "a: too large to open (65535 x 65535 pixels need more than 512 MiB)"},
      {"cut gif", decode(cut_gif), Failure::Kind::Other, "a: not a picture, or it is damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().kind, c.kind);
    EXPECT_EQ(unreadable_text("a", c.got.error()), c.message);
  }
}

TEST(Raster, FlattenLaysAlphaOverWhite) {
  Raster r = *Raster::make(4, 1, Layout::Rgba8);
  const std::uint8_t px[] = {0, 0, 0, 0, 10, 20, 30, 255, 0, 0, 0, 128, 200, 100, 50, 1};
  std::memcpy(r.samples.data(), px, sizeof px);
  Raster f = flatten_rgb(r);
  ASSERT_EQ(f.layout, Layout::Rgb8);
  const std::vector<std::uint8_t> want = {255, 255, 255, 10, 20, 30, 127, 127, 127, 254, 254, 254};
  EXPECT_EQ(f.samples, want);
}

TEST(Raster, LayoutConversionScalesAndCopiesGray) {
  Raster g = *Raster::make(2, 1, Layout::GrayAlpha16);
  const std::uint16_t s[] = {65535, 0, 257, 65535};
  std::memcpy(g.samples.data(), s, sizeof s);
  Raster f = flatten_rgb(g);
  EXPECT_EQ(f.samples, (std::vector<std::uint8_t>{255, 255, 255, 1, 1, 1}));
  Raster rgba = convert_layout(g, Layout::Rgba8);
  EXPECT_EQ(rgba.samples, (std::vector<std::uint8_t>{255, 255, 255, 0, 1, 1, 1, 255}));
}
