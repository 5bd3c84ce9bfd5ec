#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "panel/gesture.hpp"

using drevel::Gesture;

namespace {

// Reports by sample index, for x positions fed at 60 samples a second from a detector at the first.
std::vector<std::pair<int, std::string>> feed(const std::vector<double>& xs) {
  Gesture g({xs[0], 0}, 0);
  std::vector<std::pair<int, std::string>> out;
  for (size_t i = 0; i < xs.size(); ++i)
    if (auto r = g.step({xs[i], 0}, i * 1000.0 / 60)) out.emplace_back(int(i), *r);
  return out;
}

std::vector<double> glideThenHold(int hold, bool jitter = false) {
  std::vector<double> xs;
  for (int i = 0; i < 20; ++i) xs.push_back(2.0 * i);
  for (int k = 0; k < hold; ++k) xs.push_back(38 + (jitter ? 1.5 * (k % 3) : 0));
  return xs;
}

std::vector<double> wave(double amplitude) {
  std::vector<double> xs;
  for (int k = 0; k < 60; ++k) xs.push_back(100 + amplitude * std::sin(8 * std::numbers::pi * k / 60));
  return xs;
}

}  // namespace

TEST(Gesture, PauseAfterHoldingStillAwayFromTheStart) {
  for (bool jitter : {false, true}) {
    auto r = feed(glideThenHold(40, jitter));
    ASSERT_EQ(r.size(), 14u) << jitter;  // sample 46 and each of the 13 after it
    EXPECT_EQ(r.front(), std::make_pair(46, std::string("pause")));
    EXPECT_EQ(r.back().first, 59);
  }
  EXPECT_TRUE(feed(glideThenHold(20)).empty());  // only 350 ms of rest
}

TEST(Gesture, NoPauseNearTheStartOrWhileGliding) {
  std::vector<double> near, glide;
  for (int i = 0; i < 10; ++i) near.push_back(i);
  for (int i = 0; i < 60; ++i) near.push_back(9);
  for (int i = 0; i < 120; ++i) glide.push_back(1.5 * i);
  EXPECT_TRUE(feed(near).empty());
  EXPECT_TRUE(feed(glide).empty());
}

TEST(Gesture, ShakeNeedsThreeWideReversalsWithin900ms) {
  EXPECT_EQ(feed(wave(30)), (std::vector<std::pair<int, std::string>>{{28, "shake"}, {51, "shake"}}));
  EXPECT_TRUE(feed(wave(5)).empty());

  // Jumps of 20 points: fast, reversing, spanning 20 > 14.
  auto shakeAt = [](std::vector<std::pair<double, double>> samples) {
    Gesture g({0, 0}, 0);
    std::optional<std::string> last;
    for (auto [x, t] : samples)
      if (auto r = g.step({x, 100}, t); r == "shake") last = r;
    return last.has_value();
  };
  EXPECT_TRUE(shakeAt({{20, 10}, {0, 20}, {20, 30}, {0, 40}}));
  // The same reversals spread beyond 900 ms: the oldest drops out.
  EXPECT_FALSE(shakeAt({{20, 10}, {0, 20}, {20, 500}, {0, 925}}));
  // Reversals spanning exactly 14 points add no turn.
  EXPECT_FALSE(shakeAt({{14, 10}, {0, 20}, {14, 30}, {0, 40}, {14, 50}}));
}

TEST(Gesture, EdgesOfTheRules) {
  Gesture g({0, 0}, 100);
  EXPECT_FALSE(g.step({3, 0}, 100));  // same time: dt is 4 ms, so 0.75 points/ms is fast
  ASSERT_TRUE(g.seg);
  EXPECT_EQ(g.seg->sign, 1);

  Gesture slow({0, 0}, 0);
  slow.step({5, 0}, 16.666);  // just above 0.3 points/ms
  EXPECT_TRUE(slow.seg);
  Gesture exact({0, 0}, 0);
  exact.step({3, 0}, 10);  // exactly 0.3: no movement
  EXPECT_FALSE(exact.seg);

  // Leaving the start takes a rest point; coming back within 26 points loses it.
  Gesture r({0, 0}, 0);
  r.step({0, 27}, 10);
  ASSERT_TRUE(r.rest);
  r.step({0, 26}, 20);
  EXPECT_FALSE(r.rest);
  r.step({0, 40}, 30);
  ASSERT_TRUE(r.rest);
  EXPECT_EQ(r.rest->t, 30);
  // Within exactly 6 points still rests; the pause needs more than 450 ms.
  EXPECT_FALSE(r.step({6, 40}, 480));
  EXPECT_EQ(r.step({6, 40}, 481), "pause");
}
