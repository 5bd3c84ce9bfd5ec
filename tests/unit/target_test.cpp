/*
 * Pins down what parse_compress_target accepts and what it refuses. One table pairs each accepted
 * spelling with the exact target it must give, and a second lists strings that must fail with an
 * error quoting them. Both run as plain loops, so covering another spelling takes only a new row.
 */
#include <gtest/gtest.h>

#include "main/target.hpp"

using namespace tw;
using T = CompressTarget;

TEST(CompressTarget, ReadsSizesBoxesAndAuto) {
  struct Case {
    const char* value;
    T want;
  };
  // Units are decimal, so 1.5mb is 1500000 bytes. Values too large for their type clamp to its
  // maximum instead of wrapping: 1e30kb gives 2^64-1 bytes and 99999999999x1 a width of 2^32-1.
  // Pixel fractions are cut, not rounded.
  const Case cases[] = {
      {"200 KB", T::of_bytes(200000)},
      {"2 MB", T::of_bytes(2000000)},
      {"2m", T::of_bytes(2000000)},
      {"1.5mb", T::of_bytes(1500000)},
      {"150k", T::of_bytes(150000)},
      {"1e30kb", T::of_bytes(18446744073709551615ULL)},
      {"infkb", T::of_bytes(18446744073709551615ULL)},
      {"1,000 KB", T::of_bytes(1000000)},
      {"1080", T::box(1080, 1080)},
      {"1080px", T::box(1080, 1080)},
      {"1080pxpx", T::box(1080, 1080)},
      {"1080.9", T::box(1080, 1080)},
      {"+1e3", T::box(1000, 1000)},
      {"1920x1080", T::box(1920, 1080)},
      {"1920X1080", T::box(1920, 1080)},
      {"1920*1080", T::box(1920, 1080)},
      {"1920 \u00D7 1080", T::box(1920, 1080)},
      {"1920x1080px", T::box(1920, 1080)},
      {"1,920 x 1,080", T::box(1920, 1080)},
      {"99999999999x1", T::box(4294967295u, 1)},
      {"infinityx2", T::box(4294967295u, 2)},
      {"480", T::box(480, 480)},
      {"1200x100000", T::box(1200, 100000)},
      {"", T::automatic()},
      {"auto", T::automatic()},
      {"AUTO", T::automatic()},
      {"a u t o", T::automatic()},
  };
  for (const auto& c : cases) {
    auto got = parse_compress_target(c.value);
    // Stops the test here on failure, since the next line dereferences got.
    ASSERT_TRUE(got.has_value()) << c.value << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.value;
  }
}

TEST(CompressTarget, RefusesWithTheValueAsTyped) {
  const char* refused[] = {"0.5mb", "0",    "autopx", "2mbpx", "kb",  "k",    "px", "1x2x3", "nan",
                           "-5",    "1e",   ".",      "x",     "0x5", "5x",   "Huge", "1\t0", "mb",
                           "1..2",  "0x0", "12 cm"};
  for (const char* v : refused) {
    auto got = parse_compress_target(v);
    ASSERT_FALSE(got.has_value()) << v;
    EXPECT_EQ(got.error(), std::string("\"") + v + "\": give a size (200 KB, 2 MB) or pixels (1080, 1920x1080)");
  }
}
