#include <gtest/gtest.h>

#include <filesystem>

#include "support.hpp"

using twtest::TempDir;

namespace {

namespace fs = std::filesystem;

// tw-convert with its own temporary folder, so that the qr folder can be seen to go.
twtest::Run scan(const TempDir& d, const std::vector<std::string>& files) {
  fs::create_directories(d / "tmp");
  fs::create_directories(d / "fake");
  // The single > overwrites, so `clip` holds the last copy only. The / binds tighter than +, so
  // the path is joined before the quote is added.
  twtest::write_script(d / "fake/pbcopy", "cat > \"" + d / "clip" + "\"");
  std::vector<std::string> args = {"--scan-qr"};
  args.insert(args.end(), files.begin(), files.end());
  twtest::RunOptions o;
  // The fake folder comes first so that its pbcopy is found before any other.
  o.env["PATH"] = d / "fake" + ":" + TW_PLATFORM + ":/usr/bin:/bin";
  o.env["TMPDIR"] = d / "tmp";
  return twtest::run(TW_CONVERT, args, o);
}

// Pages follow the order of `pages`. A failed img2pdf is recorded but doesn't stop the test, as
// ASSERT_EQ can't be used in a function that returns a value.
std::string pdf_of(const TempDir& d, const std::string& name, const std::vector<std::string>& pages) {
  std::vector<std::string> args = pages;
  args.insert(args.end(), {"-o", d / name});
  auto r = twtest::run("/usr/bin/img2pdf", args);
  EXPECT_EQ(r.status, 0) << r.err;
  return d / name;
}

TEST(ScanQrPdf, PagesInOrderUntilOneHasACode) {
  TempDir d;
  std::vector<std::string> pages;
  for (int i = 1; i <= 5; ++i) {
    pages.push_back(d / ("p" + std::to_string(i) + ".png"));
    twtest::magick({"-size", "600x800", "xc:white", "-fill", "black", "-pointsize", "40", "-annotate", "+50+100",
                    "page " + std::to_string(i), pages.back()});
  }
  ASSERT_EQ(twtest::run("/usr/bin/qrencode", {"-s", "8", "-o", d / "code.png", "on page three"}).status, 0);
  // Index 2 is the third page; it is overwritten in place, so this must come before the PDF is
  // built.
  twtest::magick({pages[2], d / "code.png", "-gravity", "center", "-composite", pages[2]});
  const std::string with = pdf_of(d, "five.pdf", pages);
  const std::string without = pdf_of(d, "plain.pdf", {pages[0], pages[1]});
  twtest::write_file(d / "broken.pdf", "%PDF-1.4 nothing else");

  auto r = scan(d, {with, without, d / "broken.pdf"});
  // Two of the three files fail, which makes the status 1 although one text was copied.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("Copied: on page three\n")) << r.out;
  EXPECT_TRUE(r.err.starts_with("plain.pdf: no QR code found\nbroken.pdf: ")) << r.err;
  EXPECT_EQ(twtest::read_file(d / "clip"), "on page three");
  // The page pictures are gone after every PDF, found, not found or broken.
  EXPECT_TRUE(twtest::list_dir(d / "tmp").empty());
}

TEST(ScanQrPdf, ATemporaryFolderThatIsNotThereYetIsMadeWithItsParents) {
  TempDir d;
  ASSERT_EQ(twtest::run("/usr/bin/qrencode", {"-s", "8", "-o", d / "code.png", "made anew"}).status, 0);
  const std::string pdf = pdf_of(d, "one.pdf", {d / "code.png"});
  // scan() is not used here because it would create the temporary folder first.
  fs::create_directories(d / "fake");
  twtest::write_script(d / "fake/pbcopy", "cat > \"" + d / "clip" + "\"");
  twtest::RunOptions o;
  o.env["PATH"] = d / "fake" + ":" + TW_PLATFORM + ":/usr/bin:/bin";
  o.env["TMPDIR"] = d / "not/there/yet";
  auto r = twtest::run(TW_CONVERT, {"--scan-qr", pdf}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Copied: made anew\n");
  EXPECT_TRUE(twtest::list_dir(d / "not/there/yet").empty());
}

}  // namespace
