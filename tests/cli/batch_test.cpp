/*
 * Runs tw-convert twice on equal copies of a folder, once held to one core by taskset and once
 * free, and requires the same output, status, file names and file bytes. The fixture makes the
 * inputs in one folder and copies them to the other, so a test calls inputs() before both(), then
 * checks the returned unrestricted run against exact names, sizes and failure lines. The last test
 * makes its own two pictures and does its own two runs. Both runs share one temporary folder,
 * which must be empty at the end.
 */
#include <gtest/gtest.h>

#include <thread>

#include "support.hpp"

using namespace twtest;

namespace {

// The same inputs run on one core (one after another) and on every core: everything a user sees
// must be the same.
struct ManyFiles : testing::Test {
  TempDir one, all, tmp;
  void SetUp() override {
    // A count of 0, for unknown, skips too; on one core the two runs would not differ in how they
    // are scheduled.
    if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "needs more than one core";
  }
  void TearDown() override { EXPECT_EQ(list_dir(tmp.path()), std::vector<std::string>{}) << "temporary items left"; }

  // Makes the inputs in `one` and copies them to `all`.
  void inputs() {
    magick({"-size", "2400x1600", "plasma:fractal", "-seed", "3", "-quality", "95", one / "big.jpg"});
    magick({"-size", "1600x1200", "xc:gray", "+noise", "Random", "-quality", "95", one / "a.jpg"});
    magick({"-size", "2000x1000", "xc:gray", "+noise", "Random", one / "a.png"});
    // Starts like a JPEG but holds no picture, so its name and first bytes promise what its
    // content lacks.
    write_file(one / "broken.jpg", "\xFF\xD8\xFF this is no picture");
    write_file(one / "notes.txt", "words");
    magick({"-size", "300x200", "xc:green", one / "c.gif"});
    // The lengths differ, two seconds here and four below, so that a test can tell which tone a
    // copy was made from.
    ASSERT_EQ(tool("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "sine=duration=2", "-c:a", "pcm_s16le",
                              one / "tone.wav"})
                  .status,
              0);
    ASSERT_EQ(tool("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "sine=duration=4", one / "tone.flac"}).status, 0);
    // Copying rather than making the inputs again gives both folders the same bytes, noise
    // included; -p keeps the times too.
    ASSERT_EQ(tool("cp", {"-p", one / "big.jpg", one / "a.jpg", one / "a.png", one / "broken.jpg", one / "notes.txt",
                          one / "c.gif", one / "tone.wav", one / "tone.flac", all.path()})
                  .status,
              0);
  }

  // Runs tw-convert on the inputs in both folders and checks that lines, status, names and bytes agree.
  twtest::Run both(const std::vector<std::string>& command) {
    auto args = [&](const TempDir& d) {
      std::vector<std::string> a = {"-c", "0", TW_CONVERT};
      a.insert(a.end(), command.begin(), command.end());
      // The order matters: a.jpg and a.png compete for one output name, and failing inputs stand
      // between good ones.
      for (const char* in : {"big.jpg", "a.jpg", "broken.jpg", "a.png", "notes.txt", "tone.wav", "c.gif", "tone.flac"})
        a.push_back(d / in);
      return a;
    };
    auto on_one = run("/usr/bin/taskset", args(one), {.env = {{"TMPDIR", tmp.path()}}});
    auto full = args(all);
    // Takes off taskset's own "-c" and "0", which leaves the program's path first.
    full.erase(full.begin(), full.begin() + 2);
    auto on_all = run(full[0], {full.begin() + 1, full.end()}, {.env = {{"TMPDIR", tmp.path()}}});
    EXPECT_EQ(on_one.status, on_all.status);
    EXPECT_EQ(on_one.out, on_all.out);
    EXPECT_EQ(on_one.err, on_all.err);
    EXPECT_EQ(list_dir(one.path()), list_dir(all.path()));
    // Compared inside EXPECT_TRUE, so a mismatch prints the name and not whole pictures.
    for (const auto& name : list_dir(one.path())) EXPECT_TRUE(read_file(one / name) == read_file(all / name)) << name;
    return on_all;
  }
};

// Each line up to its " · ".
std::vector<std::string> names(const std::string& out) {
  std::vector<std::string> lines;
  // The separator may be missing or belong to a later line, so the smaller position wins: "4 saved
  // · 4 failed" gives "4 saved", and a line without one stays whole. Text after the last newline
  // is dropped.
  for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(out.substr(at, std::min(end, out.find(" \u00B7 ", at)) - at));
  return lines;
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

TEST_F(ManyFiles, ToWebpGivesTheSameLinesNamesAndBytesOnEveryCore) {
  inputs();
  auto r = both({"--to", "webp"});
  EXPECT_EQ(r.status, 1);
  // Free names in input order: a.jpg came before a.png.
  EXPECT_EQ(identify(all / "a.webp"), "WEBP 1600 1200");
  EXPECT_EQ(identify(all / "a 2.webp"), "WEBP 2000 1000");
  EXPECT_EQ(identify(all / "big.webp"), "WEBP 2400 1600");
  EXPECT_EQ(identify(all / "c.webp"), "WEBP 300 200");
  EXPECT_EQ(names(r.out), (std::vector<std::string>{"big.webp", "a.webp", "a 2.webp", "c.webp", "4 saved"})) << r.out;
  EXPECT_TRUE(r.err.starts_with("broken.jpg: ")) << r.err;
  EXPECT_TRUE(r.out.ends_with("4 saved \u00B7 4 failed (" + first_line(r.err) + ")\n")) << r.out << r.err;
  EXPECT_NE(r.err.find("\nnotes.txt: can't read this kind of file\ntone.wav: "), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with("\ntone.flac: can't convert to webp\n")) << r.err;
}

TEST_F(ManyFiles, CompressGivesTheSameLinesNamesAndBytesOnEveryCore) {
  inputs();
  auto r = both({"--compress", "1080"});
  EXPECT_EQ(r.status, 1);
  // 1080 means a box of 1080 by 1080: 1600x1200 shrinks by 1080/1600, which makes the height 810.
  EXPECT_EQ(identify(all / "a small.jpg"), "JPEG 1080 810");
  EXPECT_EQ(identify(all / "a small 2.jpg"), "JPEG 1080 540");
  EXPECT_EQ(identify(all / "big small.jpg"), "JPEG 1080 720");
  // The tools' copies too take their names in input order: the two-second tone came first.
  for (const auto& [name, seconds] : {std::pair{"tone small.m4a", "2"}, std::pair{"tone small 2.m4a", "4"}}) {
    auto probe = tool("ffprobe", {"-v", "error", "-show_entries", "stream=codec_name:format=duration", "-of",
                                  "csv=p=0", all / name});
    // The point after the seconds keeps 2 from matching 20.
    EXPECT_TRUE(probe.out.starts_with("aac\n" + std::string(seconds) + ".")) << name << ": " << probe.out;
  }
  EXPECT_EQ(names(r.out), (std::vector<std::string>{"big small.jpg", "a small.jpg", "a small 2.jpg", "tone small.m4a",
                                                    "tone small 2.m4a", "5 saved"}))
      << r.out;
  EXPECT_TRUE(r.err.starts_with("broken.jpg: ")) << r.err;
  EXPECT_TRUE(r.out.ends_with("5 saved \u00B7 3 failed (" + first_line(r.err) + ")\n")) << r.out << r.err;
  // A copy that came out no smaller is removed in its turn, so no later input takes its name.
  EXPECT_TRUE(r.err.ends_with("\nnotes.txt: convert it to PDF first, then compress the PDF\n"
                              "c.gif: already as small as it gets\n"))
      << r.err;
}

TEST_F(ManyFiles, ANarrowBatchSearchesOnSeveralCoresForTheSameBytes) {
  magick({"-size", "3000x2000", "plasma:fractal", "-seed", "4", "-quality", "95", one / "big.jpg"});
  magick({"-size", "1200x900", "xc:gray", "+noise", "Random", "-quality", "95", one / "a.jpg"});
  for (const char* in : {"big.jpg", "a.jpg"}) ASSERT_EQ(tool("cp", {"-p", one / in, all / in}).status, 0);
  for (const char* size : {"300kb", "60kb"}) {
    SCOPED_TRACE(size);
    auto args = [&](const TempDir& d) { return std::vector<std::string>{"--compress", size, d / "big.jpg", d / "a.jpg"}; };
    // The lambda is called on the spot to put taskset's arguments and the program before the
    // others.
    auto on_one = run("/usr/bin/taskset", [&] {
      auto a = args(one);
      a.insert(a.begin(), {"-c", "0", TW_CONVERT});
      return a;
    }(), {.env = {{"TMPDIR", tmp.path()}}});
    auto on_all = run(TW_CONVERT, args(all), {.env = {{"TMPDIR", tmp.path()}}});
    EXPECT_EQ(on_all.status, 0) << on_all.err;
    EXPECT_EQ(on_one.out, on_all.out);
    EXPECT_EQ(names(on_all.out), (std::vector<std::string>{"big small.jpg", "a small.jpg", "2 saved"}));
    for (const char* out : {"big small.jpg", "a small.jpg"}) {
      EXPECT_TRUE(read_file(one / out) == read_file(all / out)) << out;
      // stoul stops at the unit, so "300kb" allows 300 * 1000 bytes.
      EXPECT_LE(read_file(all / out).size(), std::stoul(size) * 1000u);
      EXPECT_EQ(identify(all / out, "%m"), "JPEG");
      // Frees the names for the next size, which would otherwise save as "big small 2.jpg".
      std::remove((one / out).c_str());
      std::remove((all / out).c_str());
    }
  }
}
