// Damaged pictures through every reader behind sips (the engine's decoders, libheif, libvips with
// its loaders and ImageMagick's, LibRaw), once under valgrind's memcheck: each is refused, with the
// same words on every run, and no reader touches memory it never wrote. Labelled "memcheck".
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "dng.hpp"
#include "support.hpp"

using namespace twtest;

namespace {

std::string cut(const std::string& bytes) { return bytes.substr(0, bytes.size() / 2); }

// A small whole picture in this format, made by ImageMagick in `work`.
std::string in_format(const TempDir& work, const std::string& ext, const std::vector<std::string>& options = {}) {
  const std::string whole = work / ("whole." + ext);
  std::vector<std::string> args = {"-size", "64x48", "gradient:red-blue", "-fill", "yellow", "-draw", "rectangle 0,0 9,9"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(whole);
  magick(args);
  return read_file(whole);
}

// The last byte of the first IDAT chunk's CRC, flipped: the rows are all there, the checksum is wrong.
std::string bad_checksum(std::string png) {
  for (size_t at = 8; at + 8 <= png.size();) {
    const std::uint32_t length = static_cast<std::uint8_t>(png[at]) << 24 | static_cast<std::uint8_t>(png[at + 1]) << 16 |
                                 static_cast<std::uint8_t>(png[at + 2]) << 8 | static_cast<std::uint8_t>(png[at + 3]);
    if (png.compare(at + 4, 4, "IDAT") == 0) {
      png[at + 8 + length + 3] ^= 0xFF;
      return png;
    }
    at += 12 + length;
  }
  ADD_FAILURE() << "no IDAT chunk";
  return png;
}

// The middle third of the file scrambled: a TIFF whose strips no longer decode.
std::string scrambled(std::string bytes) {
  for (size_t i = bytes.size() / 3; i < bytes.size() * 2 / 3; ++i) bytes[i] ^= 0x5A;
  return bytes;
}

// The sensor data's offset moved near the end: the header is whole, the data runs past the file.
std::string raw_past_the_end() {
  std::string dng = raw::dng(), entry, moved;
  raw::le(entry, 273, 2), raw::le(entry, 4, 2), raw::le(entry, 1, 4), raw::le(entry, 8 + 16 * 12 * 3, 4);
  const size_t at = dng.find(entry);
  EXPECT_NE(at, std::string::npos) << "no sensor data offset";
  raw::le(moved, dng.size() - 200, 4);
  if (at != std::string::npos) dng.replace(at + 8, 4, moved);
  return dng;
}

struct Damaged {
  std::string file;
  std::function<std::string(const TempDir&)> make;
};

const Damaged DAMAGED[] = {
    {"checksum.png", [](const TempDir& d) { return bad_checksum(in_format(d, "png")); }},
    {"cut.png", [](const TempDir& d) { return cut(in_format(d, "png")); }},
    {"cut.jpg", [](const TempDir& d) { return cut(in_format(d, "jpg")); }},
    {"cut.gif", [](const TempDir& d) { return cut(in_format(d, "gif")); }},
    {"scrambled.tif", [](const TempDir& d) { return scrambled(in_format(d, "tif", {"-compress", "lzw"})); }},
    {"cut.tif", [](const TempDir& d) { return cut(in_format(d, "tif")); }},
    {"cut.webp", [](const TempDir& d) { return cut(in_format(d, "webp")); }},
    {"cut.heic", [](const TempDir& d) { return cut(in_format(d, "heic")); }},
    {"cut.tga", [](const TempDir& d) { return cut(in_format(d, "tga")); }},
    {"cut.jp2", [](const TempDir& d) { return cut(in_format(d, "jp2")); }},
    {"short.dng", [](const TempDir&) { return raw_past_the_end(); }},
};

void PrintTo(const Damaged& d, std::ostream* os) { *os << d.file; }

struct Memcheck : testing::TestWithParam<Damaged> {
  TempDir work, dir, tmp;
};

// sips's own line among what it wrote to standard error (libraries add warnings of their own).
std::string sips_line(const std::string& err) {
  for (size_t at = 0; at < err.size();) {
    size_t end = err.find('\n', at);
    if (end == std::string::npos) end = err.size();
    if (err.compare(at, 6, "sips: ") == 0) return err.substr(at, end - at);
    at = end + 1;
  }
  return "";
}

TEST_P(Memcheck, DamagedPictureIsRefusedTheSameWayEveryTime) {
  const Damaged& c = GetParam();
  const std::string input = dir / c.file, out = dir / "out.jpg";
  write_file(input, c.make(work));
  const std::string sips = std::string(TW_PLATFORM) + "/sips";
  const std::vector<std::string> args = {"-s", "format", "jpeg", "-s", "formatOptions", "best", input, "--out", out};

  const std::string refusal = "sips: " + input + ": not a picture sips can read (";
  std::string first;
  for (int i = 0; i < 5; ++i) {
    auto r = run(sips, args);
    const std::string line = sips_line(r.err);
    EXPECT_EQ(r.status, 1) << "run " << i << ": " << r.err;
    EXPECT_EQ(line.substr(0, refusal.size()), refusal) << r.err;
    if (i == 0) first = line;
    EXPECT_EQ(line, first) << "run " << i;
    EXPECT_FALSE(exists(out)) << "run " << i;
  }

  const std::string log = work / "memcheck.txt";
  auto m = run(on_path("valgrind"), [&] {
    std::vector<std::string> v = {"--tool=memcheck", "--error-exitcode=97", "--log-file=" + log, sips};
    v.insert(v.end(), args.begin(), args.end());
    return v;
  }());
  const std::string report = read_file(log);
  EXPECT_EQ(m.status, 1) << m.err << report;
  EXPECT_NE(report.find("ERROR SUMMARY: 0 errors"), std::string::npos) << report;
  EXPECT_EQ(sips_line(m.err), first);
  EXPECT_FALSE(exists(out));

  // tw-convert says what it says of any picture it cannot read, and keeps nothing.
  auto t = run(TW_CONVERT, {"--to", "bmp", input}, {.env = {{"TMPDIR", tmp.path()}}});
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.err, c.file + ": not a picture, or it is damaged\n") << t.out;
  EXPECT_EQ(t.out, "");
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{c.file});
  EXPECT_EQ(list_dir(tmp.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Sips, Memcheck, testing::ValuesIn(DAMAGED), [](const auto& info) {
  std::string name = info.param.file;
  for (char& ch : name)
    if (ch == '.') ch = '_';
  return name;
});

}  // namespace
