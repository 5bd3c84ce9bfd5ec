// The PDF scripts through the osascript stand-in, and joining through tw-convert.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/scripts.hpp"
#include "support.hpp"
#include "toolpath.hpp"

namespace {

using twtest::TempDir;

const std::string OSASCRIPT = std::string(TW_PLATFORM) + "/osascript";

twtest::Run jxa(std::string_view script, std::vector<std::string> args) {
  args.insert(args.begin(), {"-l", "JavaScript", "-e", std::string(script)});
  return twtest::run(OSASCRIPT, args);
}

// The message run_jxa takes from a failure: after the last "Error: ", without the number.
std::string message_of(const twtest::Run& r) {
  std::string m = r.err.substr(r.err.rfind("Error: ") == std::string::npos ? 0 : r.err.rfind("Error: ") + 7);
  while (!m.empty() && std::string_view("0123456789()- \n").find(m.back()) != std::string_view::npos) m.pop_back();
  return m;
}

using twtest::tool;

void must(const std::string& program, const std::vector<std::string>& args) {
  auto r = tool(program, args);
  ASSERT_EQ(r.status, 0) << program << ": " << r.err;
}

// "pdfinfo" fields of one file; each page's size with -f/-l.
std::string pdfinfo(const std::string& pdf, const std::string& key, int first = 0) {
  std::vector<std::string> args;
  if (first) args = {"-f", std::to_string(first), "-l", std::to_string(first)};
  args.push_back(pdf);
  auto r = tool("pdfinfo", args);
  std::string want = first ? "Page" : key + ":";
  size_t at = r.out.find(first ? "Page    " + std::to_string(first) + " size:" : want);
  if (at == std::string::npos) return "";
  size_t colon = r.out.find(':', at), end = r.out.find('\n', at);
  std::string v = r.out.substr(colon + 1, end - colon - 1);
  return v.substr(v.find_first_not_of(' '));
}

bool qpdf_check(const std::string& pdf) { return tool("qpdf", {"--check", pdf}).status == 0; }

class PdfScripts : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* t = std::getenv("TMPDIR")) old_tmp_ = t;
    setenv("TMPDIR", tmp_.path().c_str(), 1);
    twtest::magick({"-size", "400x200", "gradient:red-blue", d_ / "wide.jpg"});
    twtest::magick({"-size", "100x140", "xc:white", d_ / "w.png"});
    twtest::magick({"-size", "100x140", "xc:navy", d_ / "n.png"});
    must("img2pdf", {d_ / "wide.jpg", "-o", d_ / "one.pdf"});
    must("img2pdf", {"--pagesize", "A4", d_ / "w.png", d_ / "n.png", d_ / "w.png", "-o", d_ / "three.pdf"});
    must("qpdf", {"--encrypt", "user", "owner", "256", "--", d_ / "one.pdf", d_ / "locked.pdf"});
    twtest::write_file(d_ / "text.pdf", "no PDF at all\n");
  }
  void TearDown() override {
    EXPECT_EQ(twtest::list_dir(tmp_.path()), std::vector<std::string>{}) << "temporary items left";
    if (old_tmp_) setenv("TMPDIR", old_tmp_->c_str(), 1);
    else unsetenv("TMPDIR");
  }
  TempDir d_, out_, tmp_;
  std::optional<std::string> old_tmp_;
};

TEST_F(PdfScripts, JoinAppendsEveryPageInOrder) {
  auto r = jxa(tw::JOIN_PDF_JS, {d_ / "three.pdf", d_ / "one.pdf", d_ / "three.pdf", out_ / "joined.pdf"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  std::string joined = out_ / "joined.pdf";
  EXPECT_TRUE(qpdf_check(joined));
  EXPECT_EQ(pdfinfo(joined, "Pages"), "7");
  std::string a4 = pdfinfo(d_ / "three.pdf", "", 1), wide = pdfinfo(d_ / "one.pdf", "", 1);
  ASSERT_NE(a4, wide);
  for (int page : {1, 3, 5, 7}) EXPECT_EQ(pdfinfo(joined, "", page), a4) << page;
  EXPECT_EQ(pdfinfo(joined, "", 4), wide);
  EXPECT_EQ(twtest::list_dir(out_.path()), std::vector<std::string>{"joined.pdf"});
}

TEST_F(PdfScripts, EveryFailureIsOneMessageAndWritesNothing) {
  const struct {
    std::string_view script;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {tw::JOIN_PDF_JS, {d_ / "one.pdf", d_ / "locked.pdf", out_ / "x.pdf"}, "a PDF has a password"},
      {tw::JOIN_PDF_JS, {d_ / "one.pdf", d_ / "text.pdf", out_ / "x.pdf"}, "not a PDF macOS can open"},
      {tw::JOIN_PDF_JS, {d_ / "missing.pdf", out_ / "x.pdf"}, "not a PDF macOS can open"},
      {tw::JOIN_PDF_JS, {d_ / "one.pdf", out_ / "no/such/folder/x.pdf"}, "could not write the PDF"},
      {tw::PDF_PAGES_JS, {d_ / "locked.pdf", out_.path(), "png"}, "the PDF has a password"},
      {tw::PDF_PAGES_JS, {d_ / "text.pdf", out_.path(), "png"}, "not a PDF macOS can open"},
      {tw::COMPRESS_PDF_JS, {d_ / "locked.pdf", out_ / "x.pdf"}, "the PDF has a password"},
      {tw::COMPRESS_PDF_JS, {d_ / "text.pdf", out_ / "x.pdf"}, "not a PDF macOS can open"},
      {tw::COMPRESS_PDF_JS, {d_ / "one.pdf", out_ / "no/such/folder/x.pdf"}, "could not write the PDF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message + " " + c.args.front());
    auto r = jxa(c.script, c.args);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(message_of(r), c.message);
    EXPECT_NE(r.err.find("Error: " + c.message + " ("), std::string::npos) << r.err;
    EXPECT_TRUE(twtest::list_dir(out_.path()).empty());
  }
  // Scripts it does not know, and the dialog form, are refused.
  std::string other(tw::JOIN_PDF_JS);
  other.back() = ' ';
  EXPECT_NE(jxa(other, {d_ / "one.pdf", out_ / "x.pdf"}).status, 0);
  EXPECT_NE(twtest::run(OSASCRIPT, {"-e", "display dialog \"hi\""}).status, 0);
  EXPECT_NE(twtest::run(OSASCRIPT, {}).status, 0);
  EXPECT_TRUE(twtest::list_dir(out_.path()).empty());
}

TEST_F(PdfScripts, PagesRenderAt144PixelsPerInch) {
  auto r = jxa(tw::PDF_PAGES_JS, {d_ / "three.pdf", out_.path(), "png"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "3\n");
  EXPECT_EQ(twtest::list_dir(out_.path()), (std::vector<std::string>{"1.png", "2.png", "3.png"}));
  // An A4 page of 595.28 x 841.89 points; the second page is navy, the others white.
  EXPECT_EQ(twtest::identify(out_ / "1.png"), "PNG 1191 1684");
  EXPECT_EQ(twtest::identify(out_ / "2.png", "%[pixel:p{600,800}]"), "srgb(0,0,128)");
  EXPECT_EQ(twtest::identify(out_ / "3.png", "%[pixel:p{600,800}]"), "srgb(255,255,255)");

  TempDir jpg;
  r = jxa(tw::PDF_PAGES_JS, {d_ / "one.pdf", jpg.path(), "jpg"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "1\n");
  // img2pdf gives a 400 x 200 picture a page of 300 x 150 points at its 96 pixels per inch.
  EXPECT_EQ(twtest::identify(jpg / "1.jpg", "%m %w %h %Q"), "JPEG 600 300 90");
}

// A page is pictured from its media box, not its crop box: 600 x 800 points at 144 pixels per inch,
// the red square that lies outside the 300 x 400 crop box included.
TEST_F(PdfScripts, PagesRenderTheirMediaBox) {
  const std::string content = "0 0 1 rg 0 0 600 800 re f 1 0 0 rg 400 600 100 100 re f";
  twtest::write_file(d_ / "raw.pdf", "%PDF-1.4\n1 0 obj <</Type/Catalog/Pages 2 0 R>> endobj\n"
                                     "2 0 obj <</Type/Pages/Kids[3 0 R]/Count 1/CropBox[0 0 300 400]>> endobj\n"
                                     "3 0 obj <</Type/Page/Parent 2 0 R/MediaBox[0 0 600 800]/Contents 4 0 R>> endobj\n"
                                     "4 0 obj <</Length " + std::to_string(content.size()) + ">> stream\n" + content +
                                     "\nendstream endobj\ntrailer <</Root 1 0 R>>\n%%EOF\n");
  // qpdf writes the cross-reference table the hand-made file lacks; the crop box is inherited.
  tool("qpdf", {d_ / "raw.pdf", d_ / "cropped.pdf"});
  ASSERT_EQ(pdfinfo(d_ / "cropped.pdf", "Page size"), "300 x 400 pts");
  auto r = jxa(tw::PDF_PAGES_JS, {d_ / "cropped.pdf", out_.path(), "png"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "1\n");
  EXPECT_EQ(twtest::identify(out_ / "1.png"), "PNG 1200 1600");
  EXPECT_EQ(twtest::identify(out_ / "1.png", "%[pixel:p{900,200}] %[pixel:p{100,1500}]"), "srgb(255,0,0) srgb(0,0,255)");
}

// Twenty pages to JPEG, shared among the workers: every picture is a whole JPEG of quality 90 at
// its own page's size (every seventh page is landscape), holding its own page's black square and
// nothing a worker drew before it: page i has its square in slot i % 4 of four along the bottom.
TEST_F(PdfScripts, TwentyPagesToJpegEachAtItsOwnSizeWithOnlyItsOwnDrawing) {
  std::string objects = "1 0 obj <</Type/Catalog/Pages 2 0 R>> endobj\n", kids;
  for (int i = 0; i < 20; ++i) {
    const int page = 3 + 2 * i, w = i % 7 == 6 ? 400 : 300, h = i % 7 == 6 ? 300 : 400;
    const std::string content = "0 0 0 rg " + std::to_string(10 + 45 * (i % 4)) + " 10 40 40 re f";
    kids += std::to_string(page) + " 0 R ";
    objects += std::to_string(page) + " 0 obj <</Type/Page/Parent 2 0 R/MediaBox[0 0 " + std::to_string(w) + " " +
               std::to_string(h) + "]/Contents " + std::to_string(page + 1) + " 0 R>> endobj\n" +
               std::to_string(page + 1) + " 0 obj <</Length " + std::to_string(content.size()) + ">> stream\n" +
               content + "\nendstream endobj\n";
  }
  objects += "2 0 obj <</Type/Pages/Kids[" + kids + "]/Count 20>> endobj\n";
  twtest::write_file(d_ / "raw.pdf", "%PDF-1.4\n" + objects + "trailer <</Root 1 0 R>>\n%%EOF\n");
  tool("qpdf", {d_ / "raw.pdf", d_ / "twenty.pdf"});
  ASSERT_EQ(pdfinfo(d_ / "twenty.pdf", "Pages"), "20");
  auto r = twtest::run(TW_CONVERT, {"--to", "jpg", d_ / "twenty.pdf"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string pages = d_ / "twenty pages";
  std::vector<std::string> names;
  for (int i = 1; i <= 20; ++i) names.push_back(std::to_string(i) + ".jpg");
  std::sort(names.begin(), names.end());
  ASSERT_EQ(twtest::list_dir(pages), names);
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i + 1);
    const bool landscape = i % 7 == 6;
    const std::string picture = pages + "/" + std::to_string(i + 1) + ".jpg";
    EXPECT_EQ(twtest::identify(picture, "%m %w %h %Q"), landscape ? "JPEG 800 600 90" : "JPEG 600 800 90");
    // Each slot's middle, 30 points above the bottom: dark in the page's own slot only.
    std::string format, want;
    for (int slot = 0; slot < 4; ++slot) {
      format += "%[fx:p{" + std::to_string(2 * (30 + 45 * slot)) + "," + std::to_string(landscape ? 540 : 740) +
                "}.r<0.5]";
      want += slot == i % 4 ? "1" : "0";
    }
    EXPECT_EQ(twtest::identify(picture, format), want);
  }
}

TEST_F(PdfScripts, CompressShrinksPicturesToScreenSizeAndKeepsEveryPage) {
  // A large photo on an A4 page, and a picture with transparency (a soft mask) on another.
  twtest::magick({"-size", "2400x1600", "gradient:yellow-navy", "-attenuate", "0.2", "+noise", "Gaussian", d_ / "photo.jpg"});
  twtest::magick({"-size", "300x300", "xc:none", "-fill", "red", "-draw", "circle 150,150 150,20", d_ / "dot.png"});
  must("img2pdf", {"--pagesize", "A4", d_ / "photo.jpg", "-o", d_ / "photo.pdf"});
  must("img2pdf", {d_ / "dot.png", "-o", d_ / "dot.pdf"});
  must(OSASCRIPT, {"-l", "JavaScript", "-e", std::string(tw::JOIN_PDF_JS), d_ / "photo.pdf", d_ / "dot.pdf",
                   d_ / "both.pdf"});
  auto r = jxa(tw::COMPRESS_PDF_JS, {d_ / "both.pdf", out_ / "small.pdf"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string small = out_ / "small.pdf";
  EXPECT_TRUE(qpdf_check(small));
  EXPECT_EQ(pdfinfo(small, "Pages"), "2");
  EXPECT_LT(std::stoll(pdfinfo(small, "File size")), std::stoll(pdfinfo(d_ / "both.pdf", "File size")) / 3);
  auto images = tool("pdfimages", {"-list", small}).out;
  // The photo: at most 150 pixels per inch of the page's 11.69-inch side, stored as JPEG.
  EXPECT_NE(images.find("image    1754  1169  rgb     3   8  jpeg"), std::string::npos) << images;
  EXPECT_NE(images.find("smask"), std::string::npos) << images;
  // The pages still look the same: the dot's corner is clear, its middle red.
  TempDir pages;
  ASSERT_EQ(jxa(tw::PDF_PAGES_JS, {small, pages.path(), "png"}).status, 0);
  EXPECT_EQ(twtest::identify(pages / "2.png", "%[pixel:p{3,3}]"), "srgb(255,255,255)");
  EXPECT_EQ(twtest::identify(pages / "2.png", "%[pixel:p{300,300}]"), "srgb(255,0,0)");
}

// A bundle whose osascript has no renderer module beside it: the run names the module and leaves
// no pages folder.
TEST_F(PdfScripts, AMissingPageRendererIsNamed) {
  namespace fs = std::filesystem;
  const std::string bundle = d_ / "Copy.app/Contents";
  fs::create_directories(bundle + "/MacOS");
  fs::create_directories(bundle + "/Platform");
  fs::copy_file(TW_CONVERT, bundle + "/MacOS/tw-convert");
  fs::copy_file(OSASCRIPT, bundle + "/Platform/osascript");
  auto r = twtest::run(bundle + "/MacOS/tw-convert", {"--to", "png", d_ / "three.pdf"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "three.pdf: the page renderer libtwpages.so can't be loaded: cannot open shared object file: No "
                   "such file or directory\n");
  EXPECT_FALSE(twtest::exists(d_ / "three pages"));
}

// tw-convert --to pdf with PDFs: one joined PDF beside the first input.
class JoinCommand : public PdfScripts {
 protected:
  twtest::Run tw(std::vector<std::string> args) {
    args.insert(args.begin(), {"--to", "pdf"});
    return twtest::run(TW_CONVERT, args);
  }
};

TEST_F(JoinCommand, PdfsJoinIntoOneBesideTheFirst) {
  auto r = tw({d_ / "three.pdf", d_ / "one.pdf"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find(" \u00B7")), "three 2.pdf");
  EXPECT_EQ(pdfinfo(d_ / "three 2.pdf", "Pages"), "4");
  EXPECT_TRUE(qpdf_check(d_ / "three 2.pdf"));
}

TEST_F(JoinCommand, ALockedPdfFailsTheWholeJoinAndLeavesNothing) {
  auto before = twtest::list_dir(d_.path());
  auto r = tw({d_ / "three.pdf", d_ / "locked.pdf", d_ / "one.pdf"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "a PDF has a password\n");
  EXPECT_EQ(twtest::list_dir(d_.path()), before);
}

TEST_F(JoinCommand, PicturesBecomeA4PagesBetweenThePdfs) {
  auto r = tw({d_ / "three.pdf", d_ / "wide.jpg", d_ / "one.pdf"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string joined = d_ / "three 2.pdf";
  EXPECT_EQ(pdfinfo(joined, "Pages"), "5");
  EXPECT_EQ(pdfinfo(joined, "", 4), "841.89 x 595.28 pts (A4)");
  EXPECT_EQ(pdfinfo(joined, "", 5), pdfinfo(d_ / "one.pdf", "", 1));

  // A damaged picture names its numbered copy.
  twtest::write_file(d_ / "bad.jpg", "not a picture");
  r = tw({d_ / "three.pdf", d_ / "one.pdf", d_ / "bad.jpg"});
  EXPECT_EQ(r.err, "2.jpg: not a picture, or it is damaged\n");
}

}  // namespace
