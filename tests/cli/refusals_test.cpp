// Damaged input refused on every road, and leftovers of an earlier run that must not get in the way.
#include <gtest/gtest.h>

#include <cstdio>
#include <zlib.h>

#include <cstdint>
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

// A page tree nested far deeper than any real document: one page under `levels` page-tree nodes.
std::string deep_tree_pdf(int levels) {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>"};
  for (int i = 0; i < levels; ++i) objects.push_back("<< /Type /Pages /Kids [" + std::to_string(i + 3) + " 0 R] /Count 1 >>");
  objects.push_back("<< /Type /Page /Parent " + std::to_string(levels + 1) + " 0 R /MediaBox [0 0 200 200] >>");
  std::string pdf = "%PDF-1.4\n", xref;
  for (size_t i = 0; i < objects.size(); ++i) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", pdf.size());
    xref += entry;
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t at = pdf.size(), size = objects.size() + 1;
  pdf += "xref\n0 " + std::to_string(size) + "\n0000000000 65535 f \n" + xref;
  pdf += "trailer\n<< /Size " + std::to_string(size) + " /Root 1 0 R >>\nstartxref\n" + std::to_string(at) + "\n%%EOF";
  return pdf;
}

// The PDF helpers refuse it with the words they have for a PDF they cannot open, rather than
// dying silently and leaving an empty message; and one file gets the same answer on every road.
TEST_F(Refuse, DeepPageTreeIsRefusedInWords) {
  magick({"-size", "40x30", "xc:red", dir / "red.png"});
  const std::vector<std::vector<std::string>> roads = {
      {"--to", "png"}, {"--to", "jpg"}, {"--compress", "1KB"}, {"--scan-qr"}, {"--to", "pdf", "", "red.png"}};
  for (int levels : {1001, 100001}) {
    SCOPED_TRACE(levels);
    write_file(dir / "deep-tree.pdf", deep_tree_pdf(levels - 1));
    for (auto args : roads) {
      const bool join = args.size() == 4;
      if (join) args[2] = dir / "deep-tree.pdf", args[3] = dir / "red.png";
      else args.push_back(dir / "deep-tree.pdf");
      auto r = tw(args);
      EXPECT_EQ(r.status, 1) << args[0] << " " << args[1];
      EXPECT_EQ(r.err, join ? "not a PDF macOS can open\n" : "deep-tree.pdf: not a PDF macOS can open\n") << args[0];
      EXPECT_EQ(r.out, "") << args[0];
    }
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"deep-tree.pdf", "red.png"}));
  }
  // A tree just as deep as the limit is a PDF on every road.
  write_file(dir / "deep-tree.pdf", deep_tree_pdf(999));
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--to", "png", dir / "deep-tree.pdf"},
           {"--compress", "1KB", dir / "deep-tree.pdf"},
           {"--to", "pdf", dir / "deep-tree.pdf", dir / "red.png"}})
    EXPECT_EQ(tw(args).status, 0) << args[0] << " " << args[1];
  EXPECT_EQ(identify(dir / "deep-tree.png"), "PNG 400 400");
  EXPECT_EQ(run("/usr/bin/qpdf", {"--show-npages", dir / "deep-tree small.pdf"}).out, "1\n");
  EXPECT_EQ(run("/usr/bin/qpdf", {"--show-npages", dir / "deep-tree 2.pdf"}).out, "2\n");
}

// A valid one-bit gray PNG of 24000 x 24000 pixels: 70 KB on disk, 576 MB once decoded.
std::string huge_png() {
  auto chunk = [](const std::string& type, const std::string& data) {
    std::string c;
    for (int s = 24; s >= 0; s -= 8) c += static_cast<char>(data.size() >> s);
    const std::string body = type + data;
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    c += body;
    for (int s = 24; s >= 0; s -= 8) c += static_cast<char>(crc >> s);
    return c;
  };
  const std::uint32_t side = 24000;
  const std::string rows(static_cast<size_t>(side) * (1 + side / 8), '\0');
  std::string packed(compressBound(static_cast<uLong>(rows.size())), '\0');
  uLongf n = packed.size();
  compress2(reinterpret_cast<Bytef*>(packed.data()), &n, reinterpret_cast<const Bytef*>(rows.data()),
            static_cast<uLong>(rows.size()), 9);
  packed.resize(n);
  std::string head;
  for (int i = 0; i < 2; ++i)
    for (int s = 24; s >= 0; s -= 8) head += static_cast<char>(side >> s);
  head += std::string("\1\0\0\0\0", 5);
  return "\x89PNG\r\n\x1a\n" + chunk("IHDR", head) + chunk("IDAT", packed) + chunk("IEND", "");
}

// Each failure names the input by its name and says why in words: a valid picture over the memory
// limit is too large, not damaged; a tool that cannot write says what the system said.
TEST_F(Refuse, FailuresNameTheFileAndTheCause) {
  write_file(dir / "huge.png", huge_png());
  const std::string long_stem(251, 'n');  // the input's name fits; "{stem}.heic" does not
  magick({"-size", "40x30", "gradient:red-blue", dir / (long_stem + ".png")});
  const std::string too_large = "too large to open (24000 x 24000 pixels need more than 512 MiB)";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--to", "jpg", dir / "huge.png"}, "huge.png: " + too_large},
      {{"--to", "pdf", dir / "huge.png"}, "huge.png: " + too_large},
      {{"--scan-qr", dir / "huge.png"}, "huge.png: " + too_large},
      // The export roads' text is theirs alone, whatever the tool said.
      {{"--to", "heic", dir / (long_stem + ".png")}, long_stem + ".png: macOS couldn't write heic"},
      {{"--to", "icns", dir / (long_stem + ".png")}, long_stem + ".png: macOS couldn't write icns"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto r = tw(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"huge.png", long_stem + ".png"}));
}

}  // namespace
