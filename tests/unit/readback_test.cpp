#include <gtest/gtest.h>

#include "engine/pdf.hpp"
#include "engine/picture.hpp"
#include "engine/readback.hpp"
#include "support.hpp"

using namespace tw;
using twtest::TempDir;

namespace {

std::string text_of(const Result<Bytes>& b) { return std::string(b->begin(), b->end()); }

// A noisy picture, so that no encoder makes it tiny.
Raster noise(std::uint32_t w, std::uint32_t h, Layout layout) {
  Raster r = *Raster::make(w, h, layout);
  std::uint32_t x = 12345;
  for (auto& v : r.samples) v = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16);
  return r;
}

std::string box(const std::string& type, const std::string& body) {
  std::string size(4, '\0');
  const auto n = static_cast<std::uint32_t>(body.size() + 8);
  for (int i = 0; i < 4; ++i) size[i] = static_cast<char>(n >> (24 - 8 * i));
  return size + type + body;
}

// ICNS puts the type before the length, ISO boxes the length first.
std::string icns_of(const std::string& png) {
  auto element = [](const std::string& type, const std::string& body) {
    std::string b = box(type, body);
    return b.substr(4, 4) + b.substr(0, 4) + b.substr(8);
  };
  return element("icns", element("ic07", png));
}

}  // namespace

TEST(ReadBack, WholeFilesPassAndCutOrDamagedOnesDoNot) {
  const Raster rgb = noise(64, 48, Layout::Rgb8), rgba = noise(64, 48, Layout::Rgba8);
  const std::string png = text_of(encode_png(rgb, false));
  PdfImage image{*encode_png(rgb, false), 64, 48, false, PdfFilter::FlateDecode};
  const Bytes pdf = pdf_document(std::span(&image, 1));
  const struct {
    const char* ext;
    std::string whole;
  } files[] = {
      {"jpg", text_of(encode_jpeg(rgb, 90))},
      {"png", png},
      {"tiff", text_of(encode_tiff(rgb))},
      {"webp", text_of(encode_webp(rgb))},
      {"gif", text_of(encode_gif(rgba))},
      {"bmp", text_of(encode_bmp(rgba))},
      {"ico", text_of(encode_ico(rgba))},
      {"pdf", std::string(pdf.begin(), pdf.end())},
      {"heic", box("ftyp", "heic\0\0\0\0mif1heic") + box("meta", std::string(40, 'm')) + box("mdat", std::string(900, 'd'))},
      {"icns", icns_of(png)},
  };
  TempDir d;
  for (const auto& f : files) {
    SCOPED_TRACE(f.ext);
    const std::string path = d / (std::string("out.") + f.ext);
    twtest::write_file(path, f.whole);
    auto whole = reads_whole(path, f.ext);
    EXPECT_EQ(whole, true) << (whole ? "" : whole.error());
    for (size_t keep : {f.whole.size() - 1, f.whole.size() / 2, size_t{16}}) {
      twtest::write_file(path, f.whole.substr(0, keep));
      EXPECT_EQ(reads_whole(path, f.ext), false) << "cut at " << keep << " of " << f.whole.size();
    }
    // Another format under this one's name is no file of it.
    twtest::write_file(path, f.ext == std::string("png") ? files[0].whole : png);
    EXPECT_EQ(reads_whole(path, f.ext), false) << "another format";
  }
  // Damage inside: a changed byte of a PNG's pixel data, a PDF whose cross-reference is off.
  std::string flipped = png;
  flipped[png.size() / 2] ^= 0x10;
  twtest::write_file(d / "flipped.png", flipped);
  EXPECT_EQ(reads_whole(d / "flipped.png", "png"), false);
  std::string shifted(pdf.begin(), pdf.end());
  shifted.insert(20, "% a line the cross-reference does not know\n");
  twtest::write_file(d / "shifted.pdf", shifted);
  EXPECT_EQ(reads_whole(d / "shifted.pdf", "pdf"), false);
  // A stream that says it is shorter than it is, the file's length and offsets unchanged.
  std::string short_stream(pdf.begin(), pdf.end());
  const std::string length = "/Length " + std::to_string(image.data.size());
  ASSERT_NE(short_stream.find(length), std::string::npos);
  short_stream.replace(short_stream.find(length), length.size(),
                       "/Length " + std::to_string(image.data.size() - 2) + " ");
  twtest::write_file(d / "short.pdf", short_stream);
  EXPECT_EQ(reads_whole(d / "short.pdf", "pdf"), false);
  // A kind that has no reader of its own here is taken as written.
  twtest::write_file(d / "notes.txt", "x");
  EXPECT_EQ(reads_whole(d / "notes.txt", "txt"), true);
}
