// Every encoder's output is read back by an independent decoder: the codec libraries' own readers,
// or ImageMagick for BMP and ICO.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <gif_lib.h>
#if defined(__SANITIZE_ADDRESS__)
// GCC defines a macro for the address sanitizer, while Clang answers through __has_feature. That
// test sits in an #if of its own because a preprocessor without __has_feature could not parse the
// call.
#define TW_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TW_LEAK_CHECK 1
#endif
#endif
#ifdef TW_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>

#include "engine/picture.hpp"
#include "support.hpp"

using namespace tw;

namespace {

// A picture whose every pixel differs by position, so flips and swapped channels show.
Raster pattern(std::uint32_t w, std::uint32_t h, Layout l) {
  Raster r = *Raster::make(w, h, l);
  const int ch = channels_of(l), sb = sample_bytes_of(l);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < ch; ++c) {
        // Wraps at 256. Pixel (1, 0) holds 40, 110, 180 and pixel (0, 1) holds 90, 160, 230, so a
        // mirrored row, a flipped column or a swapped channel changes the bytes.
        const unsigned v8 = (x * 40 + y * 90 + c * 70) % 256;
        const bool alpha = has_alpha(l) && c == ch - 1;
        // A checkerboard: (0, 0) is clear and (1, 0) is opaque. The JPEG flattening test and the
        // GIF colour test rely on exactly these two pixels.
        const unsigned v = alpha ? ((x + y) % 2 ? 255 : 0) : v8;  // alpha: fully on or off
        // Samples are interleaved and rows have no padding. In a 7-wide Rgb16 picture, x 2, y 1, c
        // 1 lies at ((7 + 2) * 3 + 1) * 2 = byte 56.
        std::uint8_t* p = r.samples.data() + ((size_t(y) * w + x) * ch + c) * sb;
        if (sb == 1) *p = static_cast<std::uint8_t>(v);
        else if (sb == 2) {
          // v * 257 puts the same byte in both halves, which would hide a byte swap, so colours
          // get 3 more: 40 becomes 0x2828, then 0x282B. Alpha is left alone, because 65535 + 3
          // would wrap round to 2.
          const std::uint16_t s = static_cast<std::uint16_t>(v * 257 + (alpha ? 0 : 3));
          std::memcpy(p, &s, 2);
        } else {
          const float f = v / 255.0f;
          std::memcpy(p, &f, 4);
        }
      }
  return r;
}

std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// ---- JPEG reading ----

struct JpegInfo {
  // The two flags start as true and the sizes as 0, so an info that was never filled cannot pass a
  // test that expects a baseline file with full chroma.
  int width = 0, height = 0, components = 0;
  bool progressive = true, subsampled = true;
  std::vector<int> luma_table, dc_bits;
  std::vector<std::uint8_t> pixels;
};

// mgr has to stay the first member: libjpeg knows only the address of mgr, and the error callback
// casts that address back to a JErr to reach jump.
struct JErr {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

JpegInfo read_jpeg(const Bytes& b) {
  JpegInfo info;
  jpeg_decompress_struct d;
  JErr err;
  d.err = jpeg_std_error(&err.mgr);
  // libjpeg's own error_exit ends the process, and a replacement must not return to the library.
  // Jumping out turns a bad file into one failed test.
  err.mgr.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<JErr*>(c->err)->jump, 1); };
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&d);
    ADD_FAILURE() << "not a JPEG";
    return info;
  }
  // Comes after d.err is set and the jump point is armed, since creating the decompressor can
  // already report an error.
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, b.data(), b.size());
  jpeg_read_header(&d, TRUE);
  info.width = static_cast<int>(d.image_width);
  info.height = static_cast<int>(d.image_height);
  info.components = d.num_components;
  info.progressive = d.progressive_mode;
  info.subsampled = false;
  // Full chroma means a sampling factor of 1 x 1 for every component. A 4:2:0 file would give its
  // first component 2 x 2 and set the flag.
  for (int c = 0; c < d.num_components; ++c)
    info.subsampled |= d.comp_info[c].h_samp_factor != 1 || d.comp_info[c].v_samp_factor != 1;
  // The table pointers are filled while the header is read, so the tables can be copied before any
  // pixel is decoded.
  for (int i = 0; i < DCTSIZE2; ++i) info.luma_table.push_back(d.quant_tbl_ptrs[0]->quantval[i]);
  // bits[i] is the number of codes that are i bits long. bits[0] is unused, which is why the loop
  // runs from 1 to 16.
  for (int i = 1; i <= 16; ++i) info.dc_bits.push_back(d.dc_huff_tbl_ptrs[0]->bits[i]);
  jpeg_start_decompress(&d);
  // The output sizes are valid only after jpeg_start_decompress. By default libjpeg turns YCbCr
  // into RGB and leaves gray as one component, so pixels can be compared with an 8-bit raster
  // sample by sample.
  info.pixels.resize(size_t(d.output_width) * d.output_height * d.output_components);
  // jpeg_read_scanlines moves output_scanline forward itself; the loop uses it both as its end
  // test and as the row's place in pixels.
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = info.pixels.data() + size_t(d.output_scanline) * d.output_width * d.output_components;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return info;
}

// The luminance table of the JPEG standard (Annex K), in natural order as libjpeg hands it back.
constexpr int kLuma[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                           14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                           18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                           49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};

// Applies libjpeg's percentage scaling with rounding, then clamps to what a baseline table can
// hold. The first entry, 16, becomes (16 * 16 + 50) / 100 = 3 at scale 16, 255 at scale 5000 and 1
// at scale 0.
std::vector<int> scaled_luma(int scale) {
  std::vector<int> t;
  for (int e : kLuma) t.push_back(std::clamp((e * scale + 50) / 100, 1, 255));
  return t;
}

// ---- PNG reading ----

struct PngInfo {
  std::uint32_t width = 0, height = 0;
  // type starts at -1 because 0 is a real value, PNG_COLOR_TYPE_GRAY.
  int depth = 0, type = -1;
  std::vector<std::string> chunks;
  std::vector<std::uint8_t> rows;  // 16-bit samples in native order
};

// Reads the file twice: first by hand to list the chunk names, which libpng would not report in
// this form, then through libpng for the header and the rows.
PngInfo read_png(const Bytes& b) {
  PngInfo info;
  // Starts behind the 8-byte signature. A chunk is a big-endian length, a name, the data and a
  // checksum, so the next one is 12 + len bytes on: IHDR at 8 with 13 data bytes puts its
  // successor at 33.
  for (size_t at = 8; at + 8 <= b.size();) {
    const std::uint32_t len = (b[at] << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3];
    info.chunks.emplace_back(reinterpret_cast<const char*>(&b[at + 4]), 4);
    at += 12 + len;
  }
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop pi = png_create_info_struct(png);
  struct Src {
    const Bytes* b;
    size_t at;
  } src{&b, 0};
  // With no error handlers given, libpng reports a failure by jumping here. The jump point must be
  // set before the first read, and the structs are freed on this path too.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &pi, nullptr);
    ADD_FAILURE() << "not a PNG";
    return info;
  }
  // libpng expects exactly n bytes or an error. png_error does not return, so the copy below it
  // cannot run past the end of the file's bytes.
  png_set_read_fn(png, &src, [](png_structp p, png_bytep out, png_size_t n) {
    auto* s = static_cast<Src*>(png_get_io_ptr(p));
    if (s->at + n > s->b->size()) png_error(p, "short");
    std::memcpy(out, s->b->data() + s->at, n);
    s->at += n;
  });
  png_read_info(png, pi);
  info.width = png_get_image_width(png, pi);
  info.height = png_get_image_height(png, pi);
  info.depth = png_get_bit_depth(png, pi);
  info.type = png_get_color_type(png, pi);
  // PNG stores 16-bit samples with the high byte first. The swap makes them little-endian, like
  // the raster's samples on such a machine, and has to be requested before the first row is read.
  if (info.depth == 16) png_set_swap(png);
  const size_t stride = png_get_rowbytes(png, pi);
  info.rows.resize(stride * info.height);
  for (std::uint32_t y = 0; y < info.height; ++y) png_read_row(png, info.rows.data() + stride * y, nullptr);
  png_destroy_read_struct(&png, &pi, nullptr);
  return info;
}

// Raw RGBA of a file as ImageMagick reads it.
std::string magick_rgba(const std::string& file) {
  // The raw pixels arrive on standard output without a header, four bytes each, so the string can
  // be compared directly with an Rgba8 raster.
  auto r = twtest::run("/usr/bin/convert", {file, "-depth", "8", "rgba:-"});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}
std::string magick_size(const std::string& file) {
  auto r = twtest::run("/usr/bin/identify", {"-format", "%w x %h", file});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

}  // namespace

// 33 x 17 is no multiple of the 8-pixel block, so partial blocks at the right and bottom edges are
// covered as well.
TEST(EncodeJpeg, BaselineFullChromaStandardTables) {
  Raster r = pattern(33, 17, Layout::Rgb8);
  auto jpg = encode_jpeg(r, 92);
  ASSERT_TRUE(jpg) << jpg.error();
  JpegInfo info = read_jpeg(*jpg);
  EXPECT_EQ(info.width, 33);
  EXPECT_EQ(info.height, 17);
  EXPECT_EQ(info.components, 3);
  EXPECT_FALSE(info.progressive);
  EXPECT_FALSE(info.subsampled);
  // Above quality 50 libjpeg's scale is 200 - 2 * quality, so 92 gives 16.
  EXPECT_EQ(info.luma_table, scaled_luma(16));
  // The standard DC luminance code lengths, not tables optimised for this picture.
  EXPECT_EQ(info.dc_bits, (std::vector<int>{0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}));
  // Close to the original at this quality.
  int worst = 0;
  // Takes the largest error of any single sample, so one misplaced block or swapped channel shows
  // even when the average is good.
  for (size_t i = 0; i < r.samples.size(); ++i) worst = std::max(worst, std::abs(int(r.samples[i]) - info.pixels[i]));
  EXPECT_LT(worst, 40);
}

TEST(EncodeJpeg, GrayStaysGrayAndOtherLayoutsAreFlattened) {
  auto gray = encode_jpeg(pattern(8, 8, Layout::Gray8), 80);
  ASSERT_TRUE(gray);
  EXPECT_EQ(read_jpeg(*gray).components, 1);
  // Rgba16 has to lose both its alpha and its depth here: the JPEG must come out with three
  // components.
  auto deep = encode_jpeg(pattern(8, 8, Layout::Rgba16), 80);
  ASSERT_TRUE(deep) << deep.error();
  EXPECT_EQ(read_jpeg(*deep).components, 3);
}

TEST(EncodeJpeg, RefusesSidesBeyondTheFormat) {
  // A JPEG header keeps each side in 16 bits, so 65535 is the most it can state. 65536 is the
  // first value beyond it, and the last case is an empty picture.
  for (auto [w, h] : {std::pair{70000u, 1u}, {1u, 65536u}, {0u, 5u}}) {
    Raster r = *Raster::make(w, h, Layout::Rgb8);
    auto jpg = encode_jpeg(r, 80);
    EXPECT_FALSE(jpg) << w << "x" << h;
    if (!jpg) {
      EXPECT_FALSE(jpg.error().empty());
    }
  }
}

// The flag passed by the caller picks JPEG or PNG: this raster has clear pixels, yet with false it
// must still become a JPEG.
TEST(EncodePicture, QualityIsClampedAndTransparencyDecidesTheFormat) {
  Raster rgba = pattern(16, 16, Layout::Rgba8);
  struct Case {
    std::uint8_t q;
    // Below 50 the scale is 5000 / quality, so qualities 0 and 1 share 5000. 250 counts as 100,
    // whose scale 0 turns every entry into 1, and 50 leaves the standard table as it is.
    std::vector<int> table;
  } cases[] = {{0, scaled_luma(5000)}, {1, scaled_luma(5000)}, {250, scaled_luma(0)}, {50, scaled_luma(100)}};
  for (const auto& c : cases) {
    auto jpg = encode_picture(rgba, false, c.q);
    ASSERT_TRUE(jpg) << jpg.error();
    JpegInfo info = read_jpeg(*jpg);
    EXPECT_EQ(info.luma_table, c.table) << "quality " << int(c.q);
    EXPECT_EQ(info.components, 3);
  }
  // Flattened over white: the transparent pixel at (0, 0) comes out near white.
  JpegInfo best = read_jpeg(*encode_picture(rgba, false, 100));
  // White would sum to 765 and the limit is 705. The colour stored under the clear pixel is 0, 70,
  // 140, which sums to 210, so simply dropping the alpha would fail.
  EXPECT_GT(best.pixels[0] + best.pixels[1] + best.pixels[2], 3 * 235);

  // The PNG side of encode_picture gives 8-bit RGBA even for a Gray16 raster, unlike encode_png,
  // which keeps the layout. A quality of 0 does not get in its way.
  auto png = encode_picture(pattern(5, 3, Layout::Gray16), true, 0);
  ASSERT_TRUE(png);
  PngInfo info = read_png(*png);
  EXPECT_EQ(info.type, PNG_COLOR_TYPE_RGB_ALPHA);
  EXPECT_EQ(info.depth, 8);
}

TEST(EncodePng, KeepsItsOwnLayoutAndWritesNoAncillaryChunks) {
  // Integer layouts keep their own depth. The float layouts are expected as 16-bit, since PNG has
  // no float samples.
  struct Case {
    Layout layout;
    int type, depth;
  } cases[] = {
      {Layout::Gray8, PNG_COLOR_TYPE_GRAY, 8},         {Layout::GrayAlpha8, PNG_COLOR_TYPE_GRAY_ALPHA, 8},
      {Layout::Rgb8, PNG_COLOR_TYPE_RGB, 8},           {Layout::Rgba8, PNG_COLOR_TYPE_RGB_ALPHA, 8},
      {Layout::Gray16, PNG_COLOR_TYPE_GRAY, 16},       {Layout::GrayAlpha16, PNG_COLOR_TYPE_GRAY_ALPHA, 16},
      {Layout::Rgb16, PNG_COLOR_TYPE_RGB, 16},         {Layout::Rgba16, PNG_COLOR_TYPE_RGB_ALPHA, 16},
      {Layout::RgbF32, PNG_COLOR_TYPE_RGB, 16},        {Layout::RgbaF32, PNG_COLOR_TYPE_RGB_ALPHA, 16},
  };
  for (const auto& c : cases)
    for (bool fast : {true, false}) {
      SCOPED_TRACE(testing::Message() << "layout " << int(c.layout) << " fast " << fast);
      Raster r = pattern(7, 5, c.layout);
      auto png = encode_png(r, fast);
      ASSERT_TRUE(png) << png.error();
      PngInfo info = read_png(*png);
      EXPECT_EQ(info.width, 7u);
      EXPECT_EQ(info.height, 5u);
      EXPECT_EQ(info.type, c.type);
      EXPECT_EQ(info.depth, c.depth);
      // The exact list also demands that all the pixel data sits in a single IDAT chunk, whether
      // fast is set or not.
      EXPECT_EQ(info.chunks, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
      if (sample_bytes_of(c.layout) < 4) {
        EXPECT_EQ(info.rows, r.samples);  // 16-bit samples survive the byte order of the file
      } else {
        float f;
        std::uint16_t s;
        // Checks one float sample, number 5, at byte 20 in the raster and byte 10 in the 16-bit
        // rows. For RgbF32 it is the third channel of pixel 1: 180 / 255 scaled to 65535 gives
        // 46260.
        std::memcpy(&f, r.samples.data() + 4 * 5, 4);
        std::memcpy(&s, info.rows.data() + 2 * 5, 2);
        EXPECT_EQ(s, static_cast<std::uint16_t>(f * 65535 + 0.5f));
      }
    }
}

TEST(EncodeTiff, KeepsDepthAlphaAndSamples) {
  twtest::TempDir dir;
  for (Layout l : {Layout::Gray8, Layout::Rgb8, Layout::Rgba8, Layout::GrayAlpha16, Layout::Rgb16, Layout::RgbaF32}) {
    SCOPED_TRACE(int(l));
    Raster r = pattern(9, 6, l);
    auto tif = encode_tiff(r);
    ASSERT_TRUE(tif) << tif.error();
    const std::string file = dir / "t.tif";
    // All layouts share one file name, so the previous round's file is removed before the next is
    // written.
    std::remove(file.c_str());
    twtest::write_file(file, as_text(*tif));
    TIFF* t = TIFFOpen(file.c_str(), "r");
    ASSERT_NE(t, nullptr);
    std::uint32_t w = 0, h = 0;
    // TIFFGetField writes through untyped pointers, so each variable must have the width libtiff
    // uses for its tag: 32 bits for the sides, 16 bits for the rest. extra points into the TIFF's
    // own memory and is valid until TIFFClose.
    std::uint16_t bits = 0, spp = 0, nextra = 0, *extra = nullptr;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    // The defaulted form reports a count of 0 when the tag is absent, which is what the layouts
    // without alpha expect.
    TIFFGetFieldDefaulted(t, TIFFTAG_EXTRASAMPLES, &nextra, &extra);
    EXPECT_EQ(w, 9u);
    EXPECT_EQ(h, 6u);
    EXPECT_EQ(bits, sample_bytes_of(l) * 8);
    EXPECT_EQ(spp, channels_of(l));
    if (has_alpha(l)) {
      ASSERT_EQ(nextra, 1);
      // Unassociated alpha means the colours are not multiplied by it, which fits the unchanged
      // samples compared below.
      EXPECT_EQ(extra[0], EXTRASAMPLE_UNASSALPHA);
    } else {
      EXPECT_EQ(nextra, 0);
    }
    std::vector<std::uint8_t> back(r.samples.size());
    // libtiff returns the samples in the machine's byte order, so the comparison holds whichever
    // order the file uses.
    for (std::uint32_t y = 0; y < h; ++y) TIFFReadScanline(t, back.data() + y * r.row_bytes(), y, 0);
    TIFFClose(t);
    EXPECT_EQ(back, r.samples);
  }
}

TEST(EncodeGif, OneFrameAtMost256ColoursWithTransparency) {
  Raster r = pattern(40, 30, Layout::Rgba8);  // far more than 256 colours, half transparent
  auto gif = encode_gif(r);
  ASSERT_TRUE(gif) << gif.error();
  struct Src {
    const Bytes* b;
    size_t at;
  } src{&*gif, 0};
  int err = 0;
  GifFileType* g = DGifOpen(&src, [](GifFileType* f, GifByteType* out, int n) {
    auto* s = static_cast<Src*>(f->UserData);
    // A giflib reader returns how many bytes it delivered. Near the end it hands over what is
    // left, and giflib treats the short count as a read error.
    n = static_cast<int>(std::min<size_t>(n, s->b->size() - s->at));
    std::memcpy(out, s->b->data() + s->at, n);
    s->at += n;
    return n;
  }, &err);
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(DGifSlurp(g), GIF_OK);
  EXPECT_EQ(g->SWidth, 40);
  EXPECT_EQ(g->SHeight, 30);
  ASSERT_EQ(g->ImageCount, 1);
  // The palette may be stored for the whole file or for the frame; either is accepted.
  const ColorMapObject* map = g->SColorMap ? g->SColorMap : g->SavedImages[0].ImageDesc.ColorMap;
  ASSERT_NE(map, nullptr);
  EXPECT_LE(map->ColorCount, 256);
  GraphicsControlBlock gcb;
  ASSERT_EQ(DGifSavedExtensionToGCB(g, 0, &gcb), GIF_OK);
  // giflib reports -1 when a frame has no transparent index.
  ASSERT_GE(gcb.TransparentColor, 0);
  const GifByteType* px = g->SavedImages[0].RasterBits;
  int wrong = 0;
  for (int i = 0; i < 40 * 30; ++i) {
    const bool clear = r.samples[4 * i + 3] == 0;
    // Counts mistakes in both directions: a clear pixel without the transparent index, and an
    // opaque pixel that has it.
    if (clear != (px[i] == gcb.TransparentColor)) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
  // An opaque pixel keeps roughly its colour: (1, 0) is opaque.
  const GifColorType c = map->Colors[px[1]];
  EXPECT_NEAR(c.Red, r.samples[4], 24);
  EXPECT_NEAR(c.Green, r.samples[5], 24);
  EXPECT_NEAR(c.Blue, r.samples[6], 24);
  DGifCloseFile(g, &err);

  auto opaque = encode_gif(pattern(4, 4, Layout::Rgb8));
  ASSERT_TRUE(opaque);
  EXPECT_EQ(as_text(*opaque).substr(0, 6), "GIF89a");
}

TEST(EncodeBmpIco, ReadBackWithAlphaAndOrientation) {
  twtest::TempDir dir;
  Raster r = pattern(5, 3, Layout::Rgba8);
  // Alpha runs from 0 to 14 * 17 = 238 in steps of 17, different for each of the 15 pixels, so a
  // flipped row or a lost alpha value changes the result.
  for (int i = 0; i < 15; ++i) r.samples[4 * i + 3] = static_cast<std::uint8_t>(i * 17);  // partial alpha too
  const std::string want(r.samples.begin(), r.samples.end());

  auto bmp = encode_bmp(r);
  ASSERT_TRUE(bmp) << bmp.error();
  twtest::write_file(dir / "a.bmp", as_text(*bmp));
  EXPECT_EQ(magick_size(dir / "a.bmp"), "5 x 3");
  EXPECT_EQ(magick_rgba(dir / "a.bmp"), want);

  auto ico = encode_ico(r);
  ASSERT_TRUE(ico) << ico.error();
  twtest::write_file(dir / "a.ico", as_text(*ico));
  EXPECT_EQ(magick_size(dir / "a.ico"), "5 x 3");
  EXPECT_EQ(magick_rgba(dir / "a.ico"), want);

  auto big = encode_ico(*Raster::make(256, 256, Layout::Rgba8));
  ASSERT_TRUE(big);
  // Byte 6 is the first one after the 6-byte icon header and holds the width of the first entry.
  // One byte cannot hold 256, hence the 0; 257 has no such form and is refused below.
  EXPECT_EQ((*big)[6], 0);  // 256 is written as 0
  twtest::write_file(dir / "b.ico", as_text(*big));
  EXPECT_EQ(magick_size(dir / "b.ico"), "256 x 256");
  EXPECT_FALSE(encode_ico(*Raster::make(257, 10, Layout::Rgba8)));
}

TEST(EncodeWebp, LossyWithLosslessAlphaAndSizeLimit) {
  Raster r = pattern(30, 20, Layout::Rgba8);
  auto webp = encode_webp(r);
  ASSERT_TRUE(webp) << webp.error();
  WebPBitstreamFeatures f;
  ASSERT_EQ(WebPGetFeatures(webp->data(), webp->size(), &f), VP8_STATUS_OK);
  EXPECT_EQ(f.width, 30);
  EXPECT_EQ(f.height, 20);
  EXPECT_TRUE(f.has_alpha);
  EXPECT_EQ(f.format, 1);  // lossy
  int w = 0, h = 0;
  std::uint8_t* px = WebPDecodeRGBA(webp->data(), webp->size(), &w, &h);
  ASSERT_NE(px, nullptr);
  int alpha_off = 0;
  // Compares alpha alone, which must match exactly. The colours went through lossy coding and are
  // left out.
  for (int i = 0; i < w * h; ++i) alpha_off += px[4 * i + 3] != r.samples[4 * i + 3];
  WebPFree(px);
  EXPECT_EQ(alpha_off, 0);

  // WebP allows at most 16383 pixels a side. 16384 is refused in either direction, and 16383 must
  // still work.
  for (auto [sw, sh] : {std::pair{16384u, 1u}, {1u, 16384u}}) EXPECT_FALSE(encode_webp(*Raster::make(sw, sh, Layout::Rgba8)));
  EXPECT_TRUE(encode_webp(*Raster::make(16383, 1, Layout::Rgba8)));
}

TEST(EncodePng, LargePicturesRoundTripThroughTheEngineDecoder) {
  // Large enough that the rows are filtered in bands and deflated in pieces on several cores.
  for (auto layout : {Layout::Rgba8, Layout::Rgb16}) {
    tw::Raster r = *tw::Raster::make(1500, 1400, layout);
    std::uint32_t seed = 12345;
    for (size_t i = 0; i < r.samples.size(); ++i) {
      // A fixed seed gives the same noise in each run. The top byte is taken because the low bits
      // of such a generator repeat after a short cycle.
      seed = seed * 1664525u + 1013904223u;
      // Smooth in one half, noise in the other, so every filter gets chosen somewhere.
      r.samples[i] = i < r.samples.size() / 2 ? static_cast<std::uint8_t>((i / 7) & 0xff)
                                              : static_cast<std::uint8_t>(seed >> 24);
    }
    for (bool fast : {true, false}) {
      auto png = tw::encode_png(r, fast);
      ASSERT_TRUE(png.has_value());
      auto back = tw::decode_picture(*png);
      ASSERT_TRUE(back.has_value()) << back.error();
      EXPECT_EQ(back->layout, layout);
      // Compared inside EXPECT_TRUE so that a failure does not print millions of samples.
      EXPECT_TRUE(back->samples == r.samples) << "fast " << fast;
    }
  }
}

// Pictures of several megabytes are deflated in pieces, each by the coder that suits its content:
// igzip with a short window (camera-like noise over gradients), igzip with the whole window
// (repeated tiles), libdeflate (repeats at many distances, like words of a text), whose pieces are
// joined by rewriting their last block. Whatever the coders and joins, libpng reads back every
// sample.
TEST(EncodePng, EveryCoderAndJoinReadsBackThroughLibpng) {
  // Fills a raster byte by byte without regard to pixels, so one pattern serves every layout. The
  // generator starts afresh on each call, and a failing case can be repeated exactly.
  auto fill = [](Raster& r, int kind) {
    std::uint32_t seed = 7;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    const size_t stride = r.samples.size() / r.height;
    // tile is 48 rows of 48 * 8 = 384 bytes; words is 64 slots of 16 bytes, the longest word used
    // below.
    std::vector<std::uint8_t> tile(48 * 48 * 8), words(64 * 16);
    for (auto& v : tile) v = static_cast<std::uint8_t>(next() >> 24);
    for (auto& v : words) v = static_cast<std::uint8_t>(next() >> 24);
    for (std::uint32_t y = 0; y < r.height; ++y) {
      std::uint8_t* row = r.samples.data() + y * stride;
      for (size_t i = 0; i < stride;) {
        if (kind == 0) {  // gradient and noise
          // The gradient grows by one every 5 bytes and every 3 rows; next() >> 29 adds noise from
          // 0 to 7.
          row[i] = static_cast<std::uint8_t>((i / 5 + y / 3) + (next() >> 29));
          ++i;
        } else if (kind == 1) {  // one tile over and over
          // The content repeats every 384 bytes along a row and every 48 rows, so matches also lie
          // many rows back.
          row[i] = tile[(y % 48) * 48 * 8 + i % (48 * 8)];
          ++i;
        } else {  // words of 3 to 16 bytes from a vocabulary of 64
          // The top 6 bits pick a word from 0 to 63. The top 4 bits give 0 to 15, modulo 14, plus
          // 3: a length of 3 to 16, which never leaves the word's slot.
          const std::uint32_t w = next() >> 26, n = 3 + (next() >> 28) % 14;
          // A word that reaches the end of the row is cut there; the next row starts with a new
          // one.
          for (std::uint32_t k = 0; k < n && i < stride; ++k) row[i++] = words[w * 16 + k];
        }
      }
    }
  };
  for (auto [layout, w, h] : {std::tuple{Layout::Rgb8, 2200u, 1500u}, {Layout::Rgba8, 1700u, 1300u},
                              {Layout::Gray8, 3100u, 2100u}, {Layout::Rgb16, 1500u, 1200u}})
    for (int kind : {0, 1, 2})
      for (bool fast : {false, true}) {
        SCOPED_TRACE(testing::Message() << "layout " << int(layout) << " kind " << kind << " fast " << fast);
        Raster r = *Raster::make(w, h, layout);
        fill(r, kind);
        auto png = encode_png(r, fast);
        ASSERT_TRUE(png) << png.error();
        PngInfo info = read_png(*png);
        ASSERT_EQ(info.width, w);
        ASSERT_EQ(info.height, h);
        EXPECT_TRUE(info.rows == r.samples);
      }
}

// Rows that lie in another library's memory are written exactly as the same rows in a raster: small
// ones in one piece, large ones in bands on several cores; sides beyond a format are refused.
TEST(EncodeRgb8Rows, TheSameFileAsFromARaster) {
  for (auto [w, h] : {std::pair{37u, 23u}, {1500u, 1400u}}) {
    SCOPED_TRACE(w);
    const Raster r = pattern(w, h, Layout::Rgb8);
    for (int quality : {90, 30})
      EXPECT_TRUE(*encode_rgb8_rows(r.samples.data(), w, h, false, quality) == *encode_jpeg(r, quality)) << quality;
    // With the flag set the result must match encode_png with fast off. The rows are passed
    // without a stride, so they have to lie tightly packed, as they do in the raster.
    EXPECT_TRUE(*encode_rgb8_rows(r.samples.data(), w, h, true, 90) == *encode_png(r, false));
  }
  const Raster wide = *Raster::make(65536, 1, Layout::Rgb8);
  EXPECT_FALSE(encode_rgb8_rows(wide.samples.data(), 65536, 1, false, 90));
}

// Above 4,194,304 pixels the palette maker works row by row; every block it takes is given back
// (the sanitizer build checks for leaks right here, the others at least read the GIF back).
TEST(EncodeGif, APictureAboveFourMillionPixelsLeavesNothingHeld) {
  // 2100 x 2000 is 4,200,000 pixels, just above the limit.
  auto r = Raster::make(2100, 2000, Layout::Rgba8);
  ASSERT_TRUE(r);
  for (size_t i = 0; i < r->samples.size(); i += 4) {
    const size_t px = i / 4, x = px % 2100, y = px / 2100;
    // Red takes 15 steps (x / 140 is 0 to 14) and green 16 (y / 125 is 0 to 15), so there are 240
    // colours, few enough for one palette.
    r->samples[i] = static_cast<std::uint8_t>(x / 140 * 17);
    r->samples[i + 1] = static_cast<std::uint8_t>(y / 125 * 17);
    r->samples[i + 2] = 90;
    r->samples[i + 3] = 255;
  }
  auto gif = encode_gif(*r);
  ASSERT_TRUE(gif) << gif.error();
  auto back = decode_picture(*gif);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->width, 2100u);
  EXPECT_EQ(back->height, 2000u);
#ifdef TW_LEAK_CHECK
  // Runs while gif and back are still alive; memory that can still be reached is not counted as a
  // leak. The recoverable form returns nonzero for a leak instead of ending the process.
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}
