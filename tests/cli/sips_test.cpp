// Pictures the engine leaves to sips, made by independent tools, converted as a user would.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support.hpp"

using namespace twtest;

namespace {

struct SipsReads : testing::Test {
  TempDir dir, tmp;
  twtest::Run tw(const std::vector<std::string>& args) { return run(TW_CONVERT, args, {.env = {{"TMPDIR", tmp.path()}}}); }
  void TearDown() override { EXPECT_EQ(list_dir(tmp.path()), std::vector<std::string>{}) << "temporary items left"; }
};

// ---- a camera raw file, written here as a DNG ------------------------------------------------

void le(std::string& s, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s += static_cast<char>(v >> (8 * i) & 255);
}

struct Entry {
  std::uint16_t tag, type;  // 1 BYTE, 2 ASCII, 3 SHORT, 4 LONG, 5 RATIONAL, 10 SRATIONAL
  std::uint32_t count;
  std::string data;  // little-endian values
};

Entry shorts(std::uint16_t tag, std::vector<std::uint32_t> v) {
  std::string d;
  for (auto x : v) le(d, x, 2);
  return {tag, 3, static_cast<std::uint32_t>(v.size()), d};
}
Entry longs(std::uint16_t tag, std::vector<std::uint32_t> v) {
  std::string d;
  for (auto x : v) le(d, x, 4);
  return {tag, 4, static_cast<std::uint32_t>(v.size()), d};
}
Entry bytes(std::uint16_t tag, std::vector<std::uint8_t> v) {
  return {tag, 1, static_cast<std::uint32_t>(v.size()), std::string(v.begin(), v.end())};
}
Entry ascii(std::uint16_t tag, const std::string& text) {
  return {tag, 2, static_cast<std::uint32_t>(text.size() + 1), text + '\0'};
}
Entry rationals(std::uint16_t tag, std::uint16_t type, std::vector<double> v) {
  std::string d;
  for (double x : v) le(d, static_cast<std::uint32_t>(static_cast<std::int32_t>(x * 10000)), 4), le(d, 10000, 4);
  return {tag, type, static_cast<std::uint32_t>(v.size()), d};
}

// One IFD placed at `at`: its entries sorted by tag, values that do not fit in four bytes after it.
std::string ifd(std::vector<Entry> entries, std::uint32_t at) {
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
  std::string head, tail;
  le(head, entries.size(), 2);
  const std::uint32_t data_at = at + 2 + 12 * static_cast<std::uint32_t>(entries.size()) + 4;
  for (const auto& e : entries) {
    le(head, e.tag, 2), le(head, e.type, 2), le(head, e.count, 4);
    if (e.data.size() <= 4) {
      head += e.data + std::string(4 - e.data.size(), '\0');
    } else {
      le(head, data_at + tail.size(), 4);
      tail += e.data + std::string(e.data.size() % 2, '\0');
    }
  }
  le(head, 0, 4);
  return head + tail;
}

// A DNG as cameras and converters write it: a small green preview first, the sensor data (RGGB,
// 16 bits) in a sub-IFD. The scene is 64 x 48 as stored, blue with a yellow corner top left, and
// the camera was turned: Orientation 6.
std::string dng() {
  const std::uint32_t W = 64, H = 48, PW = 16, PH = 12;
  std::string preview, raw;
  for (std::uint32_t i = 0; i < PW * PH; ++i) preview += std::string("\x00\xC0\x00", 3);
  for (std::uint32_t y = 0; y < H; ++y)
    for (std::uint32_t x = 0; x < W; ++x) {
      const bool corner = x < 16 && y < 16;
      const double rgb[3] = {corner ? 0.8 : 0.05, corner ? 0.8 : 0.05, corner ? 0.05 : 0.6};
      const int c = (y % 2) * 2 + x % 2 == 0 ? 0 : (y % 2) * 2 + x % 2 == 3 ? 2 : 1;
      le(raw, static_cast<std::uint32_t>(rgb[c] * 4095), 2);
    }
  const std::uint32_t preview_at = 8, raw_at = preview_at + static_cast<std::uint32_t>(preview.size());
  const std::uint32_t ifd0_at = raw_at + static_cast<std::uint32_t>(raw.size());
  // XYZ to camera: the camera sees linear sRGB.
  const std::vector<double> xyz_to_cam = {3.2406, -1.5372, -0.4986, -0.9689, 1.8758, 0.0415, 0.0557, -0.2040, 1.0570};
  auto ifd0_with = [&](std::uint32_t sub_at) {
    return ifd({longs(254, {1}), longs(256, {PW}), longs(257, {PH}), shorts(258, {8, 8, 8}), shorts(259, {1}),
                shorts(262, {2}), ascii(271, "Tarnwick"), ascii(272, "Test camera"), longs(273, {preview_at}),
                shorts(274, {6}), shorts(277, {3}), longs(278, {PH}), longs(279, {PW * PH * 3}), longs(330, {sub_at}),
                bytes(50706, {1, 4, 0, 0}), ascii(50708, "Tarnwick Test camera"),
                rationals(50721, 10, xyz_to_cam), rationals(50728, 5, {1, 1, 1}), shorts(50778, {21})},
               ifd0_at);
  };
  const std::uint32_t raw_ifd_at = ifd0_at + static_cast<std::uint32_t>(ifd0_with(0).size());
  const std::string raw_ifd =
      ifd({longs(254, {0}), longs(256, {W}), longs(257, {H}), shorts(258, {16}), shorts(259, {1}), shorts(262, {32803}),
           longs(273, {raw_at}), shorts(277, {1}), longs(278, {H}), longs(279, {static_cast<std::uint32_t>(raw.size())}),
           shorts(284, {1}), shorts(33421, {2, 2}), bytes(33422, {0, 1, 1, 2}), longs(50714, {0}), longs(50717, {4095})},
          raw_ifd_at);
  std::string file = "II*";
  file += '\0';
  le(file, ifd0_at, 4);
  return file + preview + raw + ifd0_with(raw_ifd_at) + raw_ifd;
}

// A JPEG whose EXIF block cannot be read: the byte order mark is neither II nor MM.
std::string damaged_exif(const std::string& jpeg) {
  const std::string payload = std::string("Exif\0\0XX\0\x2A\0\0\0\x08", 14) + "garbage, not an IFD";
  std::string seg = "\xFF\xE1";
  seg += static_cast<char>((payload.size() + 2) >> 8), seg += static_cast<char>((payload.size() + 2) & 255);
  return jpeg.substr(0, 2) + seg + payload + jpeg.substr(2);
}

// The colour of a pixel as r,g,b in 0..255.
std::vector<int> pixel(const std::string& png, int x, int y) {
  std::string v = identify(png, "%[fx:int(255*p{" + std::to_string(x) + "," + std::to_string(y) + "}.r+.5)],%[fx:int(255*p{" +
                                    std::to_string(x) + "," + std::to_string(y) + "}.g+.5)],%[fx:int(255*p{" +
                                    std::to_string(x) + "," + std::to_string(y) + "}.b+.5)]");
  std::vector<int> out;
  for (size_t p = 0; p < v.size();) {
    size_t c = v.find(',', p);
    out.push_back(std::stoi(v.substr(p, c - p)));
    p = c == std::string::npos ? v.size() : c + 1;
  }
  return out;
}

}  // namespace

// 60 x 40, red to blue from the top, a yellow square in the top left corner: every format a
// desktop reads comes out upright, of its size, the corner where it belongs.
TEST_F(SipsReads, EveryFormatADesktopReadsBecomesAnUprightPng) {
  magick({"-size", "60x40", "gradient:red-blue", "-fill", "yellow", "-draw", "rectangle 0,0 9,9", dir / "src.png"});
  magick({dir / "src.png", "-quality", "92", dir / "photo.jpg"});
  write_file(dir / "damaged exif.jpg", damaged_exif(read_file(dir / "photo.jpg")));
  write_file(dir / "camera.dng", dng());
  struct Case {
    std::string file;
    std::vector<std::string> make;  // ImageMagick's arguments after the source; none: written above
    std::string size;
    bool gray = false;
  };
  const Case cases[] = {
      {"bottom-up.tga", {}, "60 40"},
      {"layers.psd", {}, "60 40"},
      {"pixels.ppm", {}, "60 40"},
      {"gray.pgm", {"-colorspace", "gray"}, "60 40", true},
      {"bits.pbm", {"-threshold", "50%"}, "60 40", true},
      {"still.jp2", {}, "60 40"},
      {"light.exr", {}, "60 40"},
      {"damaged exif.jpg", {}, "60 40"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    if (c.file.find("exif") == std::string::npos) {
      std::vector<std::string> args = {dir / "src.png"};
      args.insert(args.end(), c.make.begin(), c.make.end());
      args.push_back(dir / c.file);
      magick(args);
    }
    auto r = tw({"--to", "png", dir / c.file});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string png = dir / (c.file.substr(0, c.file.rfind('.')) + ".png");
    EXPECT_EQ(identify(png, "%w %h"), c.size);
    const auto corner = pixel(png, 3, 3), below = pixel(png, 30, 36);
    if (c.gray) {
      EXPECT_GT(corner[0], below[0] + 100) << "the bright corner is not on top";
    } else {
      EXPECT_GT(corner[0], 200);
      EXPECT_GT(corner[1], 200);
      EXPECT_LT(corner[2], 80);
      EXPECT_GT(below[2], below[0]) << "the blue end is not at the bottom";
    }
  }

  // A TIFF whose first picture calls itself a reduced one is no camera raw: libvips reads it, and
  // it is turned by its orientation (6: the stored top left corner is shown top right).
  magick({dir / "src.png", "-orient", "right-top", "-define", "tiff:subfiletype=REDUCEDIMAGE", dir / "reduced.tif"});
  auto t = tw({"--to", "png", dir / "reduced.tif"});
  ASSERT_EQ(t.status, 0) << t.out << t.err;
  EXPECT_EQ(identify(dir / "reduced.png", "%w %h"), "40 60");
  EXPECT_EQ(pixel(dir / "reduced.png", 36, 3), (std::vector<int>{255, 255, 0}));

  // The DNG is developed from its sensor data, not its preview, and turned as the camera was.
  auto r = tw({"--to", "png", dir / "camera.dng"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(identify(dir / "camera.png", "%w %h"), "48 64");
  const auto top_right = pixel(dir / "camera.png", 44, 4), elsewhere = pixel(dir / "camera.png", 10, 50);
  EXPECT_GT(top_right[0], top_right[2] + 80);
  EXPECT_GT(top_right[1], top_right[2] + 80);
  EXPECT_GT(elsewhere[2], elsewhere[0] + 80);
}

// Too large as RGBA, within the limit as the RGB JPEG sips hands back: the alpha is laid over
// white while the picture streams in.
TEST_F(SipsReads, LargeRgbaPngIsFlattenedAsItStreams) {
  const std::string big = dir / "big.png", v = dir / "rgba.v";
  ASSERT_EQ(tool("vips", {"black", dir / "rgb.v", "12000", "12000", "--bands", "3"}).status, 0);
  ASSERT_EQ(tool("vips", {"bandjoin_const", dir / "rgb.v", v, "0"}).status, 0);
  ASSERT_EQ(tool("vips", {"draw_rect", v, "255 0 0 255", "0", "0", "3000", "2000", "--fill"}).status, 0);
  ASSERT_EQ(tool("vips", {"pngsave", v, big, "--compression", "1"}).status, 0);
  std::filesystem::remove(dir / "rgb.v"), std::filesystem::remove(v);

  auto r = tw({"--to", "png", big});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string out = dir / "big 2.png";
  EXPECT_EQ(tool("vipsheader", {"-f", "width", out}).out + tool("vipsheader", {"-f", "height", out}).out, "12000\n12000\n");
  // Red where it was opaque, white where it was transparent (within the JPEG's rounding).
  for (auto [x, want] : {std::pair{"10", std::vector<int>{255, 0, 0}}, std::pair{"5000", std::vector<int>{255, 255, 255}}}) {
    std::istringstream seen(tool("vips", {"getpoint", out, x, x}).out);
    for (int c : want) {
      int v = -1;
      seen >> v;
      EXPECT_NEAR(v, c, 3) << "at " << x;
    }
  }
}

// Beyond the limit even as RGB: refused from the header alone, before anything is decoded.
TEST_F(SipsReads, PicturesBeyondTheLimitAreRefusedBeforeDecoding) {
  write_file(dir / "huge.ppm", "P6\n20000 20000\n255\n");
  auto s = run(std::string(TW_PLATFORM) + "/sips",
               {"-s", "format", "jpeg", "-s", "formatOptions", "best", dir / "huge.ppm", "--out", dir / "huge.jpg"});
  EXPECT_EQ(s.status, 1);
  EXPECT_NE(s.err.find("the picture is too large (20000 x 20000 pixels need more than 512 MiB)"), std::string::npos)
      << s.err;
  auto r = tw({"--to", "png", dir / "huge.ppm"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("huge.ppm: not a picture, or it is damaged"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"huge.ppm"});
}
