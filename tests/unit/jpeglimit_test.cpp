#include <gtest/gtest.h>

#include <random>

#include "engine/picture.hpp"

using namespace tw;

// A try of the size search may stop once it passes the size it must get under: it then says only
// that it is too large, and a file that fits comes out exactly as without a limit.
TEST(EncodeJpegLimit, GivesUpOnlyPastTheLimitAndOtherwiseWritesTheSameFile) {
  Raster noise = *Raster::make(640, 480, Layout::Rgb8);
  std::mt19937 random(7);
  for (auto& s : noise.samples) s = static_cast<std::uint8_t>(random());
  for (int q : {40, 75, 92}) {
    SCOPED_TRACE(q);
    const Bytes full = *encode_jpeg(noise, q);
    ASSERT_GT(full.size(), 200000u);
    for (size_t limit : {SIZE_MAX, full.size(), full.size() - 1, full.size() / 2, size_t(1)}) {
      SCOPED_TRACE(limit);
      auto got = encode_jpeg(noise, q, limit);
      ASSERT_TRUE(got) << got.error();
      if (limit >= full.size()) {
        EXPECT_TRUE(*got == full);
        continue;
      }
      // Too large: more than the limit, the file's first bytes, and far less than all of it
      // when the limit is far below.
      EXPECT_GT(got->size(), limit);
      EXPECT_TRUE(std::equal(got->begin(), got->end(), full.begin()));
      if (limit <= full.size() / 2) {
        EXPECT_LT(got->size(), full.size()) << "did not stop early";
      }
    }
  }
}
