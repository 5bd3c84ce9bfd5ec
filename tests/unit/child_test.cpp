#include <gtest/gtest.h>

#include "engine/child.hpp"
#include "support.hpp"

namespace {

TEST(RunSharingOutput, FeedsTheInputWholeAndReportsTheStatus) {
  twtest::TempDir d;
  const std::string got = d / "got";
  const std::string big(300000, 'q');  // more than a pipe holds
  const std::string_view input = big;
  auto r = tw::run_sharing_output("/bin/sh", {"-c", "cat > \"$1\"; exit 7", "sh", got}, {.input = &input});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 7);
  EXPECT_EQ(twtest::read_file(got), big);

  // A reader that leaves early makes the write fail, and does not end this process.
  r = tw::run_sharing_output("/bin/sh", {"-c", "exit 0"}, {.input = &input});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Broken pipe (os error 32)");

  // Kept output: what the child says on both streams, also before it reads, while it is fed.
  std::string said;
  r = tw::run_sharing_output("/bin/sh", {"-c", "head -c 200000 /dev/zero | tr '\\0' x; cat > \"$1\"; echo done >&2", "sh", got},
                             {.input = &input, .output = &said});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 0);
  EXPECT_EQ(said, std::string(200000, 'x') + "done\n");
  EXPECT_EQ(twtest::read_file(got), big);

  r = tw::run_sharing_output("/bin/sh", {"-c", "kill -9 $$"});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, -1);
  r = tw::run_sharing_output("no-such-tool-anywhere", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

}  // namespace
