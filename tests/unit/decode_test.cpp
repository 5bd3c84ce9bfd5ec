/*
 * Checks that picture files of many formats decode to the right size, layout and pixels, and that
 * damaged or oversized ones are refused. Most inputs are written by ImageMagick, vips or exiftool
 * into one folder shared by the fixture's tests, then read back as bytes and decoded. Others are
 * built byte by byte, where a test needs an exact header, a rare compression or a precise kind of
 * damage. Expected values come from a small block picture with known colours, from an independent
 * reader of the same file, or from a full decode that a faster road has to match.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <unistd.h>
#include <zlib.h>

#include "engine/picture.hpp"
#include "engine/resize.hpp"
#include "support.hpp"

using namespace tw;
using namespace std::string_literals;

namespace {

using Px = std::array<int, 4>;  // 8-bit RGBA

// Converts the whole raster to 8-bit RGBA on each call, so that one check serves every layout;
// fine for a few pixels, slow for all of them. Neither x nor y is checked against the size.
Px at(const Raster& r, std::uint32_t x, std::uint32_t y) {
  Raster c = convert_layout(r, Layout::Rgba8);
  const std::uint8_t* p = &c.samples[(static_cast<size_t>(y) * c.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// Tries the folders of PATH in order and takes the first executable match. Without a match it
// returns the bare name, which then goes to twtest::run unchanged.
std::string program(const std::string& name) {
  std::stringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
  for (std::string dir; std::getline(path, dir, ':');)
    if (access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
  return name;
}

// ASSERT_EQ needs a function returning void. Its failure leaves only this helper: the calling test
// is marked failed but goes on with its next line.
void tool(const twtest::TempDir& dir, const std::string& name, const std::vector<std::string>& args) {
  auto run = twtest::run(program(name), args, {.cwd = dir.path()});
  ASSERT_EQ(run.status, 0) << name << ": " << run.err;
}

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes load(const std::string& path) { return bytes_of(twtest::read_file(path)); }

// Little endian, low byte first, as BMP, ICO, GIF and RIFF store numbers: put32 of 0x12345678
// appends 78 56 34 12.
void put16(Bytes& b, unsigned v) { b.push_back(v & 255), b.push_back(v >> 8 & 255); }
void put32(Bytes& b, std::uint32_t v) { put16(b, v & 0xFFFF), put16(b, v >> 16); }
// High byte first, for PNG lengths and checksums and for big-endian Exif: 0x12345678 appends 12 34
// 56 78.
void put32be(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(v >> s & 255);
}
void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// A 24 x 16 picture of 8 x 8 blocks: red, grey, green on top; blue, grey, white below. The grey is
// 0x1234 in 16 bits; with `alpha` the white block is fully transparent.
std::string source(bool alpha) {
  // PAM (P7) can carry alpha, plain PPM (P6) cannot. The maximum of 65535 makes every sample two
  // bytes wide.
  std::string s = alpha ? "P7\nWIDTH 24\nHEIGHT 16\nDEPTH 4\nMAXVAL 65535\nTUPLTYPE RGB_ALPHA\nENDHDR\n"
                        : "P6\n24 16\n65535\n";
  const std::array<unsigned, 3> blocks[2][3] = {{{65535, 0, 0}, {0x1234, 0x1234, 0x1234}, {0, 65535, 0}},
                                                {{0, 0, 65535}, {0x1234, 0x1234, 0x1234}, {65535, 65535, 65535}}};
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 24; ++x) {
      std::vector<unsigned> v(blocks[y / 8][x / 8].begin(), blocks[y / 8][x / 8].end());
      // Only the bottom right block, x from 16 and y from 8, gets alpha 0. That is the white one,
      // so tests on the alpha source check its alpha and not its colour.
      if (alpha) v.push_back(y >= 8 && x >= 16 ? 0 : 65535);
      // Netpbm stores two-byte samples high byte first: 0x1234 is written as 0x12, 0x34.
      for (unsigned c : v) s += static_cast<char>(c >> 8), s += static_cast<char>(c & 255);
    }
  return s;
}

constexpr Px RED{255, 0, 0, 255}, GREEN{0, 255, 0, 255}, BLUE{0, 0, 255, 255}, WHITE{255, 255, 255, 255};

// Compares each channel on its own, alpha included, and a difference equal to the tolerance still
// passes.
bool near(Px a, Px b, int tol) {
  for (int i = 0; i < 4; ++i)
    if (std::abs(a[i] - b[i]) > tol) return false;
  return true;
}

// The block colour nearest to a pixel, for lossy pictures.
char block(Px p) {
  // Two of these colours differ by 255 in some channel, so with a tolerance of 60 a pixel can
  // match one at most and the order of the list does not matter. The grey block, about 18 in each
  // channel, gives '?'.
  const std::pair<char, Px> all[] = {{'r', RED}, {'g', GREEN}, {'b', BLUE}, {'w', WHITE}};
  for (auto& [name, c] : all)
    if (near(p, c, 60)) return name;
  return '?';
}

// Small pictures written with ImageMagick, made once for all tests.
class Pictures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One folder for the whole suite, so tests share their files: a test that writes a name used
    // by another replaces that file.
    dir_ = new twtest::TempDir;
    twtest::write_file(*dir_ / "src.ppm", source(false));
    twtest::write_file(*dir_ / "src.pam", source(true));
  }
  // Deleting the TempDir is what removes the folder; it has to wait until the last test of the
  // suite has run.
  static void TearDownTestSuite() { delete dir_; }
  static const twtest::TempDir& dir() { return *dir_; }
  // Runs convert on a source and returns the bytes of what it wrote.
  static Bytes make(const std::string& src, std::vector<std::string> args, const std::string& out) {
    // convert takes its arguments in order: the source first, then the operations, then the
    // output.
    args.insert(args.begin(), src);
    args.push_back(out);
    tool(dir(), "convert", args);
    // An output such as "png48:d.png" names the coder before the colon; the file on disk is just
    // d.png. This also allows "png:photo.jpg", a PNG under a misleading name.
    const auto colon = out.find(':');
    return load(*dir_ / (colon == std::string::npos ? out : out.substr(colon + 1)));
  }
  static inline twtest::TempDir* dir_ = nullptr;
};

TEST(Sniff, RecognisesSignaturesOnly) {
  // The s suffix keeps the zero bytes inside these literals; a plain C string would end at the
  // first one. The accepted icon is 22 bytes, a 6-byte header and one 16-byte entry, while the one
  // cut after its header has to be Unknown.
  const std::pair<std::string, PictureFormat> cases[] = {
      {"\xFF\xD8\xFF\xE0"s, PictureFormat::Jpeg},
      {"\x89PNG\r\n\x1A\n...."s, PictureFormat::Png},
      {"GIF89a.."s, PictureFormat::Gif},
      {"GIF87a.."s, PictureFormat::Gif},
      {"RIFF\x10\0\0\0WEBPVP8 "s, PictureFormat::WebP},
      {"RIFF\x10\0\0\0WAVEfmt "s, PictureFormat::Unknown},
      {"II*\0\x08\0\0\0"s, PictureFormat::Tiff},
      {"MM\0*\0\0\0\x08"s, PictureFormat::Tiff},
      {"II+\0\x08\0\0\0"s, PictureFormat::Tiff},  // BigTIFF
      {"MM\0+\0\x08\0\0"s, PictureFormat::Tiff},
      {"BM\x46\0\0\0"s, PictureFormat::Bmp},
      {"\0\0\1\0\1\0\x10\x10\0\0\1\0\x20\0\x10\0\0\0\x16\0\0\0"s, PictureFormat::Ico},
      {"\0\0\1\0\0\0\x10\x10\0\0\1\0\x20\0\x10\0\0\0\x16\0\0\0"s, PictureFormat::Unknown},  // no entries
      {"\0\0\1\0\1\0"s, PictureFormat::Unknown},  // no room for an entry
      {"\xFF\xD8"s, PictureFormat::Unknown},
      {"hello, world"s, PictureFormat::Unknown},
      {""s, PictureFormat::Unknown},
  };
  for (auto& [text, want] : cases) EXPECT_EQ(sniff_picture(bytes_of(text)), want) << text;
  auto r = decode_picture(bytes_of("hello, world"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the format could not be determined or is not supported");
}

// One file to make and what decoding it should give. The source is src.pam when alpha_src is set,
// otherwise src.ppm, and the output may carry a coder prefix.
struct FormatCase {
  const char* name;
  bool alpha_src;
  std::vector<std::string> args;
  const char* out;
  Layout layout;
  int tol;  // 0: lossless
};

TEST_F(Pictures, EveryFormatDecodesInItsOwnLayout) {
  // The layout expected is the one the decoder gives, not the one stored: CMYK and palette files
  // become RGB, and a palette with transparency becomes RGBA. Deep files keep 16 bits a sample.
  const FormatCase cases[] = {
      {"jpeg", false, {"-quality", "95", "-sampling-factor", "1x1"}, "a.jpg", Layout::Rgb8, 16},
      {"progressive jpeg", false, {"-quality", "95", "-interlace", "Plane"}, "p.jpg", Layout::Rgb8, 24},
      {"gray jpeg", false, {"-colorspace", "Gray"}, "g.jpg", Layout::Gray8, 16},
      {"cmyk jpeg", false, {"-quality", "95", "-colorspace", "CMYK"}, "c.jpg", Layout::Rgb8, 24},
      {"png named .jpg", false, {"-depth", "8"}, "png:photo.jpg", Layout::Rgb8, 0},
      {"16-bit png", false, {"-depth", "16"}, "png48:d.png", Layout::Rgb16, 0},
      {"interlaced png", false, {"-interlace", "PNG"}, "png24:i.png", Layout::Rgb8, 0},
      {"palette png with trns", true, {}, "png8:t.png", Layout::Rgba8, 0},
      {"16-bit gray alpha png", true, {"-colorspace", "Gray", "-depth", "16"}, "ga.png", Layout::GrayAlpha16, 0},
      {"gif", true, {}, "a.gif", Layout::Rgba8, 0},
      {"lossless webp", false, {"-define", "webp:lossless=true"}, "l.webp", Layout::Rgb8, 0},
      {"lossy webp with alpha", true, {"-quality", "90"}, "a.webp", Layout::Rgba8, 24},
      {"tiff", false, {"-depth", "8", "-compress", "lzw"}, "a.tif", Layout::Rgb8, 0},
      {"16-bit rgba tiff", true, {"-depth", "16"}, "d.tif", Layout::Rgba16, 0},
      {"16-bit gray tiff", false, {"-colorspace", "Gray", "-depth", "16"}, "g.tif", Layout::Gray16, 0},
      {"tiled 16-bit tiff", false, {"-depth", "16", "-define", "tiff:tile-geometry=16x16"}, "tiled.tif", Layout::Rgb16, 0},
      {"palette tiff", false, {"-type", "Palette"}, "p.tif", Layout::Rgb8, 0},
      {"bmp", false, {}, "bmp3:a.bmp", Layout::Rgb8, 0},
      {"ico", true, {}, "a.ico", Layout::Rgba8, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = make(c.alpha_src ? "src.pam" : "src.ppm", c.args, c.out);
    auto r = decode_picture(file);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->width, 24u);
    EXPECT_EQ(r->height, 16u);
    EXPECT_EQ(r->layout, c.layout);
    // In a gray picture the red and green blocks turn into shades, so the colour checks below
    // would not hold and are skipped.
    const bool gray = channels_of(c.layout) <= 2;
    // The grey of the source in 8 bits: 0x1234 is 4660, and 4660 / 257 rounds to 18.
    const Px grey{18, 18, 18, 255};
    if (!gray) {
      EXPECT_TRUE(near(at(*r, 0, 0), RED, c.tol));
      EXPECT_TRUE(near(at(*r, 23, 0), GREEN, c.tol));
    }
    // Pixel (12, 4) is in the middle of the upper grey block, away from the edges where lossy
    // coding bleeds. The extra 1 allows for rounding between 16 and 8 bits, even in lossless
    // formats.
    EXPECT_TRUE(near(at(*r, 12, 4), grey, c.tol + 1));
    // Full transparency has to survive exactly, also in the lossy WebP, whose tolerance applies to
    // colour only.
    if (c.alpha_src) EXPECT_EQ(at(*r, 23, 15)[3], 0);
    else EXPECT_TRUE(near(at(*r, 23, 15), WHITE, c.tol));
    // Going through at() would hide a loss of the low byte, since it reduces to 8 bits. This reads
    // the first channel of pixel 4 * 24 + 12 = 108 directly; a decoder that widened 8 bits would
    // give 0x1212 instead of 0x1234.
    if (sample_bytes_of(c.layout) == 2) {  // deep samples kept as they are, native endian
      std::uint16_t v;
      std::memcpy(&v, &r->samples[(4 * 24 + 12) * r->pixel_bytes()], 2);
      EXPECT_EQ(v, 0x1234);
    }
  }
}

// Every pixel as 16-bit RGBA in the machine's order, the way an independent reader sees the file.
std::vector<std::uint16_t> reader_rgba16(const twtest::TempDir& dir, const std::string& file, const std::string& by) {
  std::vector<std::string> args;
  if (by == "vips") {
    // vips turns the file into 16-bit RGB first, and convert then only unpacks that PNG into raw
    // samples.
    auto r = twtest::run(program("vips"), {"colourspace", file, "seen.png", "rgb16"}, {.cwd = dir.path()});
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. A
    // failed reader shows up again as a wrong size in the caller.
    EXPECT_EQ(r.status, 0) << r.err;
    args = {"seen.png", "-depth", "16", "-endian", "LSB", "rgba:-"};
  } else {
    // The [0] takes the first image only, and -auto-orient applies the orientation tag, as
    // decode_picture does; without it a turned file would differ in shape.
    args = {file + "[0]", "-auto-orient", "-colorspace", "sRGB", "-depth", "16", "-endian", "LSB", "rgba:-"};
  }
  auto r = twtest::run(program("convert"), args, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::uint16_t> out(r.out.size() / 2);
  // Joins two bytes to a sample, low byte first as asked of convert. The casts to unsigned char
  // matter: a negative char would otherwise spread its sign over the high byte.
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint16_t>(static_cast<unsigned char>(r.out[2 * i]) | static_cast<unsigned char>(r.out[2 * i + 1]) << 8);
  return out;
}

// Pixel i of a raster as 16-bit RGBA: gray copied to three channels, no alpha opaque, floats
// clamped and rounded. (convert_layout goes through 8 bits.)
std::array<std::uint16_t, 4> rgba16(const Raster& r, size_t i) {
  const int ch = channels_of(r.layout), n = sample_bytes_of(r.layout);
  // Alpha starts as opaque, so three-channel layouts need no case of their own.
  std::array<double, 4> v{0, 0, 0, 65535};
  for (int c = 0; c < ch; ++c) {
    const std::uint8_t* p = &r.samples[(i * ch + c) * n];
    // 257 maps the 8-bit range exactly onto 16 bits: 255 * 257 = 65535 and 18 * 257 = 4626.
    if (n == 1) v[c] = *p * 257.0;
    else if (n == 2) {
      std::uint16_t s;
      std::memcpy(&s, p, 2);
      v[c] = s;
    } else {
      float f;
      std::memcpy(&f, p, 4);
      // Float samples may lie outside 0 to 1, and a value beyond 65535 would not fit the 16-bit
      // result. 0.5 gives 32767.5, rounded to 32768.
      v[c] = std::round(std::clamp(f, 0.0f, 1.0f) * 65535.0);
    }
  }
  // With two channels the second value read is alpha, not green, so it has to move to the last
  // place.
  if (ch <= 2) return {std::uint16_t(v[0]), std::uint16_t(v[0]), std::uint16_t(v[0]), std::uint16_t(ch == 2 ? v[1] : 65535)};
  return {std::uint16_t(v[0]), std::uint16_t(v[1]), std::uint16_t(v[2]), std::uint16_t(v[3])};
}

// TIFFs of every depth, sample format and colour space a Raster holds, pixel for pixel as an
// independent reader decodes them (ImageMagick; vips for Lab, which ImageMagick scales by 257).
TEST_F(Pictures, TiffOfEveryDepthAndSampleFormatMatchesAnIndependentReader) {
  // A colour ramp from top to bottom times a gray ramp turned to run sideways. The picture
  // therefore changes along both axes, and a swapped row, tile or plane shows as a difference.
  tool(dir(), "convert", {"-size", "40x24", "gradient:red-blue", "(", "-size", "24x40", "gradient:white-black", "-rotate",
                          "90", ")", "-compose", "multiply", "-composite", "-alpha", "off", "-depth", "16", "grad.png"});
  // Alpha grows from left to right, 0 in the first column and 39/40 in the last.
  tool(dir(), "convert", {"grad.png", "-alpha", "set", "-channel", "A", "-fx", "i/w", "+channel", "grada.png"});
  // The same picture in both Lab forms of vips: labs holds 16-bit integers, lab holds floats.
  tool(dir(), "vips", {"colourspace", "grad.png", "labs.v", "labs"});
  tool(dir(), "vips", {"colourspace", "grad.png", "lab.v", "lab"});
  const std::vector<std::string> FLOAT = {"-define", "quantum:format=floating-point", "-depth", "32"};
  auto with = [](std::vector<std::string> a, std::vector<std::string> b) { a.insert(a.end(), b.begin(), b.end()); return a; };
  struct Case {
    const char* name;
    std::vector<std::string> make;  // convert's arguments after the source, or vips tiffsave's source
    std::string out;
    Layout layout;
    int tol;  // in 16-bit steps
    const char* reader = "convert";
  };
  // Tolerances are in 16-bit steps: 514 is 2 * 257, two 8-bit steps, and 64 is about a quarter of
  // one. Float gray is expected as Gray16, while float colour keeps a float layout.
  const Case cases[] = {
      {"bigtiff", {"grad.png", "-depth", "16"}, "TIFF64:big.tif", Layout::Rgb16, 0},
      {"bigtiff turned", {"grad.png", "-depth", "8", "-orient", "right-top"}, "TIFF64:bigturn.tif", Layout::Rgb8, 0},
      {"32-bit float rgb", with({"grad.png"}, FLOAT), "f32.tif", Layout::RgbF32, 1},
      {"16-bit float rgb", {"grad.png", "-define", "quantum:format=floating-point", "-depth", "16"}, "f16.tif",
       Layout::RgbF32, 1},
      {"32-bit float gray", with({"grad.png", "-colorspace", "gray"}, FLOAT), "fg.tif", Layout::Gray16, 1},
      {"32-bit float rgba", with({"grada.png"}, FLOAT), "fa.tif", Layout::RgbaF32, 1},
      {"tiled float", with({"grad.png", "-define", "tiff:tile-geometry=16x16"}, FLOAT), "ft.tif", Layout::RgbF32, 1},
      {"planar float", with({"grad.png", "-interlace", "plane"}, FLOAT), "fp.tif", Layout::RgbF32, 1},
      {"12-bit gray", {"grad.png", "-colorspace", "gray", "-depth", "12"}, "g12.tif", Layout::Gray16, 0},
      {"10-bit gray", {"grad.png", "-colorspace", "gray", "-depth", "10"}, "g10.tif", Layout::Gray16, 0},
      {"32-bit gray", {"grad.png", "-colorspace", "gray", "-depth", "32"}, "g32.tif", Layout::Gray16, 0},
      {"32-bit rgb", {"grad.png", "-depth", "32"}, "rgb32.tif", Layout::Rgb16, 0},
      {"16-bit planar rgba", {"grada.png", "-interlace", "plane", "-depth", "16"}, "p16.tif", Layout::Rgba16, 0},
      {"16-bit cmyk", {"grad.png", "-colorspace", "cmyk", "-depth", "16"}, "cmyk16.tif", Layout::Rgb16, 2},
      // Stored as YCbCr, plain and in JPEG (libtiff's 8-bit RGBA reader); ImageMagick's own
      // conversion differs by up to two 8-bit steps.
      {"ycbcr", {"grad.png", "-depth", "8", "-colorspace", "YCbCr", "-compress", "lzw"}, "ycc.tif", Layout::Rgb8, 514},
      {"jpeg ycbcr", {"grad.png", "-depth", "8", "-colorspace", "YCbCr", "-compress", "jpeg"}, "yccj.tif", Layout::Rgb8, 514},
      // vips' own conversion differs by up to a quarter of an 8-bit step in the darkest shades.
      {"16-bit lab", {"labs.v"}, "lab16.tif", Layout::Rgb16, 64, "vips"},
      {"float lab", {"lab.v"}, "labf.tif", Layout::RgbF32, 64, "vips"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a colon find gives npos, and npos + 1 wraps to 0, so the whole name is kept.
    // "TIFF64:big.tif" gives big.tif.
    const std::string file = c.out.substr(c.out.find(':') + 1);
    // The reader also decides the writer: Lab sources are vips files and are saved by vips itself.
    if (std::string(c.reader) == "vips") tool(dir(), "vips", {"tiffsave", c.make[0], file});
    else tool(dir(), "convert", with(c.make, {c.out}));
    auto r = decode_picture(load(dir() / file));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->layout, c.layout);
    const auto want = reader_rgba16(dir(), file, c.reader);
    // Has to hold before the loop, which indexes the raster by the reader's length. It does not
    // tell 40 x 24 from 24 x 40; a wrong turn shows in the pixels instead.
    ASSERT_EQ(static_cast<size_t>(r->width) * r->height * 4, want.size()) << r->width << " x " << r->height;
    int worst = 0;
    size_t where = 0;
    // Keeps only the largest difference and the first place it occurs, so that a bad file gives
    // one message instead of up to 40 * 24 * 4 = 3840. Sample i belongs to pixel i / 4, channel i
    // % 4.
    for (size_t i = 0; i < want.size(); ++i)
      if (int d = std::abs(rgba16(*r, i / 4)[i % 4] - want[i]); d > worst) worst = d, where = i;
    EXPECT_LE(worst, c.tol) << "pixel " << where / 4 << " channel " << where % 4 << " against " << want[where];
  }
}

// L* = 100 with a* = b* = 0 is white at every depth, whatever white point libtiff assumes.
TEST_F(Pictures, LabWhiteIsWhite) {
  tool(dir(), "vips", {"black", "black.v", "4", "4", "--bands", "3"});
  // Multiplies each band by 1 and adds 100, 0 and 0, which turns the black picture into L* = 100,
  // a* = b* = 0.
  tool(dir(), "vips", {"linear", "black.v", "white.v", "1 1 1", "100 0 0"});
  // Changes only the label: until here vips does not know that the three bands are Lab, and the
  // conversions below depend on it.
  tool(dir(), "vips", {"copy", "white.v", "lab-white.v", "--interpretation", "lab"});
  tool(dir(), "vips", {"colourspace", "lab-white.v", "white-s.v", "labs"});
  tool(dir(), "vips", {"colourspace", "lab-white.v", "white-q.v", "labq"});
  for (const std::string from : {"lab-white.v", "white-s.v", "white-q.v"}) {
    SCOPED_TRACE(from);
    tool(dir(), "vips", {"tiffsave", from, "white.tif"});
    auto r = decode_picture(load(dir() / "white.tif"));
    ASSERT_TRUE(r) << r.error();
    // Exact, with no tolerance: a mismatch between the white point assumed and the one used would
    // tint the white.
    EXPECT_EQ(at(*r, 2, 2), WHITE);
  }
}

TEST_F(Pictures, LowBitDepthGrayExpandsToEightBits) {
  // The grey of 4660 lies below half of 65535 and turns black, while white stays. One byte a pixel
  // is expected, so samples[8] is pixel 8 of the top row, the first of the grey block.
  auto r = decode_picture(make("src.ppm", {"-threshold", "50%"}, "m.png"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->layout, Layout::Gray8);
  EXPECT_EQ(r->samples[8], 0);                              // grey block, below the threshold
  EXPECT_EQ(r->samples[r->samples.size() - 1], 255);        // white block
}

// An APP1 segment with the TIFF header and one IFD holding only the orientation.
Bytes exif_app1(int orientation, bool big_endian) {
  Bytes t;
  // The byte order applies to the TIFF block alone; the segment around it is big endian in both
  // cases.
  auto u16 = [&](unsigned v) { big_endian ? (t.push_back(v >> 8), t.push_back(v & 255)) : put16(t, v); };
  auto u32 = [&](std::uint32_t v) { big_endian ? put32be(t, v) : put32(t, v); };
  t.push_back(big_endian ? 'M' : 'I'), t.push_back(big_endian ? 'M' : 'I');
  // The number 42 that marks TIFF, the first IFD at offset 8, right after this 8-byte header, and
  // one entry in it.
  u16(42), u32(8), u16(1);
  // Tag 0x0112 is the orientation, type 3 a 16-bit number, count 1. The value sits in the first
  // half of a four-byte field, hence the zero after it; this holds in both byte orders.
  u16(0x0112), u16(3), u32(1), u16(orientation), u16(0);
  u32(0);
  Bytes seg = {0xFF, 0xE1};
  // A JPEG segment length counts its own two bytes but not the marker. The TIFF block is 8 + 2 +
  // 12 + 4 = 26 bytes, so the length is 2 + 6 + 26 = 34.
  const size_t len = 2 + 6 + t.size();
  seg.push_back(len >> 8), seg.push_back(len & 255);
  // The explicit length keeps the two zero bytes that belong to the Exif signature.
  append(seg, bytes_of(std::string("Exif\0\0", 6)));
  append(seg, t);
  return seg;
}

Bytes with_segment(const Bytes& jpeg, const Bytes& seg) {
  // The segment goes right after the two-byte start marker, ahead of the segments that were
  // already there.
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  append(out, seg);
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

TEST_F(Pictures, AllEightOrientationsTurnAndMirror) {
  const Bytes jpeg = make("src.ppm", {"-quality", "95", "-sampling-factor", "1x1"}, "o.jpg");
  // The colours of the top-left and top-right corners after the transform.
  const std::tuple<int, bool, char, char> cases[] = {
      {1, false, 'r', 'g'}, {2, false, 'g', 'r'}, {3, false, 'w', 'b'}, {4, false, 'b', 'w'},
      {5, true, 'r', 'b'},  {6, true, 'b', 'r'},  {7, true, 'w', 'g'},  {8, true, 'g', 'w'},
      {0, false, 'r', 'g'}, {9, false, 'r', 'g'},  // out of range: left alone
  };
  // Orientation 6, for example, brings the blue bottom-left block to the top left and red to the
  // top right, and 24 x 16 becomes 16 x 24.
  for (auto [o, swapped, tl, tr] : cases) {
    SCOPED_TRACE(o);
    // Even orientations are written big endian and odd ones little endian, so the one loop covers
    // both byte orders.
    auto r = decode_picture(with_segment(jpeg, exif_app1(o, o % 2 == 0)));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->width, swapped ? 16u : 24u);
    EXPECT_EQ(r->height, swapped ? 24u : 16u);
    EXPECT_EQ(block(at(*r, 0, 0)), tl);
    EXPECT_EQ(block(at(*r, r->width - 1, 0)), tr);
  }
}

TEST_F(Pictures, OrientationIsReadFromEveryContainer) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"o.png", {}}, {"o.webp", {"-define", "webp:lossless=true"}}, {"o.tif", {}}};
  for (auto& [out, args] : cases) {
    SCOPED_TRACE(out);
    // The bytes returned are of no use here, as exiftool changes the file afterwards; it is loaded
    // again below.
    make("src.ppm", args, out);
    tool(dir(), "exiftool", {"-q", "-Orientation#=6", "-overwrite_original", out});
    auto r = decode_picture(load(dir() / out));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->width, 16u);
    // The same corners as orientation 6 in the JPEG test, but compared exactly, since these files
    // are lossless.
    EXPECT_EQ(at(*r, 0, 0), BLUE);
    EXPECT_EQ(at(*r, 15, 0), RED);
  }
}

TEST(Orient, WorksOnEveryPixelSize) {
  // 1, 6 and 16 bytes a pixel: a turn that moved samples instead of whole pixels would fail on the
  // larger ones.
  for (Layout l : {Layout::Gray8, Layout::Rgb16, Layout::RgbaF32}) {
    Raster r = *Raster::make(3, 2, l);
    // Every byte gets its own value: the largest raster has 3 * 2 * 16 = 96 bytes, so nothing
    // wraps at 256 and a misplaced pixel cannot pass for the right one.
    for (size_t i = 0; i < r.samples.size(); ++i) r.samples[i] = static_cast<std::uint8_t>(i);
    const size_t px = r.pixel_bytes();
    Raster t = orient(r, 6);  // the old bottom-left pixel comes to the top left
    ASSERT_EQ(t.width, 2u);
    ASSERT_EQ(t.height, 3u);
    // In a picture 3 wide and 2 high, the bottom-left pixel has index 3, hence the offset of 3
    // pixels.
    EXPECT_TRUE(std::equal(t.samples.begin(), t.samples.begin() + px, r.samples.begin() + 3 * px));
    Raster half = orient(r, 3);  // the last pixel comes first
    EXPECT_TRUE(std::equal(half.samples.begin(), half.samples.begin() + px, r.samples.end() - px));
    Raster mirrored = orient(r, 2);  // the end of the first row comes first
    EXPECT_TRUE(std::equal(mirrored.samples.begin(), mirrored.samples.begin() + px, r.samples.begin() + 2 * px));
    // 6 and 8 are quarter turns in opposite directions, so one undoes the other; the mirrored
    // orientations below undo themselves.
    EXPECT_EQ(orient(orient(r, 8), 6).samples, r.samples);
    for (int o : {2, 4, 5, 7}) EXPECT_EQ(orient(orient(r, o), o).samples, r.samples) << o;
  }
}

TEST_F(Pictures, DamagedExifFailsButNoExifIsUpright) {
  const Bytes jpeg = make("src.ppm", {}, "e.jpg");
  Bytes bad = exif_app1(6, false);
  // Index 10 is the first byte of the TIFF block: 2 for the marker, 2 for the length and 6 for the
  // Exif signature.
  bad[10] = 'X';  // byte order mark
  auto r = decode_picture(with_segment(jpeg, bad));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("exif"), std::string::npos);
  Bytes far = exif_app1(6, true);
  // The IFD offset is at bytes 14 to 17, and in big endian 17 is the lowest. The offset changes
  // from 8 to 127, past the 26 bytes of the block.
  far[17] = 0x7F;  // first IFD beyond the block
  EXPECT_FALSE(decode_picture(with_segment(jpeg, far)));
  // A missing orientation counts as 1, upright; only Exif that is present and broken is an error.
  EXPECT_EQ(picture_orientation(jpeg, PictureFormat::Jpeg), 1);
}

// RIFF chunk helpers for an animated WebP built from still frames.
Bytes chunk(const char* fourcc, const Bytes& body) {
  Bytes c(fourcc, fourcc + 4);
  // The size leaves out the pad byte added below. A body of 5 bytes stores 5 but takes 8 + 5 + 1 =
  // 14 bytes, and the next chunk starts at an even offset.
  put32(c, static_cast<std::uint32_t>(body.size()));
  append(c, body);
  if (body.size() & 1) c.push_back(0);
  return c;
}
void put24(Bytes& b, std::uint32_t v) { b.push_back(v & 255), b.push_back(v >> 8 & 255), b.push_back(v >> 16 & 255); }

Bytes animated_webp(const std::vector<Bytes>& frames, std::uint32_t w, std::uint32_t h) {
  Bytes vp8x = {0x02, 0, 0, 0};  // animation flag
  // WebP stores the canvas sides less one, in 24 bits: 4 is written as 3. A side of 0 would wrap.
  put24(vp8x, w - 1), put24(vp8x, h - 1);
  Bytes body = bytes_of("WEBP");
  append(body, chunk("VP8X", vp8x));
  append(body, chunk("ANIM", {0, 0, 0, 0, 0, 0}));
  for (const Bytes& still : frames) {
    Bytes f;
    // Frame position 0, 0, then the sides less one, then 100 ms of display; the flags byte
    // follows.
    put24(f, 0), put24(f, 0), put24(f, w - 1), put24(f, h - 1), put24(f, 100);
    f.push_back(0);
    // Skips RIFF, its size and WEBP, 12 bytes. This needs a simple still whose image chunk comes
    // first; an extended one would bring its own VP8X chunk into the frame.
    f.insert(f.end(), still.begin() + 12, still.end());  // the still's VP8L chunk
    append(body, chunk("ANMF", f));
  }
  Bytes riff = bytes_of("RIFF");
  // The RIFF size counts WEBP and all chunks, but not the 8 bytes of this header.
  put32(riff, static_cast<std::uint32_t>(body.size()));
  append(riff, body);
  return riff;
}

TEST_F(Pictures, AnimationsGiveTheirFirstFrame) {
  std::string red;
  // The length of 3 is needed because the zero bytes would end the literal. Sixteen pixels fill
  // the 4 x 4 picture.
  for (int i = 0; i < 16; ++i) red += std::string("\xFF\0\0", 3);
  std::string blue;
  for (int i = 0; i < 16; ++i) blue += std::string("\0\0\xFF", 3);
  twtest::write_file(dir() / "r.ppm", "P6\n4 4\n255\n" + red);
  twtest::write_file(dir() / "b.ppm", "P6\n4 4\n255\n" + blue);
  tool(dir(), "convert", {"-delay", "10", "r.ppm", "b.ppm", "anim.gif"});
  const Bytes lossless_r = make("r.ppm", {"-define", "webp:lossless=true"}, "r.webp");
  const Bytes lossless_b = make("b.ppm", {"-define", "webp:lossless=true"}, "b.webp");
  // A first frame smaller than the screen lies on a transparent canvas.
  tool(dir(), "convert", {"-page", "8x8+2+2", "r.ppm", "b.ppm", "-loop", "0", "small.gif"});

  const std::tuple<const char*, Bytes, std::uint32_t> cases[] = {
      {"gif", load(dir() / "anim.gif"), 4},
      {"webp", animated_webp({lossless_r, lossless_b}, 4, 4), 4},
      {"gif on a larger screen", load(dir() / "small.gif"), 8},
  };
  for (auto& [name, file, side] : cases) {
    SCOPED_TRACE(name);
    auto r = decode_picture(file);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->width, side);
    // Pixel (3, 3) is inside the first frame in all three cases: the last pixel of a 4 x 4
    // picture, and part of the frame covering 2 to 5 on the 8 x 8 screen. Blue would mean the
    // second frame was taken.
    EXPECT_EQ(at(*r, 3, 3), RED);
    if (side == 8) {
      EXPECT_EQ(at(*r, 0, 0)[3], 0);
    }
  }
}

// A GIF of one frame written by hand: the screen's flags byte, an optional global colour table,
// and the indices as a real LZW stream of the given code size (greedy, cleared when the 12-bit
// table is full).
Bytes hand_gif(int w, int h, const std::vector<int>& indices, int code_size, std::uint8_t screen_flags,
               const Bytes& table) {
  Bytes g = bytes_of("GIF89a");
  put16(g, w), put16(g, h);
  g.push_back(screen_flags), g.push_back(0), g.push_back(0);
  append(g, table);
  // One image at 0, 0 covering the whole screen; the last zero means no colour table of its own
  // and no interlacing.
  g.push_back(','), put16(g, 0), put16(g, 0), put16(g, w), put16(g, h), g.push_back(0);
  g.push_back(static_cast<std::uint8_t>(code_size));
  // The two codes after the colours: for code size 8 these are 256 and 257. The first free code is
  // then 258, and codes start 9 bits wide.
  const int clear = 1 << code_size, end = clear + 1;
  Bytes data;
  std::uint32_t bits = 0;
  int held = 0, width = code_size + 1, next = end + 1;
  auto put = [&](int code) {
    // Codes are packed from the lowest bit up. Fewer than 8 bits stay held between calls, so with
    // a 12-bit code at most 19 are in use.
    bits |= static_cast<std::uint32_t>(code) << held;
    for (held += width; held >= 8; held -= 8, bits >>= 8) data.push_back(bits & 255);
  };
  std::map<std::pair<int, int>, int> dict;
  put(clear);
  // -1 means that no string has been started. The indices must not be empty, or this value itself
  // would be written as a code.
  int w_code = -1;
  for (int k : indices) {
    if (w_code < 0) { w_code = k; continue; }
    // Greedy: as long as the string plus the next index is known, it grows and nothing is written.
    if (auto it = dict.find({w_code, k}); it != dict.end()) { w_code = it->second; continue; }
    put(w_code);
    dict[{w_code, k}] = next++;
    // Codes widen once the first one that needs the extra bit has been given out. At 9 bits that
    // is code 512, which leaves next at 513 = (1 << 9) + 1. The reader builds its table one step
    // behind, hence the 1.
    if (next == (1 << width) + 1 && width < 12) ++width;
    // The order matters: the clear code still goes out at the old width, and only then do the
    // table and the width start afresh. The index at hand opens the next string.
    if (next == 4095) put(clear), dict.clear(), width = code_size + 1, next = end + 1;
    w_code = k;
  }
  put(w_code), put(end);
  if (held) data.push_back(bits & 255);
  // GIF data comes in blocks of at most 255 bytes, each after its length; a length of 0 ends them.
  for (size_t i = 0; i < data.size(); i += 255) {
    const size_t n = std::min<size_t>(255, data.size() - i);
    g.push_back(static_cast<std::uint8_t>(n));
    g.insert(g.end(), data.begin() + i, data.begin() + i + n);
  }
  g.push_back(0), g.push_back(';');
  return g;
}

TEST_F(Pictures, GifWithoutColoursOrWithWideCodes) {
  // Big enough for the 12-bit table to fill and be cleared; runs, for the dictionary to work.
  const int w = 96, h = 64;
  std::vector<int> idx;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) idx.push_back((x / 2 * 16 + y / 3 + x * y % 3) % 256);
  Bytes table;
  for (int i = 0; i < 256; ++i) table.push_back(i), table.push_back(255 - i), table.push_back(i * 7 % 256);

  // The stream this test writes is what giflib reads at code size 8...
  auto normal = decode_picture(hand_gif(w, h, idx, 8, 0xF7, table));
  ASSERT_TRUE(normal) << normal.error();
  // Pixel (5, 4) has index 2 * 16 + 1 + 20 % 3 = 35, and the table gives 35, 255 - 35 = 220 and 35
  // * 7 = 245.
  EXPECT_EQ(at(*normal, 5, 4), (Px{35, 220, 245, 255}));
  // ...and at code size 11 it gives the same picture, as ImageMagick reads it.
  const Bytes wide = hand_gif(w, h, idx, 11, 0xF7, table);
  twtest::write_file(dir() / "wide.gif", std::string(wide.begin(), wide.end()));
  auto r = decode_picture(wide);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->samples, normal->samples);
  auto seen = twtest::run(program("convert"), {"wide.gif", "-depth", "8", "rgba:-"}, {.cwd = dir().path()});
  EXPECT_EQ(seen.out, std::string(r->samples.begin(), r->samples.end()));
  // Cut in the middle of its codes it is damage, as any other cut picture.
  EXPECT_FALSE(decode_picture(std::span(wide).first(wide.size() / 2)));

  // Without any colour table: a gray ramp over the entries the screen descriptor names.
  auto gray = decode_picture(hand_gif(w, h, idx, 8, 0x07, {}));
  ASSERT_TRUE(gray) << gray.error();
  EXPECT_EQ(at(*gray, 5, 4), (Px{35, 35, 35, 255}));
  std::vector<int> bits;
  for (int i : idx) bits.push_back(i & 1);
  // Flags of 0 name two entries, so the ramp is just black and white. Pixel (0, 0) has index 0,
  // and (0, 3) has index 3 / 3 = 1. Code size 2 is the smallest GIF allows, even for two colours.
  auto two = decode_picture(hand_gif(w, h, bits, 2, 0x00, {}));
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(at(*two, 0, 0), (Px{0, 0, 0, 255}));
  EXPECT_EQ(at(*two, 0, 3), WHITE);
}

TEST_F(Pictures, TruncatedFilesFailCleanly) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"t.jpg", {}}, {"t.png", {}}, {"t.gif", {}}, {"t.webp", {}}, {"t.tif", {}}, {"bmp3:t.bmp", {}}, {"t.ico", {}}};
  // Without metadata the cuts fall into the pixel data.
  for (auto& [out, args] : cases) {
    SCOPED_TRACE(out);
    std::vector<std::string> stripped = args;
    stripped.push_back("-strip");
    Bytes file = make("src.pam", stripped, out);
    // The uncut file has to decode first; otherwise a failure below would say nothing about the
    // cut.
    ASSERT_TRUE(decode_picture(file)) << "whole file";
    // Half a file ends in the pixel data, while 30 bytes leave little more than the signature and
    // part of a header.
    for (size_t keep : {file.size() / 2, size_t(30)}) {
      auto r = decode_picture(std::span(file).first(keep));
      ASSERT_FALSE(r) << keep;
      EXPECT_FALSE(r.error().empty());
    }
  }
}

// ---- hand-built files -----------------------------------------------------------------------

Bytes png_chunk(const char* type, const Bytes& body) {
  Bytes c;
  put32be(c, static_cast<std::uint32_t>(body.size()));
  // The PNG checksum covers the type and the body but not the length, and the length counts the
  // body alone.
  Bytes typed(type, type + 4);
  append(typed, body);
  append(c, typed);
  put32be(c, static_cast<std::uint32_t>(crc32(0, typed.data(), static_cast<uInt>(typed.size()))));
  return c;
}

TEST(Limits, HugeHeadersAreRefusedBeforeAllocating) {
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  // 100000 x 100000 pixels in 8-bit RGBA would need 40 GB, although the file holds only a few
  // bytes of data.
  put32be(ihdr, 100000), put32be(ihdr, 100000);
  append(ihdr, {8, 6, 0, 0, 0});
  append(png, png_chunk("IHDR", ihdr));
  append(png, png_chunk("IDAT", {0x78, 0x9C, 0x03, 0, 0, 0, 0, 1}));

  Bytes bmp = bytes_of("BM");
  put32(bmp, 54), put32(bmp, 0), put32(bmp, 54);
  put32(bmp, 40), put32(bmp, 100000), put32(bmp, 100000), put16(bmp, 1), put16(bmp, 24);
  bmp.resize(54 + 64, 0);

  Bytes gif = bytes_of("GIF89a");
  // Only the screen is huge, the frame on it is 1 x 1: the check has to look at the canvas and not
  // just at the frame.
  put16(gif, 65535), put16(gif, 65535);
  append(gif, {0x80, 0, 0, 0, 0, 0, 255, 255, 255});  // two-colour global table
  append(gif, {',', 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x44, 1, 0, ';'});

  Bytes webp_still = bytes_of("RIFF");
  Bytes vp8l = {0x2F};
  // The VP8L header packs width less one and height less one in 14 bits each, then the alpha flag
  // at bit 28.
  put32(vp8l, (16383u - 1) | (16383u - 1) << 14 | 1u << 28);  // 16383 x 16383, alpha
  vp8l.resize(16, 0);
  Bytes body = bytes_of("WEBP");
  append(body, chunk("VP8L", vp8l));
  put32(webp_still, static_cast<std::uint32_t>(body.size()));
  append(webp_still, body);

  for (const Bytes& file : {png, bmp, gif, webp_still}) {
    auto r = decode_picture(file);
    ASSERT_FALSE(r);
    // The message matters: these files are also short of data, so an error about damage would mean
    // the size was not checked first.
    EXPECT_NE(r.error().find("too large"), std::string::npos) << r.error();
  }
}

// A bitmap file: 14-byte file header, info header, colour table and rows as given.
struct Dib {
  // The defaults describe a plain 2 x 2 picture of 24 bits, so each case states only what differs.
  // A negative h stores the rows top down; inside an icon, h counts the mask too and is doubled.
  std::uint32_t header = 40;
  std::int32_t w = 2, h = 2;
  std::uint16_t bpp = 24;
  std::uint32_t compression = 0;
  std::vector<std::uint32_t> palette;  // 0x00RRGGBB
  std::vector<std::uint32_t> masks;    // after a 40-byte header, or inside a longer one
  Bytes rows;
};

Bytes dib_bytes(const Dib& d) {
  Bytes b;
  put32(b, d.header), put32(b, d.w), put32(b, d.h), put16(b, 1), put16(b, d.bpp), put32(b, d.compression);
  put32(b, static_cast<std::uint32_t>(d.rows.size())), put32(b, 2835), put32(b, 2835);
  put32(b, static_cast<std::uint32_t>(d.palette.size())), put32(b, 0);
  // Longer headers hold the masks themselves, from byte 40 on, directly after the fields written
  // above.
  for (size_t i = 0; i < d.masks.size() && d.header > 40; ++i) put32(b, d.masks[i]);
  // Fills a longer header with zeros up to its stated size, 108 or 124. A header of 20 is cut
  // short instead, which the damage test uses.
  b.resize(d.header, 0);
  if (d.header == 40)
    for (auto m : d.masks) put32(b, m);
  for (auto c : d.palette) put32(b, c);
  append(b, d.rows);
  return b;
}

Bytes bmp_file(const Dib& d) {
  Bytes dib = dib_bytes(d);
  Bytes b = bytes_of("BM");
  put32(b, static_cast<std::uint32_t>(14 + dib.size())), put32(b, 0);
  // Where the rows start: everything before them, 14 + 40 = 54 for a plain 24-bit picture, more
  // with masks or a palette.
  put32(b, static_cast<std::uint32_t>(14 + dib.size() - d.rows.size()));
  append(b, dib);
  return b;
}

struct BmpCase {
  const char* name;
  Dib dib;
  Layout layout;
  std::vector<Px> pixels;  // top row first
};

constexpr Px BLACK{0, 0, 0, 255};

TEST(Bmp, DecodesEveryDepthAndCompression) {
  const std::vector<std::uint32_t> pal = {0x000000, 0xFFFFFF, 0xFF0000, 0x0000FF, 0x00FF00};
  // In the delta case, 4, 2 fills the bottom row with red and 0, 0 ends it. Then 0, 2, 2, 0 skips
  // two pixels, which stay at index 0, black; 2, 3 writes two blue ones and 0, 1 ends the picture.
  // Rows are stored bottom first, but the pixels expected are listed from the top.
  const BmpCase cases[] = {
      {"1-bit bottom-up", {.bpp = 1, .palette = {0, 0xFFFFFF}, .rows = {0x80, 0, 0, 0, 0x40, 0, 0, 0}},
       Layout::Rgb8, {BLACK, WHITE, WHITE, BLACK}},
      {"4-bit top-down", {.h = -2, .bpp = 4, .palette = pal, .rows = {0x23, 0, 0, 0, 0x41, 0, 0, 0}},
       Layout::Rgb8, {RED, BLUE, GREEN, WHITE}},
      {"8-bit", {.bpp = 8, .palette = pal, .rows = {1, 2, 0, 0, 3, 4, 0, 0}}, Layout::Rgb8, {BLUE, GREEN, WHITE, RED}},
      {"rle8 with a delta",
       {.w = 4, .bpp = 8, .compression = 1, .palette = pal, .rows = {4, 2, 0, 0, 0, 2, 2, 0, 2, 3, 0, 1}},
       Layout::Rgb8, {BLACK, BLACK, BLUE, BLUE, RED, RED, RED, RED}},
      {"rle4 runs and absolute",
       {.w = 5, .h = 1, .bpp = 4, .compression = 2, .palette = pal, .rows = {0, 5, 0x12, 0x34, 0x00, 0, 0, 1}},
       Layout::Rgb8, {WHITE, RED, BLUE, GREEN, BLACK}},
      {"16-bit 555", {.bpp = 16, .rows = {0x00, 0x7C, 0x1F, 0x00, 0xE0, 0x03, 0xFF, 0x7F}}, Layout::Rgb8,
       {GREEN, WHITE, RED, BLUE}},
      {"16-bit bit fields 565",
       {.bpp = 16, .compression = 3, .masks = {0xF800, 0x07E0, 0x001F}, .rows = {0x00, 0xF8, 0xE0, 0x07, 0x1F, 0, 0, 0}},
       Layout::Rgb8, {BLUE, BLACK, RED, GREEN}},
      {"24-bit padded rows", {.rows = {0, 0, 255, 255, 0, 0, 0, 0, 0, 255, 0, 255, 255, 255, 0, 0}}, Layout::Rgb8,
       {GREEN, WHITE, RED, BLUE}},
      {"24-bit top-down", {.h = -2, .rows = {0, 0, 255, 255, 0, 0, 0, 0, 0, 255, 0, 255, 255, 255, 0, 0}},
       Layout::Rgb8, {RED, BLUE, GREEN, WHITE}},
      {"32-bit with zero alpha is opaque", {.h = 1, .bpp = 32, .rows = {0, 0, 255, 0, 255, 0, 0, 0}}, Layout::Rgb8,
       {RED, BLUE}},
      {"v5 header with an alpha field",
       {.header = 124, .h = 1, .bpp = 32, .compression = 3, .masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000},
        .rows = {0, 0, 255, 255, 255, 0, 0, 0}},
       Layout::Rgba8, {RED, {0, 0, 255, 0}}},
      {"v4 header, 32-bit, alpha in use", {.header = 108, .h = 1, .bpp = 32, .rows = {0, 0, 255, 128, 0, 0, 0, 255}},
       Layout::Rgba8, {{255, 0, 0, 128}, BLACK}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_picture(bmp_file(c.dib));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->layout, c.layout);
    ASSERT_EQ(r->width * r->height, c.pixels.size());
    for (size_t i = 0; i < c.pixels.size(); ++i) EXPECT_EQ(at(*r, i % r->width, i / r->width), c.pixels[i]) << i;
  }
}

TEST(Bmp, RefusesDamage) {
  // Each case breaks one rule. A 2 x 2 picture of 24 bits needs two rows of 8 bytes, for example,
  // but "rows cut short" brings 3 bytes; the absolute run promises 9 indices and holds one.
  const std::pair<const char*, Dib> cases[] = {
      {"rows cut short", {.rows = {1, 2, 3}}},
      {"rle without its end", {.w = 4, .bpp = 8, .compression = 1, .palette = {0}, .rows = {4, 0, 0, 0}}},
      {"rle absolute run past the end", {.w = 4, .bpp = 8, .compression = 1, .palette = {0}, .rows = {0, 9, 0}}},
      {"depth", {.bpp = 7, .rows = Bytes(16)}},
      {"zero width", {.w = 0, .rows = Bytes(16)}},
      {"bit fields on 24 bits", {.compression = 3, .masks = {1, 2, 4}, .rows = Bytes(16)}},
      {"unknown header", {.header = 20, .rows = Bytes(16)}},
  };
  for (auto& [name, dib] : cases) EXPECT_FALSE(decode_picture(bmp_file(dib))) << name;
}

// An icon directory of the given pictures, each with its directory sides and depth.
Bytes ico_file(const std::vector<std::tuple<int, int, int, Bytes>>& entries) {
  Bytes b = {0, 0, 1, 0};
  put16(b, static_cast<unsigned>(entries.size()));
  // The pictures follow the 6-byte header and 16 bytes for each entry, so with three entries the
  // first one starts at 54. The offset then moves on by each size, and the data has to be appended
  // in the same order.
  std::uint32_t at = static_cast<std::uint32_t>(6 + 16 * entries.size());
  for (auto& [w, h, bits, data] : entries) {
    append(b, {static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(h), 0, 0});
    put16(b, 1), put16(b, bits), put32(b, static_cast<std::uint32_t>(data.size())), put32(b, at);
    at += static_cast<std::uint32_t>(data.size());
  }
  for (auto& e : entries) append(b, std::get<3>(e));
  return b;
}

TEST_F(Pictures, IconsTakeTheLargestEntryAndTheirMask) {
  // 2 x 2, 24-bit, bottom-up, doubled height; the mask hides the bottom-right pixel.
  const Bytes masked = dib_bytes({.h = 4, .rows = {0, 0, 255, 255, 0, 0, 0, 0, 0, 255, 0, 255, 255, 255, 0, 0,
                                                   0x40, 0, 0, 0, 0, 0, 0, 0}});
  // 2 x 1, 32-bit with real alpha: the mask (all set) is ignored.
  const Bytes alpha = dib_bytes({.h = 2, .bpp = 32, .rows = {0, 0, 255, 255, 255, 0, 0, 128, 0xC0, 0, 0, 0}});
  // A single pixel: 4 bytes for its padded row and 4 for its mask row.
  const Bytes tiny = dib_bytes({.w = 1, .h = 2, .rows = {0, 0, 0, 0, 0, 0, 0, 0}});
  const Bytes png = make("src.pam", {}, "png32:e.png");

  // In the first icon the largest entry is in the middle, so taking the first or the last would
  // fail. Its hidden pixel keeps its blue and only gets alpha 0.
  const std::tuple<const char*, Bytes, std::vector<Px>> cases[] = {
      {"masked bitmap", ico_file({{1, 1, 24, tiny}, {2, 2, 24, masked}, {1, 1, 32, tiny}}),
       {GREEN, WHITE, RED, {0, 0, 255, 0}}},
      {"32-bit alpha", ico_file({{2, 1, 32, alpha}}), {RED, {0, 0, 255, 128}}},
  };
  for (auto& [name, file, want] : cases) {
    SCOPED_TRACE(name);
    auto r = decode_picture(file);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->layout, Layout::Rgba8);
    ASSERT_EQ(r->width * r->height, want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(at(*r, i % r->width, i / r->width), want[i]) << i;
  }
  auto r = decode_picture(ico_file({{2, 2, 24, masked}, {24, 16, 32, png}}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->width, 24u);
  EXPECT_EQ(at(*r, 0, 0), RED);
  // The whole bitmap has 40 + 16 + 8 = 64 bytes; 50 ends inside the colour rows.
  EXPECT_FALSE(decode_picture(ico_file({{2, 2, 24, Bytes(masked.begin(), masked.begin() + 50)}})));
}

}  // namespace

TEST_F(Pictures, JpegsForABoxDecodeSmallerAndMatchAFullDecode) {
  tool(dir(), "convert", {"-size", "1600x1200", "-seed", "3", "plasma:fractal", "-attenuate", "0.4", "+noise", "Gaussian", "-quality", "92", "box.jpg"});
  // Copies the file and changes only its tag, so both hold the same coded pixels. Upright, the
  // turned one is 1200 x 1600.
  tool(dir(), "cp", {"box.jpg", "turned.jpg"});
  tool(dir(), "exiftool", {"-q", "-Orientation#=6", "-overwrite_original", "turned.jpg"});
  struct Case {
    const char* file;
    std::uint32_t box_w, box_h, decoded_w;  // the width decoded, of the upright picture
  } cases[] = {
      {"box.jpg", 1000, 1000, 1600}, {"box.jpg", 400, 400, 1600}, {"box.jpg", 300, 300, 800},
      {"box.jpg", 150, 150, 400},    {"box.jpg", 90, 90, 200},    {"turned.jpg", 300, 150, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.file << " into " << c.box_w << "x" << c.box_h);
    const Bytes bytes = load(dir() / c.file);
    auto full = decode_picture(bytes);
    auto small = decode_picture_for(bytes, c.box_w, c.box_h);
    ASSERT_TRUE(full && small);
    EXPECT_EQ(small->picture.width, c.decoded_w);
    // The result carries two sizes: picture is the reduced raster, while width and height still
    // give the full upright size.
    EXPECT_EQ(small->width, full->width);
    EXPECT_EQ(small->height, full->height);
    const Size fit = fit_inside({full->width, full->height}, {c.box_w, c.box_h});
    // Both are brought to the same final size, as the reduced raster cannot be compared with the
    // full one directly.
    const Raster want = resize(*full, fit.width, fit.height, Filter::Lanczos3);
    const Raster got = resize(small->picture, fit.width, fit.height, Filter::Lanczos3);
    ASSERT_EQ(got.samples.size(), want.samples.size());
    double sum = 0;
    int worst = 0;
    for (size_t i = 0; i < got.samples.size(); ++i) {
      const int d = std::abs(int(got.samples[i]) - int(want.samples[i]));
      sum += d, worst = std::max(worst, d);
    }
    const double mean = sum / got.samples.size();
    // Block averages then Lanczos3 against Lanczos3 alone: off by rounding, not by blur or shift.
    EXPECT_LT(mean, 0.75);
    EXPECT_LE(worst, 4);
  }
}

TEST_F(Pictures, StreamedRoadsGiveWhatTheWholePictureGives) {
  // Large enough for the PNG to be coded in many pieces on several threads.
  tool(dir(), "convert", {"-size", "1500x1100", "-seed", "4", "plasma:fractal", "-quality", "90", "s.jpg"});
  // Alpha changes from row to row and samples have 16 bits, so the road to JPEG has to flatten and
  // reduce the depth as well.
  tool(dir(), "convert", {"s.jpg", "-alpha", "set", "-channel", "A", "-fx", "j/h", "-depth", "16", "s.png"});
  const struct {
    const char* file;
    const char* target;
  } cases[] = {{"s.jpg", "png"}, {"s.jpg", "tiff"}, {"s.png", "jpg"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.file << " to " << c.target);
    auto streamed = streamed_picture(dir() / c.file, c.target);
    // Two levels: the outer one is empty when there is no streamed road, as in the last two
    // checks, and the inner one holds the coded bytes or a failure.
    ASSERT_TRUE(streamed && *streamed);
    auto whole = decode_picture(load(dir() / c.file));
    ASSERT_TRUE(whole);
    // JPEG has no alpha, so the whole picture is flattened first to have something equal to
    // compare.
    const Raster want = std::string(c.target) == "jpg" ? flatten_rgb(*whole) : *whole;
    auto back = decode_picture(**streamed);
    ASSERT_TRUE(back) << back.error();
    if (std::string(c.target) == "jpg") {
      // The JPEG has to match byte for byte at quality 92. PNG and TIFF are compared by their
      // pixels, since the same picture can be packed in different ways.
      EXPECT_EQ(**streamed, *encode_jpeg(want, 92));
    } else {
      EXPECT_EQ(back->layout, want.layout);
      // EXPECT_TRUE on the comparison, not EXPECT_EQ, keeps a failure from printing from 1500 *
      // 1100 * 3 samples.
      EXPECT_TRUE(back->samples == want.samples);
    }
  }
  EXPECT_FALSE(streamed_picture(dir() / "s.jpg", "gif"));   // not a streamed road
  EXPECT_FALSE(streamed_picture(dir() / "none.jpg", "png"));  // the usual road reports it
}
