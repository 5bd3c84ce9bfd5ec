/*
 * Starts the real tw-convert through the tw() helper or a shell and checks its status, standard
 * output and error text. The cases run from refused command lines and name-only target lists to a
 * refused size, closed pipes and the summary line; status 2 goes with usage errors and 1 with
 * failed inputs.
 */
#include <gtest/gtest.h>

#include "support.hpp"

using twtest::run;
using twtest::RunOptions;
using twtest::TempDir;

namespace {

const std::string USAGE =
    "usage: tw-convert --targets|--scan-qr <files>  |  --to <format> <files>  |  --compress \"200 KB\"|1080 "
    "<files>  |  --qr <text>\n";

twtest::Run tw(const std::vector<std::string>& args, RunOptions opts = {}) { return run(TW_CONVERT, args, opts); }

}  // namespace

TEST(Cli, UsageErrorsPrintTheUsageAndExit2) {
  // Pins the byte count, so a slip in the split text above shows before the rows run.
  ASSERT_EQ(USAGE.size(), 125u);
  // The rows include options with nothing after them, wrong case, a single dash, an equals sign,
  // files without an option and a trailing space.
  const std::vector<std::vector<std::string>> lines = {
      {"--targets"}, {"--qr"},          {"--to", "pdf"},     {"--compress", "1080"}, {"--setup-quiet", "x"},
      {"--TO", "pdf", "a.jpg"}, {"--help"}, {"-to", "pdf", "a"}, {"--to=pdf", "a.jpg"}, {"a.jpg", "b.jpg"},
      {"--setup-quiet "},
  };
  TempDir d;
  for (const auto& args : lines) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto r = tw(args, {.cwd = d.path()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, USAGE);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(twtest::list_dir(d.path()).empty());
}

TEST(Cli, TargetsPrintsNamesOnlyAndAlwaysExits0) {
  auto r = tw({"--targets", "photo.JPEG", "does/not/exist.png"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "PDF\nJPG\nPNG\nWebP\nHEIC\nAVIF\nGIF\nTIFF\nBMP\nICO\nICNS\n");
  EXPECT_EQ(r.err, "");

  // A photo together with a song leaves no common target: the list is empty, which is still no
  // failure.
  r = tw({"--targets", "photo.jpg", "song.mp3"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");

  r = tw({"--targets", "clip.mp4"});
  EXPECT_EQ(r.out, "MOV\nMP3\nM4A\nWAV\nFLAC\nAAC\nAIFF\n");

  // Names that are not UTF-8 are still paths.
  r = tw({"--targets", "caf\xE9.pdf"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "JPG\nPNG\n");
}

TEST(Cli, RefusedCompressValueIsOneFailureWithoutSummary) {
  TempDir d;
  std::string a = d / "a.jpg", b = d / "b.jpg";
  twtest::write_file(a, "not read");
  twtest::write_file(b, "not read");
  // Lower-cased, "huge" has no separator and no unit and is no number, yet the message keeps the
  // capital letter.
  auto r = tw({"--compress", "Huge", a, b});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "\"Huge\": give a size (200 KB, 2 MB) or pixels (1080, 1920x1080)\n");
  EXPECT_EQ(twtest::list_dir(d.path()), (std::vector<std::string>{"a.jpg", "b.jpg"}));
}

TEST(Cli, ReaderThatClosesThePipeEarlyEndsInOrder) {
  // tw-convert ignores a broken pipe: the run still ends with its own status, not a signal.
  auto r = run("/bin/sh", {"-c", std::string("{ sleep 0.3; '") + TW_CONVERT +
                                       "' --to png a.txt b.txt c.txt 2>/dev/null; echo $? >&2; } | true"});
  EXPECT_EQ(r.err, "1\n");
  // Here standard output is closed before the start.
  r = run("/bin/sh", {"-c", std::string("exec 1>&-; '") + TW_CONVERT + "' --targets a.png; echo $? >&2"});
  EXPECT_EQ(r.err, "0\n");
}

TEST(Cli, FailuresGoToStderrAndTheSummaryComesLast) {
  TempDir d;
  auto r = tw({"--to", "png", d / "a.txt", d / "b.md"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "a.txt: can't read this kind of file\nb.md: can't read this kind of file\n");
  EXPECT_EQ(r.out, "0 saved \u00B7 2 failed (a.txt: can't read this kind of file)\n");

  // Through one pipe the lines stay whole and in print order.
  r = tw({"--to", "png", d / "a.txt", d / "b.md"}, {.join = true});
  EXPECT_EQ(r.out,
            "a.txt: can't read this kind of file\nb.md: can't read this kind of file\n"
            "0 saved \u00B7 2 failed (a.txt: can't read this kind of file)\n");

  // A single outcome has no summary.
  r = tw({"--to", "png", d / "a.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "a.txt: can't read this kind of file\n");
}
