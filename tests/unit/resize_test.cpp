/*
 * Checks the picture scaling and overlay functions on small synthetic rasters whose correct result
 * can be worked out by hand. Each resizing test fills a raster through a layout-independent
 * writer, scales it and reads samples back through the matching reader, so one test body serves
 * 8-bit, 16-bit and float layouts. Size fitting is checked with plain numbers and overlaying byte
 * for byte. The tests share no changing state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "engine/resize.hpp"

using namespace tw;

namespace {

// Sample c of pixel (x, y) as a number in the layout's own units.
double sample(const Raster& r, std::uint32_t x, std::uint32_t y, int c) {
  // y is widened before the multiplication so that the offset is computed in size_t. Wider samples
  // go through memcpy because the buffer holds bytes, and reading them through a cast pointer
  // would break the aliasing rules.
  const std::uint8_t* p = r.samples.data() + (size_t(y) * r.width + x) * r.pixel_bytes() + c * sample_bytes_of(r.layout);
  switch (sample_bytes_of(r.layout)) {
    case 1: return *p;
    case 2: { std::uint16_t v; std::memcpy(&v, p, 2); return v; }
    default: { float v; std::memcpy(&v, p, 4); return v; }
  }
}
// Integer layouts cut off the fraction: 0.55 * 255 = 140.25 is stored as 140. v must fit the
// sample type, as converting an out-of-range double is undefined.
void set(Raster& r, std::uint32_t x, std::uint32_t y, int c, double v) {
  std::uint8_t* p = r.samples.data() + (size_t(y) * r.width + x) * r.pixel_bytes() + c * sample_bytes_of(r.layout);
  switch (sample_bytes_of(r.layout)) {
    case 1: *p = static_cast<std::uint8_t>(v); break;
    case 2: { auto s = static_cast<std::uint16_t>(v); std::memcpy(p, &s, 2); break; }
    default: { auto f = static_cast<float>(v); std::memcpy(p, &f, 4); }
  }
}
double full(Layout l) { return sample_bytes_of(l) == 1 ? 255 : sample_bytes_of(l) == 2 ? 65535 : 1; }

const Layout kAll[] = {Layout::Gray8,  Layout::GrayAlpha8,  Layout::Rgb8,  Layout::Rgba8,  Layout::Gray16,
                       Layout::GrayAlpha16, Layout::Rgb16, Layout::Rgba16, Layout::RgbF32, Layout::RgbaF32};

}  // namespace

// Smaller pictures grow to the box too: 512 x 256 becomes 1024 x 512. For 1 x 5000 the width would
// be 0.05, which is held at 1.
TEST(FitInside, KeepsProportionsRoundsAndNeverGivesZero) {
  struct Case {
    Size picture, box, want;
  } cases[] = {
      {{1000, 500}, {256, 256}, {256, 128}}, {{500, 1000}, {256, 256}, {128, 256}},
      {{512, 256}, {1024, 1024}, {1024, 512}}, {{1024, 1024}, {1024, 1024}, {1024, 1024}},
      {{100, 50}, {100, 50}, {100, 50}},     {{1, 5000}, {256, 256}, {1, 256}},
      {{5000, 1}, {256, 256}, {256, 1}},     {{3, 2}, {256, 256}, {256, 171}},  // 170.67 rounds up
      {{4000, 3000}, {1080, 1080}, {1080, 810}},
  };
  for (const auto& c : cases) {
    const Size got = fit_inside(c.picture, c.box);
    EXPECT_EQ(got, c.want) << c.picture.width << "x" << c.picture.height << " -> " << got.width << "x" << got.height;
  }
}

TEST(Resize, ConstantColourStaysExactInEveryLayout) {
  for (Layout l : kAll)
    for (Filter f : {Filter::Lanczos3, Filter::Triangle})
      for (auto [w, h] : {std::pair{7u, 3u}, {40u, 64u}, {13u, 13u}}) {
        Raster r = *Raster::make(23, 17, l);
        // With two channels 0.2 is the alpha, with four it is 0.6, so colours must also survive
        // partial transparency.
        const double values[] = {0.8, 0.2, 0.55, 0.6};
        for (std::uint32_t y = 0; y < r.height; ++y)
          for (std::uint32_t x = 0; x < r.width; ++x)
            for (int c = 0; c < channels_of(l); ++c) set(r, x, y, c, values[c] * full(l));
        Raster out = resize(r, w, h, f);
        ASSERT_EQ(out.width, w);
        ASSERT_EQ(out.height, h);
        ASSERT_EQ(out.layout, l);
        double worst = 0;
        for (std::uint32_t y = 0; y < h; ++y)
          for (std::uint32_t x = 0; x < w; ++x)
            for (int c = 0; c < channels_of(l); ++c) worst = std::max(worst, std::abs(sample(out, x, y, c) - sample(r, 0, 0, c)));
        // Integer samples must match the stored value exactly; floats get room for rounding in the
        // weight sums.
        EXPECT_LE(worst, sample_bytes_of(l) == 4 ? 1e-5 : 0.0) << "layout " << int(l) << " to " << w << "x" << h;
      }
}

// Shrinking by 8 both ways puts 32 white and 32 black pixels under each output pixel, hence 127.5.
// A filter not widened for shrinking would pick up single squares instead.
TEST(Resize, CheckerboardAveragesToGrey) {
  for (Filter f : {Filter::Lanczos3, Filter::Triangle}) {
    Raster r = *Raster::make(96, 64, Layout::Rgb8);
    for (std::uint32_t y = 0; y < 64; ++y)
      for (std::uint32_t x = 0; x < 96; ++x)
        for (int c = 0; c < 3; ++c) set(r, x, y, c, (x + y) % 2 ? 255 : 0);
    Raster out = resize(r, 12, 8, f);
    for (std::uint32_t y = 0; y < 8; ++y)
      for (std::uint32_t x = 0; x < 12; ++x) EXPECT_NEAR(sample(out, x, y, 1), 127.5, 3) << x << "," << y;
  }
}

TEST(Resize, KeepsQuadrantsInPlace) {
  // Four colours in the four quadrants of a wide picture, resized to a tall one: no flips, no swapped axes.
  Raster r = *Raster::make(60, 20, Layout::Rgb16);
  for (std::uint32_t y = 0; y < 20; ++y)
    for (std::uint32_t x = 0; x < 60; ++x) {
      set(r, x, y, 0, x < 30 ? 65535 : 0);
      set(r, x, y, 1, y < 10 ? 65535 : 0);
    }
  // The corners can be compared exactly because the filter doesn't reach a colour border from
  // there: at a sixth of the width Lanczos3 spans 18 columns each way, from 3 to 21, short of 30.
  Raster out = resize(r, 10, 40, Filter::Lanczos3);
  EXPECT_EQ(sample(out, 0, 0, 0), 65535);
  EXPECT_EQ(sample(out, 0, 0, 1), 65535);
  EXPECT_EQ(sample(out, 9, 0, 0), 0);
  EXPECT_EQ(sample(out, 0, 39, 1), 0);
  EXPECT_EQ(sample(out, 9, 39, 0) + sample(out, 9, 39, 1), 0);
}

TEST(Resize, TransparentNeighboursDoNotDarkenEdges) {
  for (Layout l : {Layout::Rgba8, Layout::GrayAlpha16, Layout::RgbaF32})
    for (Filter f : {Filter::Lanczos3, Filter::Triangle})
      for (auto [w, h] : {std::pair{5u, 3u}, {70u, 20u}}) {
        // Opaque white on the left, transparent black on the right.
        Raster r = *Raster::make(20, 6, l);
        const int ch = channels_of(l);
        for (std::uint32_t y = 0; y < 6; ++y)
          for (std::uint32_t x = 0; x < 8; ++x)
            for (int c = 0; c < ch; ++c) set(r, x, y, c, full(l));
        Raster out = resize(r, w, h, f);
        int partial = 0;
        for (std::uint32_t y = 0; y < h; ++y)
          for (std::uint32_t x = 0; x < w; ++x) {
            const double a = sample(out, x, y, ch - 1);
            // A fully transparent pixel has no meaningful colour, so only visible ones are
            // compared.
            if (a <= 0) continue;
            partial += a < full(l);
            // Averaging colour without regard to alpha would give a half-covered 8-bit edge pixel
            // about 127 instead of 255.
            for (int c = 0; c < ch - 1; ++c) EXPECT_NEAR(sample(out, x, y, c), full(l), full(l) * 0.01) << x << "," << y;
          }
        EXPECT_GT(partial, 0);  // the edge really was blended
      }
}

TEST(Overlay, CopiesAndClipsToTheCanvas) {
  Raster top = *Raster::make(2, 2, Layout::Rgba8);
  // No byte is zero, so every copied one differs from the empty canvas. The varied alpha values
  // would also expose blending in place of copying.
  for (int i = 0; i < 16; ++i) top.samples[i] = static_cast<std::uint8_t>(i + 1);
  struct Case {
    std::int64_t x, y;
    std::vector<std::pair<int, int>> hits;  // (canvas pixel, top pixel)
  } cases[] = {
      {1, 1, {{5, 0}, {6, 1}, {9, 2}, {10, 3}}},
      {-1, -1, {{0, 3}}},
      {3, 3, {{15, 0}}},
      {3, -1, {{3, 2}}},
      {4, 0, {}},
      {-2, 1, {}},
      {-3000000000LL, 5000000000LL, {}},
  };
  // Pixels are numbered row by row: at (3, -1) only the top's lower left pixel, 2, lands on the
  // canvas, at 3. The last offsets don't fit in 32 bits.
  for (const auto& c : cases) {
    Raster canvas = *Raster::make(4, 4, Layout::Rgba8);
    overlay(canvas, top, c.x, c.y);
    std::vector<std::uint8_t> want(64, 0);
    for (auto [at, from] : c.hits) std::memcpy(&want[at * 4], &top.samples[from * 4], 4);
    EXPECT_EQ(canvas.samples, want) << c.x << "," << c.y;
  }
}

TEST(Resize, LargePicturesGiveTheSameRowsInEveryBand) {
  // Large enough to be split across threads: red follows x only, green follows y only.
  Raster r = *Raster::make(1500, 1000, Layout::Rgba8);
  for (std::uint32_t y = 0; y < r.height; ++y)
    for (std::uint32_t x = 0; x < r.width; ++x) {
      set(r, x, y, 0, x * 255 / 1499);
      set(r, x, y, 1, y * 255 / 999);
      set(r, x, y, 3, 255);
    }
  for (Filter f : {Filter::Lanczos3, Filter::Triangle}) {
    Raster out = resize(r, 400, 600, f);
    int row_mismatch = 0, ramp_off = 0;
    for (std::uint32_t y = 0; y < out.height; ++y) {
      // Maps the output row's centre back to source rows: row 300 gives 300.5 * 1000 / 600 - 0.5 =
      // 500.33, so green should be near 127.7.
      const double centre = (y + 0.5) * 1000.0 / 600 - 0.5;
      for (std::uint32_t x = 0; x < out.width; ++x) {
        // Red doesn't depend on y, so any difference from row 0 means that rows were computed
        // differently.
        row_mismatch += sample(out, x, y, 0) != sample(out, x, 0, 0);
        // Three rows at each end are left out, where the picture's edge cuts the filter off and
        // bends the ramp. The 1.5 covers the fraction lost in the source ramp plus rounding of the
        // result.
        if (y >= 3 && y + 3 < out.height) ramp_off += std::abs(sample(out, x, y, 1) - centre * 255 / 999) > 1.5;
      }
    }
    EXPECT_EQ(row_mismatch, 0);
    EXPECT_EQ(ramp_off, 0);
  }
}
