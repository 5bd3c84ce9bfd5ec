/*
 * Checks what print_outcomes writes and returns: successes go to standard output, failures to
 * standard error, and a summary line to standard output once there are two or more outcomes.
 */
#include <gtest/gtest.h>

#include "main/cli.hpp"

using namespace tw;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

struct Printed {
  bool failed;
  std::string out, err;
};

Printed print(const std::vector<Outcome>& list) {
  // gtest holds one capture per stream at a time, and each Get call below ends its own, so this
  // helper can run repeatedly within a test.
  CaptureStdout();
  CaptureStderr();
  bool failed = print_outcomes(list);
  std::fflush(stdout);
  return {failed, GetCapturedStdout(), GetCapturedStderr()};
}

}  // namespace

TEST(PrintOutcomes, LinesOnTheirStreamsThenTheSummary) {
  auto p = print({Outcome::ok("a.png"), Outcome::fail("b.jpg: not a picture, or it is damaged"), Outcome::ok("c.png")});
  EXPECT_TRUE(p.failed);
  EXPECT_EQ(p.out, "a.png\nc.png\n2 saved \u00B7 1 failed (b.jpg: not a picture, or it is damaged)\n");
  EXPECT_EQ(p.err, "b.jpg: not a picture, or it is damaged\n");

  p = print({Outcome::ok("a"), Outcome::ok("b")});
  EXPECT_FALSE(p.failed);
  EXPECT_EQ(p.out, "a\nb\n2 saved\n");

  p = print({Outcome::fail("one"), Outcome::fail("two")});
  // The summary quotes the first failure only, and a count of zero saved is still printed.
  EXPECT_EQ(p.out, "0 saved \u00B7 2 failed (one)\n");

  // One outcome, success or failure, never has a summary; inner line feeds stay.
  p = print({Outcome::ok("line one\nline two")});
  EXPECT_EQ(p.out, "line one\nline two\n");
  p = print({Outcome::fail("nope")});
  EXPECT_TRUE(p.failed);
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.err, "nope\n");
  p = print({});
  EXPECT_FALSE(p.failed);
  EXPECT_EQ(p.out + p.err, "");
}
