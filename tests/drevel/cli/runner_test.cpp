// The job runner with the real tw-convert, and with small fake ones where tw-convert cannot make
// anything yet.
#include <gtest/gtest.h>

#include "kit/kit.hpp"
#include "pane/pane.hpp"
#include "panel/start.hpp"
#include "support.hpp"

using drevel::Pane;
using twtest::TempDir;

namespace {

struct Ran {
  Pane::Outcome outcome;
  bool onMain = false;
};

// Runs Pane.run and the main loop until its completion has come.
Ran runJob(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& files) {
  drevel::tw = program;
  Ran ran{std::unexpected(Pane::Err{"no completion"})};
  Pane::run(args, files, [&](Pane::Outcome o) {
    ran.outcome = std::move(o);
    ran.onMain = kit::isMainThread();
    kit::quitMain();
  });
  kit::runMain();
  return ran;
}

class Runner : public testing::Test {
 protected:
  void SetUp() override {
    const char* t = std::getenv("TMPDIR");
    saved_ = t ? std::optional<std::string>(t) : std::nullopt;
    setenv("TMPDIR", temp_.path().c_str(), 1);
  }
  void TearDown() override {
    saved_ ? setenv("TMPDIR", saved_->c_str(), 1) : unsetenv("TMPDIR");
    // No job folder of a failed run is left behind.
    if (expectEmptyTemp_) {
      EXPECT_EQ(twtest::list_dir(temp_.path()), std::vector<std::string>{});
    }
  }
  TempDir temp_, files_;
  bool expectEmptyTemp_ = true;

 private:
  std::optional<std::string> saved_;
};

}  // namespace

TEST_F(Runner, RefusalsBecomeTheMessage) {
  twtest::write_file(files_ / "a.txt", "hi");
  twtest::write_file(files_ / "b.txt", "hi");
  twtest::write_file(files_ / "c.jpg", "x");

  auto one = runJob(TW_CONVERT, {"--compress", "bogus"}, {files_ / "c.jpg"});
  EXPECT_TRUE(one.onMain);
  ASSERT_FALSE(one.outcome);
  EXPECT_EQ(one.outcome.error().message, "\"bogus\": give a size (200 KB, 2 MB) or pixels (1080, 1920x1080)");

  auto txt = runJob(TW_CONVERT, {"--to", "png"}, {files_ / "a.txt"});
  ASSERT_FALSE(txt.outcome);
  EXPECT_EQ(txt.outcome.error().message, "a.txt: can't read this kind of file");

  auto both = runJob(TW_CONVERT, {"--to", "png"}, {files_ / "a.txt", files_ / "b.txt"});
  ASSERT_FALSE(both.outcome);
  EXPECT_EQ(both.outcome.error().message, "0 saved · 2 failed (a.txt: can't read this kind of file)");
  // The inputs are untouched.
  EXPECT_EQ(twtest::list_dir(files_.path()), (std::vector<std::string>{"a.txt", "b.txt", "c.jpg"}));
}

TEST_F(Runner, CopiesThatCannotBeMadeStopTheRun) {
  TempDir other;
  twtest::write_file(files_ / "a.txt", "hi");
  twtest::write_file(other / "a.txt", "hi");
  twtest::write_script(temp_ / "ran", "");  // a marker the fake would remove
  std::string fake = files_ / "fake";
  twtest::write_script(fake, "rm -f \"$TMPDIR/ran\"");
  for (auto inputs : std::vector<std::vector<std::string>>{
           {files_ / "a.txt", other / "a.txt"}, {files_ / "a.txt", files_ / "a.txt"}, {files_ / "missing.txt"}}) {
    auto r = runJob(fake, {"--to", "png"}, inputs);
    EXPECT_TRUE(r.onMain);
    ASSERT_FALSE(r.outcome);
    EXPECT_EQ(r.outcome.error().message, "It couldn't be made.");
  }
  EXPECT_TRUE(twtest::exists(temp_ / "ran"));  // never started
  auto missing = runJob(files_ / "no-such-program", {}, {files_ / "a.txt"});
  ASSERT_FALSE(missing.outcome);
  EXPECT_EQ(missing.outcome.error().message, "It couldn't be made.");
  std::remove((temp_ / "ran").c_str());
}

TEST_F(Runner, OutputsAreTheNewEntriesSortedByPath) {
  expectEmptyTemp_ = false;
  twtest::write_file(files_ / "in.jpg", "x");
  twtest::write_file(files_ / "two.jpg", "y");
  // Makes outputs beside its inputs (the copies), a folder among them, fails one input and
  // mentions the copy's path; exits 1.
  std::string fake = files_ / "fake";
  twtest::write_script(fake,
                       "dir=$(dirname \"$3\"); touch \"$dir/b.png\" \"$dir/B.png\" \"$dir/a.png\"; "
                       "mkdir \"$dir/in pages\"; echo \"$4: can't\" >&2; echo \"1 saved · 1 failed\"; exit 1");
  auto r = runJob(fake, {"--to", "png"}, {files_ / "in.jpg", files_ / "two.jpg"});
  EXPECT_TRUE(r.onMain);
  ASSERT_TRUE(r.outcome) << r.outcome.error().message;
  ASSERT_EQ(r.outcome->size(), 4u);
  std::string job = (*r.outcome)[0].substr(0, (*r.outcome)[0].rfind('/'));
  EXPECT_EQ(*r.outcome, (std::vector<std::string>{job + "/B.png", job + "/a.png", job + "/b.png", job + "/in pages"}));
  // The copies are gone; the job folder is a fresh "tw-review-" with an upper-case UUID.
  EXPECT_EQ(twtest::list_dir(job), (std::vector<std::string>{"B.png", "a.png", "b.png", "in pages"}));
  std::string name = job.substr(job.rfind('/') + 1);
  ASSERT_EQ(name.size(), 10u + 36u);
  EXPECT_EQ(name.substr(0, 10), "tw-review-");
  for (size_t i = 10; i < name.size(); ++i)
    EXPECT_TRUE(std::string("0123456789ABCDEF-").find(name[i]) != std::string::npos) << name;
  EXPECT_EQ(name[18], '-');

  // A line naming the copy reads as the bare file name.
  std::string quiet = files_ / "quiet";
  twtest::write_script(quiet, "echo \"first\"; echo; echo \"$3: not this time ($3)\" >&2; echo");
  auto f = runJob(quiet, {"--to", "png"}, {files_ / "in.jpg"});
  ASSERT_FALSE(f.outcome);
  EXPECT_EQ(f.outcome.error().message, "in.jpg: not this time (in.jpg)");
  std::string silent = files_ / "silent";
  twtest::write_script(silent, "exit 0");
  auto s = runJob(silent, {}, {files_ / "in.jpg"});
  ASSERT_FALSE(s.outcome);
  EXPECT_EQ(s.outcome.error().message, "It couldn't be made.");
  EXPECT_EQ(twtest::list_dir(temp_.path()).size(), 1u);  // only the successful run's folder stays
}
