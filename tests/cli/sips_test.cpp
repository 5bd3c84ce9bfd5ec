// Pictures the engine leaves to sips, made by independent tools, converted as a user would.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "dng.hpp"
#include "support.hpp"

using namespace twtest;

namespace {

struct SipsReads : testing::Test {
  TempDir dir, tmp;
  twtest::Run tw(const std::vector<std::string>& args) { return run(TW_CONVERT, args, {.env = {{"TMPDIR", tmp.path()}}}); }
  void TearDown() override { EXPECT_EQ(list_dir(tmp.path()), std::vector<std::string>{}) << "temporary items left"; }
};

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
  write_file(dir / "camera.dng", raw::dng());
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
