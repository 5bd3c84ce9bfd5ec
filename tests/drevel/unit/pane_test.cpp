/*
 * Checks the parts of a tool window that need no running window: turning an operation and its JSON
 * options into converter arguments, finding a free file name, telling whether the pages are in
 * place, and small text helpers. Sizes and taken names are read from real files, so these tests
 * lay them out in a temporary folder first.
 */
#include <gtest/gtest.h>

#include "pane/pane.hpp"
#include "panel/log.hpp"
#include "panel/native.hpp"
#include "support.hpp"

using drevel::Pane;
using Json = nlohmann::json;

TEST(PaneArgs, OperationsOptionsAndRefusals) {
  twtest::TempDir d;
  // Quality is a percentage of the largest file's size, in units of 1000 bytes: 70 on 100000 bytes
  // gives 70 KB, and 50.9 is cut to 50, giving 50 KB for small and big together. Results below 20
  // KB are raised to 20, so 70 on 20000 bytes gives 20 KB, not 14.
  twtest::write_file(d / "big.jpg", std::string(100000, 'x'));
  twtest::write_file(d / "small.jpg", std::string(20000, 'x'));
  twtest::write_file(d / "empty.jpg", "");
  const std::string big = d / "big.jpg", small = d / "small.jpg", empty = d / "empty.jpg", gone = d / "gone.jpg";

  struct Case {
    const char* op;
    const char* options;
    std::vector<std::string> files;
    std::vector<std::string> args;  // empty: refused with `refusal`
    const char* refusal = "";
  };
  // A numeric target_kb beats quality and skips the floor of 20 KB, so even 0 and -5 go through;
  // as a string it is ignored. Quality 90 or 250 gives auto, and so does a file that is empty or
  // absent.
  const std::vector<Case> cases = {
      {"compress", R"({"target_kb": 850, "quality": 20})", {big}, {"--compress", "850 KB"}},
      {"compress", R"({"target_kb": 0})", {big}, {"--compress", "0 KB"}},
      {"compress", R"({"target_kb": -5.7})", {big}, {"--compress", "-5 KB"}},
      {"compress", R"({"target_kb": "850", "quality": 20})", {big}, {"--compress", "20 KB"}},
      {"compress", R"({"quality": 70})", {big}, {"--compress", "70 KB"}},
      {"compress", R"({})", {big}, {"--compress", "70 KB"}},
      {"compress", R"({"quality": 70})", {small}, {"--compress", "20 KB"}},
      {"compress", R"({"quality": 50.9})", {small, big, gone}, {"--compress", "50 KB"}},
      {"compress", R"({"quality": 3})", {big}, {"--compress", "20 KB"}},
      {"compress", R"({"quality": 90})", {big}, {"--compress", "auto"}},
      {"compress", R"({"quality": 250})", {big}, {"--compress", "auto"}},
      {"compress", R"({"quality": 40})", {empty}, {"--compress", "auto"}},
      {"compress", R"({"quality": 40})", {gone}, {"--compress", "auto"}},
      {"resize", R"({"width": 1200})", {}, {"--compress", "1200x100000"}},
      {"resize", R"({"width": 799.9})", {}, {"--compress", "799x100000"}},
      {"resize", R"({"width": 0})", {}, {}, "Give a width."},
      {"resize", R"({"width": -3})", {}, {}, "Give a width."},
      {"resize", R"({"width": "1200"})", {}, {}, "Give a width."},
      {"resize", R"({})", {}, {}, "Give a width."},
      {"pages", R"({"format": "PNG"})", {}, {"--to", "png"}},
      {"pages", R"({"format": "tiff"})", {}, {"--to", "jpg"}},
      {"pages", R"({})", {}, {"--to", "jpg"}},
      {"pages", R"({"pages": []})", {}, {}, "Picking pages isn't available yet; every page is made."},
      {"pdf-one", R"({"page": "a4", "rotate": {}})", {}, {"--to", "pdf"}},
      {"office", R"({"page": "", "rotate": [1, 2]})", {}, {"--to", "pdf"}},
      {"pdf-one", R"({"page": 4})", {}, {"--to", "pdf"}},
      {"pdf-one", R"({"page": "A4"})", {}, {}, "Only A4 pages are available for now."},
      {"office", R"({"rotate": {"1": 90}})", {}, {}, "Turning pages isn't available yet."},
      {"Compress", R"({})", {}, {}, "This can't be made here."},
      {"", R"({})", {}, {}, "This can't be made here."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.options);
    auto r = Pane::args(c.op, Json::parse(c.options), c.files);
    // ASSERT leaves the test at once, so error() and the value are read only when r holds that
    // side.
    if (c.args.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.refusal);
    } else {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, c.args);
    }
  }
  // Options that are no object count as empty.
  EXPECT_EQ(*Pane::args("pages", Json::array({"pages"}), {}), (std::vector<std::string>{"--to", "jpg"}));
}

TEST(FreeName, FirstFreeVariant) {
  twtest::TempDir d;
  EXPECT_EQ(drevel::freeName(d.path(), "photo.jpg"), d / "photo.jpg");
  twtest::write_file(d / "photo.jpg", "");
  twtest::write_file(d / "photo 2.jpg", "");
  EXPECT_EQ(drevel::freeName(d.path(), "elsewhere/photo.jpg"), d / "photo 3.jpg");
  twtest::write_file(d / "notes", "");
  EXPECT_EQ(drevel::freeName(d.path(), "notes"), d / "notes 2");
  twtest::write_file(d / "a.tar.gz", "");
  // The number goes before the last extension only, giving a.tar 2.gz, and a slash at the end of
  // the folder is not doubled.
  EXPECT_EQ(drevel::freeName(d.path() + "/", "a.tar.gz"), d / "a.tar 2.gz");
  twtest::write_file(d / ".profile", "");
  // A leading dot starts no extension, so the number goes to the end.
  EXPECT_EQ(drevel::freeName(d.path(), ".profile"), d / ".profile 2");
  // A dangling link takes its name too.
  ASSERT_EQ(symlink("nowhere", (d / "x.png").c_str()), 0);
  EXPECT_EQ(drevel::freeName(d.path(), "x.png"), d / "x 2.png");
  // Names that would leave the folder stay inside it.
  EXPECT_EQ(drevel::freeName(d.path(), ".."), d / ".. 2");
}

TEST(Ready, NeedsTheReviewPage) {
  twtest::TempDir d;
  EXPECT_FALSE(Pane::readyAt(d.path()));
  std::filesystem::create_directories(d / "editors");
  EXPECT_FALSE(Pane::readyAt(d.path()));
  twtest::write_file(d / "editors/review.html", "");
  EXPECT_TRUE(Pane::readyAt(d.path()));
}

TEST(Text, JsonFragmentsAndFailures) {
  EXPECT_EQ(drevel::json("a\"b"), R"("a\"b")");
  EXPECT_EQ(drevel::json(true), "true");
  EXPECT_EQ(drevel::json(nullptr), "null");
  auto obj = Json::parse(drevel::json({{"ok", true}, {"name", "x y.png"}}));
  EXPECT_EQ(obj, (Json{{"ok", true}, {"name", "x y.png"}}));
  // One value that JSON can't hold, here NaN or bytes that are no UTF-8, turns the whole text into
  // null instead of throwing or leaving a partial array.
  EXPECT_EQ(drevel::json(Json::array({1, std::nan("")})), "null");
  EXPECT_EQ(drevel::json(std::string("\xff")), "null");
}

TEST(Text, LogBuildsItsMessageOnlyWhenDebugging) {
  bool built = false;
  drevel::debug = false;
  // The lambda is called only for a message that will be written, so building a long text costs
  // nothing while debug is off.
  drevel::log([&] {
    built = true;
    return std::string("x");
  });
  EXPECT_FALSE(built);
}

TEST(Native, Stem) {
  EXPECT_EQ(drevel::Native::stem("/v/clip.mov"), "clip");
  EXPECT_EQ(drevel::Native::stem("/v/a.b.mov"), "a.b");
  EXPECT_EQ(drevel::Native::stem("/v/clip"), "clip");
}
