#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/join.hpp"
#include "engine/office.hpp"
#include "engine/pages.hpp"
#include "engine/paths.hpp"
#include "engine/pdf.hpp"
#include "engine/picture.hpp"
#include "engine/scripts.hpp"
#include "support.hpp"
#include "toolpath.hpp"

namespace {

using twtest::TempDir;

std::vector<double> fields(std::string_view xml) {
  auto s = tw::read_page_setup(xml);
  return {s.fields.begin(), s.fields.end()};
}

TEST(PageSetup, ReadsTheLastElementsAndKeepsDefaultsForWhatIsMissing) {
  const std::vector<double> defaults = {595, 842, 72, 72, 72, 72};
  EXPECT_EQ(fields(""), defaults);
  EXPECT_EQ(fields("<w:body><w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/>"
                   "<w:pgMar w:top=\"1440\" w:right=\"1440\" w:bottom=\"1440\" w:left=\"1440\"/></w:sectPr>"),
            (std::vector<double>{595.3, 841.9, 72, 72, 72, 72}));
  // Several sections: the last pgSz and pgMar count.
  EXPECT_EQ(fields("<w:pgSz w:w=\"12240\" w:h=\"15840\"/><w:pgMar w:left=\"720\"/>"
                   "<w:pgSz w:w=\"16838\" w:h=\"11906\" w:orient=\"landscape\"/><w:pgMar w:left=\"1134\" w:right=\"567\"/>"),
            (std::vector<double>{841.9, 595.3, 56.7, 28.35, 72, 72}));
  // A missing attribute, a value that is no number, an element without its end.
  EXPECT_EQ(fields("<w:pgMar w:right=\"720\" w:top=\"abc\" w:bottom=\"+360\"/>"),
            (std::vector<double>{595, 842, 72, 36, 72, 18}));
  EXPECT_EQ(fields("<w:pgSz w:w=\"12240\""), defaults);
  // An attribute of a later element does not count, nor one without its w: prefix.
  EXPECT_EQ(fields("<w:pgSz h=\"100\"/><w:x w:w=\"200\">"), defaults);
  // A value without its closing quote runs to the end of the element.
  EXPECT_EQ(fields("<w:pgSz w:w=\"12240>"), (std::vector<double>{612, 842, 72, 72, 72, 72}));
}

TEST(PageSetup, ReadInPiecesItGivesWhatTheWholeTextGives) {
  const std::string texts[] = {
      "<w:body><w:pgSz w:w=\"12240\" w:h=\"15840\"/><w:pgMar w:left=\"720\" w:top=\"abc\"/>"
      "<w:pgSz w:w=\"10000\" w:h=\"14000\"/><w:pgMar w:left=\"1134\" w:right=\"567\" w:bottom=\"inf\"/></w:body>",
      // A later element begins before the earlier one ends; the last one is never closed.
      "<w:pgSz w:w=\"1\" <w:pgSz w:w=\"2000\"/><w:pgMar w:top=\"100\"/><w:pgMar w:top=\"200\"",
      "<w:pgSz w:w=\"2000\" w:h=\"3000\">tail<w:pgSz",
  };
  for (const auto& text : texts) {
    const std::vector<double> whole = fields(text);
    for (size_t piece = 1; piece <= 12; ++piece) {
      tw::PageSetupReader reader;
      for (size_t at = 0; at < text.size(); at += piece) reader.feed(std::string_view(text).substr(at, piece));
      auto s = reader.finish();
      EXPECT_EQ(std::vector<double>(s.fields.begin(), s.fields.end()), whole) << text << " in pieces of " << piece;
    }
  }
  EXPECT_EQ(fields(texts[0]), (std::vector<double>{500, 700, 56.7, 28.35, 72, 72}));
  EXPECT_EQ(fields(texts[1]), (std::vector<double>{100, 842, 72, 72, 72, 72}));
  // An element too long to be a page setup is not read; a later one is.
  const std::string padding(tw::PageSetupReader::MAX_ELEMENT, ' ');
  EXPECT_EQ(fields("<w:pgSz w:w=\"2000\"" + padding + "/>")[0], 595);
  EXPECT_EQ(fields("<w:pgSz w:w=\"1000\"" + padding + "/><w:pgSz w:w=\"2000\"/>")[0], 100);
}

TEST(PageSetup, NumbersAreWrittenInTheirShortestForm) {
  EXPECT_EQ(tw::shortest_number(595), "595");
  EXPECT_EQ(tw::shortest_number(16838 / 20.0), "841.9");
  EXPECT_EQ(tw::shortest_number(1134 / 20.0), "56.7");
  EXPECT_EQ(tw::shortest_number(567 / 20.0), "28.35");
}

TEST(Scripts, EachThrowsExactlyTheMessagesItsCallersShow) {
  const struct {
    std::string_view script;
    std::vector<std::string> messages;
  } cases[] = {
      {tw::JOIN_PDF_JS, {"not a PDF macOS can open", "a PDF has a password", "could not write the PDF"}},
      {tw::PDF_PAGES_JS, {"not a PDF macOS can open", "the PDF has a password"}},
      {tw::COMPRESS_PDF_JS, {"not a PDF macOS can open", "the PDF has a password", "could not write the PDF"}},
      {tw::DOC_TO_PDF_JS, {"not a document macOS can read", "could not make the PDF"}},
      {tw::HTML_TO_PDF_JS, {"could not make the PDF"}},
  };
  for (const auto& c : cases) {
    size_t throws = 0;
    for (size_t at = 0; (at = c.script.find("throw new Error('", at)) != std::string_view::npos; ++at) ++throws;
    EXPECT_EQ(throws, c.messages.size()) << c.script.substr(0, 60);
    for (const auto& m : c.messages)
      EXPECT_NE(c.script.find("throw new Error('" + m + "')"), std::string_view::npos) << m;
    EXPECT_TRUE(c.script.find("function run(argv)") != std::string_view::npos);
  }
}

TEST(PageCount, OnlyAnUnsignedDecimalCounts) {
  EXPECT_EQ(tw::parse_page_count("3"), 3u);
  EXPECT_EQ(tw::parse_page_count("+12"), 12u);
  EXPECT_EQ(tw::parse_page_count("0"), 0u);
  EXPECT_EQ(tw::parse_page_count("18446744073709551615"), 18446744073709551615u);
  for (const char* bad : {"", "+", "-1", "3 pages", " 3", "3.0", "++3", "18446744073709551616", "0x10"})
    EXPECT_EQ(tw::parse_page_count(bad), std::nullopt) << bad;
}

// Fake osascript and qlmanage first on PATH, each logging its arguments one a line; the
// temporary folder private to the test.
struct FakeTools {
  TempDir bin, tmp, work;
  twtest::FrontOfPath front{bin.path()};
  std::string old_tmpdir;
  explicit FakeTools(const std::string& osascript_body) {
    if (const char* t = std::getenv("TMPDIR")) old_tmpdir = t;
    setenv("TMPDIR", tmp.path().c_str(), 1);
    const std::string logging = "for a; do echo \"$a\" >> '" + log() + "'; done\n";
    twtest::write_script(bin / "osascript", "echo osascript >> '" + log() + "'\n" + logging + osascript_body);
    twtest::write_script(bin / "qlmanage", "echo qlmanage >> '" + log() + "'\n" + logging);
    // Whole files for the fakes to hand out: results are read back before they count.
    auto png = tw::encode_png(*tw::Raster::make(4, 3, tw::Layout::Rgb8), false);
    auto jpg = tw::encode_jpeg(*tw::Raster::make(4, 3, tw::Layout::Rgb8), 90);
    tw::PdfImage image{*png, 4, 3, false, tw::PdfFilter::FlateDecode};
    twtest::write_file(bin / "page.png", std::string(png->begin(), png->end()));
    twtest::write_file(bin / "page.jpg", std::string(jpg->begin(), jpg->end()));
    auto pdf = tw::pdf_document(std::span(&image, 1));
    twtest::write_file(bin / "one.pdf", std::string(pdf.begin(), pdf.end()));
  }
  ~FakeTools() {
    if (old_tmpdir.empty()) unsetenv("TMPDIR");
    else setenv("TMPDIR", old_tmpdir.c_str(), 1);
  }
  std::string log() const { return bin / "log"; }
  // The log without the script text (the fifth line of an osascript run).
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::string text = twtest::exists(log()) ? twtest::read_file(log()) : "";
    size_t at = 0;
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(text.substr(at, nl - at));
    return lines;
  }
  std::string temp(const std::string& suffix) const { return tmp / ("tw-convert-" + std::to_string(getpid()) + suffix); }
};

TEST(DocumentToPdf, TextRouteHandsTheDocumentsPageSetupToTheScript) {
  FakeTools tools("exit 0");
  std::string doc = tools.work / "memo.docx", out = tools.work / "memo.pdf";
  twtest::write_zip(doc, {{"[Content_Types].xml", "<Types/>"},
                          {"word/document.xml", "<w:pgSz w:w=\"11906\" w:h=\"16838\"/><w:pgMar w:left=\"1134\" "
                                                "w:right=\"1134\" w:top=\"1440\" w:bottom=\"1440\"/>"}});
  ASSERT_TRUE(tw::document_to_pdf(doc, "pdf", out).has_value());
  auto calls = tools.calls();
  ASSERT_GE(calls.size(), 10u);
  EXPECT_EQ(calls[0], "osascript");
  EXPECT_EQ((std::vector<std::string>(calls.begin() + 1, calls.begin() + 4)), (std::vector<std::string>{"-l", "JavaScript", "-e"}));
  EXPECT_EQ((std::vector<std::string>(calls.end() - 8, calls.end())),
            (std::vector<std::string>{doc, out, "595.3", "841.9", "56.7", "56.7", "72", "72"}));
}

TEST(DocumentToPdf, RefusalsAndAMissingPreviewLeaveNothingBehind) {
  FakeTools tools("echo 'execution error: Error: not a document macOS can read (-2700)' >&2; exit 1");
  EXPECT_EQ(tw::document_to_pdf("a.docx", "png", "a.png").error(), "can't convert to png");
  EXPECT_EQ(tw::document_to_pdf("a.docx", "PDF", "a.pdf").error(), "can't convert to PDF");
  EXPECT_TRUE(tools.calls().empty());

  // rtf is no zip: the defaults hold, and the script's message is the result.
  EXPECT_EQ(tw::document_to_pdf(tools.work / "a.rtf", "pdf", tools.work / "a.pdf").error(), "not a document macOS can read");
  auto calls = tools.calls();
  EXPECT_EQ((std::vector<std::string>(calls.end() - 6, calls.end())),
            (std::vector<std::string>{"595", "842", "72", "72", "72", "72"}));

  // qlmanage writes no preview.
  unlink(tools.log().c_str());
  std::string deck = tools.work / "deck.PPTX";
  twtest::write_zip(deck, {{"ppt/presentation.xml", "<p/>"}});
  EXPECT_EQ(tw::document_to_pdf(deck, "pdf", tools.work / "deck.pdf").error(),
            "it couldn't be opened; it may be damaged, or not really this kind of file");
  EXPECT_EQ(tools.calls(), (std::vector<std::string>{"qlmanage", "-p", "-o", tools.temp("-ql"), deck}));
  EXPECT_TRUE(twtest::list_dir(tools.tmp.path()).empty());
}

TEST(DocumentToPdf, OfficeOpenXmlThatIsNoWholeZipArchiveIsRefusedBeforeAnyToolRuns) {
  FakeTools tools("echo pdf > \"$6\"");
  std::string whole = tools.bin / "whole.docx";
  twtest::write_zip(whole, {{"word/document.xml", std::string(4000, 'w')}});
  std::string bytes = twtest::read_file(whole);
  // Each in the words of its road: the text road's for a DOCX, Quick Look's for sheets and decks.
  const std::string unreadable = "not a document macOS can read",
                    unopenable = "it couldn't be opened; it may be damaged, or not really this kind of file";
  const struct {
    std::string name, bytes, message;
  } cases[] = {
      {"cut.docx", bytes.substr(0, 42), unreadable},  // a local header and no more
      {"tail.DOCX", bytes.substr(0, bytes.size() - 10), unreadable},  // the end record cut
      {"half.xlsx", bytes.substr(0, bytes.size() / 2), unopenable},
      {"tail.pptx", bytes.substr(0, bytes.size() - 10), unopenable},
      {"missing.docx", "", unreadable},
      {"words.pptx", "PK\x03\x04 but no archive", unopenable},
  };
  for (const auto& c : cases) {
    std::string doc = tools.work / c.name;
    if (c.name != "missing.docx") twtest::write_file(doc, c.bytes);
    EXPECT_EQ(tw::document_to_pdf(doc, "pdf", tools.work / "out.pdf").error(), c.message) << c.name;
  }
  EXPECT_TRUE(tools.calls().empty());
  EXPECT_TRUE(twtest::list_dir(tools.tmp.path()).empty());
}

TEST(DocumentToPdf, QuickLookPreviewIsPrintedAndItsFolderRemoved) {
  FakeTools tools("exit 0");
  // A leftover quick look folder is cleared first; the preview is found under the document's name.
  twtest::write_file(tools.temp("-ql"), "left over");
  twtest::write_script(tools.bin / "qlmanage", "mkdir -p \"$3/$(basename \"$4\").qlpreview\" && "
                                               "echo '<p>x</p>' > \"$3/$(basename \"$4\").qlpreview/Preview.html\"");
  std::string sheet = tools.work / "a b.xlsx", out = tools.work / "a b.pdf";
  twtest::write_zip(sheet, {{"xl/workbook.xml", "<workbook/>"}});
  ASSERT_TRUE(tw::document_to_pdf(sheet, "pdf", out).has_value());
  auto calls = tools.calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ((std::vector<std::string>(calls.end() - 2, calls.end())),
            (std::vector<std::string>{tools.temp("-ql") + "/a b.xlsx.qlpreview/Preview.html", out}));
  EXPECT_TRUE(twtest::list_dir(tools.tmp.path()).empty());
}

// A fake page renderer: writes `pages` pictures into the folder it is given, prints `printed`.
std::string renderer(int pages, const std::string& printed) {
  return "i=1; while [ $i -le " + std::to_string(pages) +
         " ]; do cp \"$(dirname \"$0\")/page.$7\" \"$6/$i.$7\"; i=$((i+1)); done\n"
         "printf '%s' '" + printed + "'";
}

TEST(PdfToImages, FoldersAreNamedFreshAndOnePageBecomesOnePicture) {
  {
    FakeTools tools(renderer(3, "  3\n"));
    std::string pdf = tools.work / "book.pdf";
    auto first = tw::pdf_to_images(pdf, "png");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, tools.work / "book pages");
    EXPECT_EQ(twtest::list_dir(tools.work / "book pages"), (std::vector<std::string>{"1.png", "2.png", "3.png"}));
    EXPECT_EQ(tw::pdf_to_images(pdf, "png").value(), tools.work / "book pages 2");
    EXPECT_EQ(tw::pdf_to_images(pdf, "gif").error(), "can't convert to gif");
  }
  {
    FakeTools tools(renderer(1, "1"));
    std::string pdf = tools.work / "book.pdf";
    twtest::write_file(tools.work / "book.jpg", "taken");
    EXPECT_EQ(tw::pdf_to_images(pdf, "jpg").value(), tools.work / "book 2.jpg");
    EXPECT_EQ(twtest::read_file(tools.work / "book 2.jpg"), twtest::read_file(tools.bin / "page.jpg"));
    EXPECT_EQ(twtest::read_file(tools.work / "book.jpg"), "taken");
    EXPECT_EQ(twtest::list_dir(tools.work.path()), (std::vector<std::string>{"book 2.jpg", "book.jpg"}));
  }
  // A count of 0 gives the folder, empty.
  for (const char* printed : {"0", "+0"}) {
    FakeTools tools(renderer(0, printed));
    EXPECT_EQ(tw::pdf_to_images(tools.work / "empty.pdf", "png").value(), tools.work / "empty pages") << printed;
    EXPECT_EQ(twtest::list_dir(tools.work.path()), std::vector<std::string>{"empty pages"});
    EXPECT_TRUE(twtest::list_dir(tools.work / "empty pages").empty());
  }
  // A page tree that lies about its count gives no picture: a failure, and no folder.
  for (const char* printed : {"5", "1"}) {
    FakeTools tools(renderer(0, printed));
    EXPECT_EQ(tw::pdf_to_images(tools.work / "empty.pdf", "png").error(), "no page of it could be made into a picture");
    EXPECT_TRUE(twtest::list_dir(tools.work.path()).empty());
  }
}

TEST(PdfToImages, FailuresRemoveThePagesFolder) {
  const struct {
    std::string body, message;
  } cases[] = {
      {renderer(2, "two"), "couldn't read the PDF"},
      {renderer(2, "-2"), "couldn't read the PDF"},
      {"echo 'execution error: Error: the PDF has a password (-2700)' >&2; exit 1", "the PDF has a password"},
      {"exit 1", ""},
  };
  for (const auto& c : cases) {
    FakeTools tools(c.body);
    EXPECT_EQ(tw::pdf_to_images(tools.work / "book.pdf", "png").error(), c.message) << c.body;
    EXPECT_TRUE(twtest::list_dir(tools.work.path()).empty()) << c.body;
  }
}

TEST(SlidesToImages, PagesLandInASlidesFolderAndTheWorkingFolderGoes) {
  // qlmanage makes a preview; the print script writes a PDF; the renderer makes two pages.
  FakeTools tools("case \"$4\" in *PDFDocument*thumbnail*) " + renderer(2, "2") + ";; *) echo pdf > \"$6\";; esac");
  twtest::write_script(tools.bin / "qlmanage", "mkdir -p \"$3/$(basename \"$4\").qlpreview\" && "
                                               "echo '<p>x</p>' > \"$3/$(basename \"$4\").qlpreview/Preview.html\"");
  std::string deck = tools.work / "deck.pptx";
  twtest::write_zip(deck, {{"ppt/presentation.xml", "<p/>"}});
  twtest::write_file(tools.work / "deck slides", "taken");
  EXPECT_EQ(tw::slides_to_images(deck, "png").value(), tools.work / "deck slides 2");
  EXPECT_EQ(twtest::list_dir(tools.work / "deck slides 2"), (std::vector<std::string>{"1.png", "2.png"}));
  EXPECT_EQ(twtest::list_dir(tools.work.path()), (std::vector<std::string>{"deck slides", "deck slides 2", "deck.pptx"}));
  EXPECT_TRUE(twtest::list_dir(tools.tmp.path()).empty());

  // A failing print leaves neither the working folder nor any picture.
  twtest::write_script(tools.bin / "osascript", "echo 'Error: could not make the PDF (-2700)' >&2; exit 1");
  EXPECT_EQ(tw::slides_to_images(deck, "jpg").error(), "could not make the PDF");
  EXPECT_EQ(twtest::list_dir(tools.work.path()), (std::vector<std::string>{"deck slides", "deck slides 2", "deck.pptx"}));
}

TEST(JoinPdf, PartsAndOutputGoToTheScriptAndTheJoinFolderIsClearedOnEveryPath) {
  // Writes a joined PDF at the output, the last argument.
  FakeTools tools("for last; do :; done; cp \"$(dirname \"$0\")/one.pdf\" \"$last\"");
  twtest::write_file(tools.temp("-join"), "left over from an earlier run");
  std::string a = tools.work / "a.pdf", c = tools.work / "c.PDF";
  twtest::write_file(a, "a");
  EXPECT_EQ(tw::join_pdf(std::vector<std::string>{a, c}).value(), tools.work / "a 2.pdf");
  auto calls = tools.calls();
  ASSERT_GE(calls.size(), 3u);
  // The script writes at a pending name beside the first input, published once it is whole.
  EXPECT_EQ((std::vector<std::string>(calls.end() - 3, calls.end() - 1)), (std::vector<std::string>{a, c}));
  EXPECT_EQ(tw::path_parent(tw::path_parent(calls.back())), tools.work.path());
  EXPECT_TRUE(calls.back().ends_with("/a 2.pdf")) << calls.back();
  EXPECT_EQ(twtest::read_file(tools.work / "a 2.pdf"), twtest::read_file(tools.bin / "one.pdf"));
  EXPECT_TRUE(twtest::list_dir(tools.tmp.path()).empty());

  // A script that says it worked but wrote nothing: a failure, no empty PDF.
  twtest::write_script(tools.bin / "osascript", "exit 0");
  EXPECT_EQ(tw::join_pdf(std::vector<std::string>{a, c}).error(), "a.pdf: no pdf file came out");
  EXPECT_EQ(twtest::list_dir(tools.work.path()), (std::vector<std::string>{"a 2.pdf", "a.pdf"}));

  // One that says it worked but wrote a PDF cut short (a disk that lost its end): a failure too.
  twtest::write_script(tools.bin / "osascript",
                       "for last; do :; done; head -c 300 \"$(dirname \"$0\")/one.pdf\" > \"$last\"");
  EXPECT_EQ(tw::join_pdf(std::vector<std::string>{a, c}).error(), "a.pdf: the pdf file came out damaged");
  EXPECT_EQ(twtest::list_dir(tools.work.path()), (std::vector<std::string>{"a 2.pdf", "a.pdf"}));

  // A failing script: its message, and neither output nor join folder.
  twtest::write_script(tools.bin / "osascript", "echo 'execution error: Error: a PDF has a password (-2700)' >&2; exit 1");
  EXPECT_EQ(tw::join_pdf(std::vector<std::string>{a, c}).error(), "a PDF has a password");
  EXPECT_EQ(twtest::list_dir(tools.work.path()), (std::vector<std::string>{"a 2.pdf", "a.pdf"}));
  EXPECT_TRUE(twtest::list_dir(tools.tmp.path()).empty());

  // A picture that cannot be copied stops the join before the script runs.
  unlink(tools.log().c_str());
  EXPECT_EQ(tw::join_pdf(std::vector<std::string>{a, tools.work / "gone.jpg", c}).error(),
            "gone.jpg: No such file or directory (os error 2)");
  EXPECT_TRUE(tools.calls().empty());
  EXPECT_EQ(twtest::list_dir(tools.work.path()), (std::vector<std::string>{"a 2.pdf", "a.pdf"}));
  EXPECT_TRUE(twtest::list_dir(tools.tmp.path()).empty());
}

TEST(JoinPdf, AJoinFolderThatCannotBeMadeGivesTheSystemsText) {
  FakeTools tools("exit 0");
  std::string blocked = tools.tmp / "file";
  twtest::write_file(blocked, "");
  setenv("TMPDIR", blocked.c_str(), 1);
  std::string a = tools.work / "a.pdf";
  EXPECT_EQ(tw::join_pdf(std::vector<std::string>{a, a}).error(), "Not a directory (os error 20)");
  EXPECT_TRUE(tools.calls().empty());
  EXPECT_TRUE(twtest::list_dir(tools.work.path()).empty());
}

}  // namespace
