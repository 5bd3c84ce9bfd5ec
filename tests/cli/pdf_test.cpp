/*
 * Drives tw-convert over sets of pictures and judges the PDF with pdfimages and qpdf, or, when a
 * run must fail, by its message and by what is left in the folder. Inputs and results share one
 * temporary folder; a second serves as TMPDIR and a third, for fake tools, heads PATH, so a test
 * can swap a helper or look for leftovers without touching the inputs. Where bytes matter, the
 * source JPEG is searched for inside the PDF itself.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support.hpp"

using twtest::run;
using twtest::TempDir;

namespace {

// Makes a picture with ImageMagick; `format` ("PNG32:") forces the output's kind.
std::string made(const std::string& path, std::vector<std::string> args, const std::string& format = "") {
  // With no prefix ImageMagick goes by the extension; "PNG32:" keeps an alpha channel where it
  // might otherwise pick a smaller PNG kind.
  args.push_back(format + path);
  twtest::magick(args);
  return twtest::read_file(path);
}

// tw-convert with its own temporary folder and, first on PATH, a folder of fake tools.
twtest::Run tw(const std::vector<std::string>& args, const std::string& tmp, const std::string& tools) {
  return run(TW_CONVERT, args,
             {.env = {{"TMPDIR", tmp}, {"PATH", tools + ":" + TW_PLATFORM + ":/usr/bin:/bin"}}});
}

// "page WxH color enc" for every image pdfimages finds.
std::vector<std::string> images_of(const std::string& pdf) {
  auto list = run("/usr/bin/pdfimages", {"-list", pdf});
  EXPECT_EQ(list.status, 0) << list.err;
  std::vector<std::string> rows;
  std::istringstream lines(list.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::string page, num, type, w, h, color, comp, bpc, enc;
    f >> page >> num >> type >> w >> h >> color >> comp >> bpc >> enc;
    // This test also drops the two heading lines and the "smask" rows that transparency adds, so a
    // see-through PNG still counts once. A row "1 0 image 40 20 rgb 3 8 jpeg" becomes "1 40x20 rgb
    // 8 jpeg".
    if (type == "image") rows.push_back(page + " " + w + "x" + h + " " + color + " " + bpc + " " + enc);
  }
  return rows;
}

void expect_valid(const std::string& pdf) {
  auto check = run("/usr/bin/qpdf", {"--check", pdf}, {.join = true});
  // qpdf exits with 3 for warnings alone, so a file it can read but complains about fails too.
  EXPECT_EQ(check.status, 0) << check.out;
}

}  // namespace

TEST(PicturesToPdf, OnePageAPictureBesideTheFirstUnderAFreeName) {
  TempDir d, tmp, tools;
  twtest::run("/bin/mkdir", {d / "sub"});
  const std::string a = made(d / "photo.jpg", {"-size", "40x20", "gradient:red-blue"});
  made(d / "sub/b.png", {"-size", "6x9", "xc:rgba(0,0,255,0.5)"}, "PNG32:");
  made(d / "c.jpg", {"-size", "30x30", "gradient:", "-colorspace", "Gray"});
  // The second picture lies in another folder, to show that only the first input decides where the
  // PDF goes.
  const std::vector<std::string> inputs = {d / "photo.jpg", d / "sub/b.png", d / "c.jpg"};

  std::vector<std::string> args = {"--to", "pdf"};
  args.insert(args.end(), inputs.begin(), inputs.end());
  auto r = tw(args, tmp.path(), tools.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(twtest::exists(d / "photo.pdf"));
  EXPECT_FALSE(twtest::exists(d / "sub/b.pdf"));
  expect_valid(d / "photo.pdf");
  EXPECT_EQ(images_of(d / "photo.pdf"),
            (std::vector<std::string>{"1 40x20 rgb 8 jpeg", "2 6x9 rgb 8 image", "3 30x30 gray 8 jpeg"}));

  // The first JPEG is its own image stream, byte for byte.
  const std::string pdf = twtest::read_file(d / "photo.pdf");
  // The text on both sides proves that the stream holds nothing but the JPEG. It also ties the
  // test to the writer's layout: the colour space is the dictionary's last key, and object 4 comes
  // next.
  const std::string framed = "/ColorSpace /DeviceRGB\n>>\nstream\n" + a + "\nendstream\nendobj\n\n4 0 obj\n";
  EXPECT_NE(pdf.find(framed), std::string::npos);
  EXPECT_TRUE(twtest::list_dir(tmp.path()).empty());

  // photo.pdf is taken now: the next PDF is photo 2.pdf and photo.pdf stays as it was.
  r = tw({"--to", "pdf", d / "photo.jpg"}, tmp.path(), tools.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(twtest::read_file(d / "photo.pdf"), pdf);
  ASSERT_TRUE(twtest::exists(d / "photo 2.pdf"));
  EXPECT_EQ(images_of(d / "photo 2.pdf"), (std::vector<std::string>{"1 40x20 rgb 8 jpeg"}));
}

TEST(PicturesToPdf, APictureTheEngineRefusesGetsOneChanceThroughSips) {
  TempDir d, tmp, tools;
  made(d / "a.jpg", {"-size", "8x8", "xc:red"});
  twtest::write_file(d / "b.jpg", "damaged: not a picture at all");
  made(d / "c.png", {"-size", "8x8", "xc:blue"});
  // 12x7 is a size no input has, so page 2 can only have come from the fake sips.
  const std::string from_sips = made(tools / "from-sips.jpg", {"-size", "12x7", "xc:green"});
  twtest::write_file(tools / "text", "still not a picture");

  struct Case {
    std::string what, sips, err;
  };
  const std::string refused = "b.jpg: not a picture, or it is damaged\n";
  // In these scripts "$9" is the output path: six words of options, the input, "--out", then the
  // output. The succeeding case must stay last, because its a.pdf would upset the folder listing
  // the failing cases compare.
  const std::vector<Case> cases = {
      {"sips fails after writing", "echo junk > \"$9\"; exit 1", refused},
      {"sips writes nothing", "exit 0", refused},
      {"sips is not there", "", refused},
      {"sips writes no picture", "cp '" + (tools / "text") + "' \"$9\"", "b.jpg: "},
      {"sips converts it", "printf '%s\\n' \"$@\" > '" + (tools / "args") + "'; cp '" + (tools / "from-sips.jpg") +
                               "' \"$9\"",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // With the fake removed, the search of PATH goes on to TW_PLATFORM.
    if (c.sips.empty())
      std::filesystem::remove(tools / "sips");
    else
      twtest::write_script(tools / "sips", c.sips);
    auto r = tw({"--to", "pdf", d / "a.jpg", d / "b.jpg", d / "c.png"}, tmp.path(), tools.path());
    EXPECT_TRUE(twtest::list_dir(tmp.path()).empty());
    if (c.err.empty()) {
      ASSERT_EQ(r.status, 0) << r.err;
      expect_valid(d / "a.pdf");
      EXPECT_EQ(images_of(d / "a.pdf"),
                (std::vector<std::string>{"1 8x8 rgb 8 jpeg", "2 12x7 rgb 8 jpeg", "3 8x8 rgb 8 image"}));
      EXPECT_NE(twtest::read_file(d / "a.pdf").find("stream\n" + from_sips + "\nendstream"), std::string::npos);
      // Only the start and the extension of the temporary name are checked; what lies between is
      // left open.
      const std::string temp = tmp / "tw-convert-";
      const std::string args = twtest::read_file(tools / "args");
      EXPECT_TRUE(args.starts_with("-s\nformat\njpeg\n-s\nformatOptions\nbest\n" + (d / "b.jpg") + "\n--out\n" + temp))
          << args;
      EXPECT_TRUE(args.ends_with(".jpg\n")) << args;
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
      // When sips reports success but its output is no picture, the message still names b.jpg but
      // must differ from the plain refusal.
      if (c.err != refused) {
        EXPECT_NE(r.err, refused);
      }
      // One bad picture stops the whole PDF, though a.jpg and c.png are good.
      EXPECT_EQ(twtest::list_dir(d.path()), (std::vector<std::string>{"a.jpg", "b.jpg", "c.png"}));
    }
  }
}

TEST(PicturesToPdf, AnUnreadableFileEndsTheRunWithTheSystemError) {
  TempDir d, tmp, tools;
  made(d / "a.jpg", {"-size", "8x8", "xc:red"});
  auto r = tw({"--to", "pdf", d / "a.jpg", d / "gone.png"}, tmp.path(), tools.path());
  EXPECT_EQ(r.status, 1);
  // A missing file must give the system's reason, not the "not a picture" refusal, and the good
  // a.jpg before it yields no PDF.
  EXPECT_EQ(r.err, "gone.png: No such file or directory (os error 2)\n");
  EXPECT_EQ(twtest::list_dir(d.path()), (std::vector<std::string>{"a.jpg"}));
}
