// Damaged input refused on every road, and leftovers of an earlier run that must not get in the way.
#include <gtest/gtest.h>

#include <filesystem>

#include "support.hpp"

using namespace twtest;

namespace {

namespace fs = std::filesystem;

struct Refuse : testing::Test {
  TempDir dir, tmp;
  // tw-convert started by a shell that plants `stale` (with the process id it hands on through
  // exec) in the temporary folder first.
  twtest::Run tw(const std::vector<std::string>& args, const std::string& stale = {}) {
    std::string script = stale.empty() ? "" : "echo stale > \"$TMPDIR/" + stale + "\"\n";
    script += std::string("exec '") + TW_CONVERT + "' \"$@\"";
    std::vector<std::string> all = {"-c", script, "tw-convert"};
    all.insert(all.end(), args.begin(), args.end());
    return run("/bin/sh", all, {.env = {{"TMPDIR", tmp.path()}}});
  }
  void TearDown() override { EXPECT_EQ(list_dir(tmp.path()), std::vector<std::string>{}) << "temporary items left"; }
};

// A JPEG cut short is damage whether it would be decoded or embedded unchanged in a PDF.
TEST_F(Refuse, JpegCutShortMakesNoPdf) {
  magick({"-size", "400x300", "plasma:fractal", "-quality", "90", dir / "baseline.jpg"});
  magick({dir / "baseline.jpg", "-interlace", "JPEG", dir / "progressive.jpg"});
  magick({"-size", "400x300", "plasma:fractal", "-colorspace", "Gray", dir / "gray.jpg"});
  for (std::string name : {"baseline", "progressive", "gray"}) {
    SCOPED_TRACE(name);
    const std::string whole = read_file(dir / (name + ".jpg"));
    write_file(dir / (name + " cut.jpg"), whole.substr(0, whole.size() / 2));
    for (std::string target : {"pdf", "png"}) {
      auto r = tw({"--to", target, dir / (name + " cut.jpg")});
      EXPECT_EQ(r.status, 1) << target;
      EXPECT_EQ(r.err, name + " cut.jpg: not a picture, or it is damaged\n") << target;
      EXPECT_FALSE(exists(dir / (name + " cut." + target))) << target;
    }
    // The whole file is still embedded as it is.
    auto r = tw({"--to", "pdf", dir / (name + ".jpg")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(read_file(dir / (name + ".pdf")).find(whole), std::string::npos);
  }
}

// A HEIC goes through sips's temporary JPEG; one left by an earlier process with the same id is
// cleared first, on the picture road and the PDF road alike.
TEST_F(Refuse, StaleSipsTempDoesNotFailAValidHeic) {
  magick({"-size", "64x48", "gradient:red-blue", dir / "photo.heic"});
  const std::string stale = "tw-convert-$$.jpg";
  auto r = tw({"--to", "png", dir / "photo.heic"}, stale);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(identify(dir / "photo.png"), "PNG 64 48");
  r = tw({"--to", "pdf", dir / "photo.heic"}, stale);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(run("/usr/bin/qpdf", {"--check", dir / "photo.pdf"}).status, 0);
}

}  // namespace
