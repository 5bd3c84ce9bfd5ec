#include <gtest/gtest.h>

#include <cstring>

#include "engine/raster.hpp"

using namespace tw;

TEST(Raster, RefusesBuffersBeyond512MiB) {
  EXPECT_TRUE(Raster::make(8192, 8192, Layout::Rgba8).has_value());  // exactly 256 MiB
  EXPECT_FALSE(Raster::make(16384, 8193, Layout::Rgba8).has_value());
  EXPECT_FALSE(Raster::make(4294967295u, 4294967295u, Layout::RgbaF32).has_value());  // no overflow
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
