// Word-processor documents print on the paper and margins their page setup gives (A4 portrait with
// one-inch margins unless a DOCX says otherwise), read back from the PDF with poppler's tools. Also
// what a hostile DOCX costs in memory, and that a cut one is refused.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support.hpp"

using namespace twtest;

namespace {

struct Box {
  double x0, y0, x1, y1;
};

// The page size of page 1 and the words' boxes of one page, as pdfinfo and pdftotext -bbox read them.
struct Page {
  double width = 0, height = 0;
  std::vector<Box> words;
};

Page read_page(const std::string& pdf, int page) {
  Page p;
  const std::string n = std::to_string(page);
  auto info = tool("pdfinfo", {"-f", n, "-l", n, pdf}).out;
  std::smatch m;
  if (std::regex_search(info, m, std::regex("Page +" + n + " size: +([0-9.]+) x ([0-9.]+) pts")))
    p.width = std::stod(m[1]), p.height = std::stod(m[2]);
  const std::string boxes = tool("pdftotext", {"-bbox", "-f", n, "-l", n, pdf, "-"}).out;
  const std::regex word(R"re(<word xMin="([0-9.]+)" yMin="([0-9.]+)" xMax="([0-9.]+)" yMax="([0-9.]+)")re");
  for (auto it = std::sregex_iterator(boxes.begin(), boxes.end(), word); it != std::sregex_iterator(); ++it)
    p.words.push_back({std::stod((*it)[1]), std::stod((*it)[2]), std::stod((*it)[3]), std::stod((*it)[4])});
  return p;
}

// Enough words to fill the width and run onto a second page.
std::string filler() {
  std::string text;
  for (int i = 0; i < 900; ++i) text += i % 7 == 0 ? "paper " : "margin ";
  return text;
}

// A page-setup element list and body as a DOCX, zipped by Info-ZIP.
void write_docx(const std::string& path, const std::string& body) {
  write_zip(path,
            {{"[Content_Types].xml",
              R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
              R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
              R"(<Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" )"
              R"(ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>)"},
             {"_rels/.rels",
              R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
              R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" )"
              R"(Target="word/document.xml"/></Relationships>)"},
             {"word/document.xml",
              R"(<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
              "<w:body>" + body + "</w:body></w:document>"}});
}

std::string paragraph(const std::string& text, const std::string& section = "") {
  return "<w:p>" + (section.empty() ? "" : "<w:pPr>" + section + "</w:pPr>") + "<w:r><w:t>" + text + "</w:t></w:r></w:p>";
}

struct OfficePaper : testing::Test {
  TempDir dir, tmp;
  twtest::Run tw(const std::vector<std::string>& args) { return run(TW_CONVERT, args, {.env = {{"TMPDIR", tmp.path()}}}); }
  void TearDown() override { EXPECT_EQ(list_dir(tmp.path()), std::vector<std::string>{}) << "temporary items left"; }
  // The document converted by LibreOffice into the given format beside it, as "{stem}-{format}".
  std::string converted(const std::string& doc, const std::string& format) {
    TempDir profile, out;
    auto r = tool("soffice", {"-env:UserInstallation=file://" + profile.path(), "--headless", "--convert-to", format,
                              "--outdir", out.path(), doc});
    std::string stem = doc.substr(doc.rfind('/') + 1, doc.rfind('.') - doc.rfind('/') - 1);
    std::string made = dir / (stem + "-" + format + "." + format);
    std::filesystem::copy_file(out / (stem + "." + format), made);
    EXPECT_TRUE(exists(made)) << r.out << r.err;
    return made;
  }
};

TEST_F(OfficePaper, DocumentsPrintOnThePaperAndMarginsTheirSetupGives) {
  const std::string words = filler();
  write_docx(dir / "plain.docx", paragraph(words));
  // Two sections: the first on Letter, the last (the body's own) on 500 x 700 points.
  write_docx(dir / "sections.docx",
             paragraph(words, R"(<w:sectPr><w:pgSz w:w="12240" w:h="15840"/><w:pgMar w:left="720" w:right="720" )"
                              R"(w:top="720" w:bottom="720"/></w:sectPr>)") +
                 paragraph(words) +
                 R"(<w:sectPr><w:pgSz w:w="10000" w:h="14000"/><w:pgMar w:left="1440" w:right="720" w:top="2160" )"
                 R"(w:bottom="1440"/></w:sectPr>)");
  write_docx(dir / "bad margin.docx", paragraph(words) + R"(<w:sectPr><w:pgSz w:w="11906" w:h="16838"/>)"
                                                         R"(<w:pgMar w:left="abc" w:right="2880" w:top="1440" w:bottom="1440"/></w:sectPr>)");
  write_file(dir / "letter.rtf", "{\\rtf1\\ansi\\paperw12240\\paperh15840\\margl720\\margr720\\margt720\\margb720"
                                 "{\\fonttbl{\\f0 Liberation Serif;}}\\f0 " + words + "\\par}");
  // The same Letter document with half-inch margins as LibreOffice writes ODT and DOC.
  converted(dir / "letter.rtf", "odt");
  converted(dir / "letter.rtf", "doc");

  const struct {
    std::string file;
    double width, height, left, right, top, bottom;
  } cases[] = {
      {"plain.docx", 595, 842, 72, 72, 72, 72},      // no pgSz: A4 portrait, one-inch margins
      {"sections.docx", 500, 700, 72, 36, 108, 72},  // every page on the last section's paper
      {"bad margin.docx", 595.3, 841.9, 72, 144, 72, 72},
      {"letter.rtf", 595, 842, 72, 72, 72, 72},
      {"letter-odt.odt", 595, 842, 72, 72, 72, 72},
      {"letter-doc.doc", 595, 842, 72, 72, 72, 72},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto r = tw({"--to", "pdf", dir / c.file});
    const std::string stem = c.file.substr(0, c.file.rfind('.'));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string pdf = dir / (stem + ".pdf");
    for (int n : {1, 2}) {
      SCOPED_TRACE("page " + std::to_string(n));
      Page page = read_page(pdf, n);
      // LibreOffice keeps paper in hundredths of a millimetre: within 0.05 points.
      EXPECT_NEAR(page.width, c.width, 0.05);
      EXPECT_NEAR(page.height, c.height, 0.05);
      ASSERT_GT(page.words.size(), 20u);
      double left = 1e9, top = 1e9, right = 1e9, bottom = 1e9;
      for (const Box& b : page.words) {
        left = std::min(left, b.x0), top = std::min(top, b.y0);
        right = std::min(right, page.width - b.x1), bottom = std::min(bottom, page.height - b.y1);
      }
      // Text starts at the margin (a glyph's side bearing and the line's leading in front) and
      // fills the width and height up to less than a word or two lines from the far margins.
      EXPECT_GE(left, c.left - 0.5);
      EXPECT_LE(left, c.left + 4);
      EXPECT_GE(top, c.top - 0.5);
      EXPECT_LE(top, c.top + 6);
      EXPECT_GE(right, c.right - 0.5);
      EXPECT_LE(right, c.right + 45);
      if (n == 1) {
        EXPECT_GE(bottom, c.bottom - 0.5);
        EXPECT_LE(bottom, c.bottom + 32);
      }
    }
  }
}

// Peak memory of one run of tw-convert, in KiB, as the kernel counted it.
long peak_kib(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, int& status) {
  pid_t pid = fork();
  if (pid == 0) {
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(TW_CONVERT)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 1), dup2(null, 2);
    execv(TW_CONVERT, argv.data());
    _exit(127);
  }
  rusage use{};
  wait4(pid, &status, 0, &use);
  return use.ru_maxrss;
}

TEST_F(OfficePaper, AHugeDocumentTextIsReadInBoundedMemoryAndACutArchiveIsRefused) {
  // word/document.xml inflates to 2 GiB from about 2 MB; the page setup comes at its very end.
  const std::string bomb = dir / "bomb.docx";
  auto made = run("/usr/bin/python3",
                  {"-c",
                   "import sys, zipfile\n"
                   "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED, compresslevel=9) as z:\n"
                   "  with z.open('word/document.xml', 'w', force_zip64=True) as f:\n"
                   "    block = b'<w:t>' + b' ' * (1 << 20) + b'</w:t>'\n"
                   "    for _ in range(2048): f.write(block)\n"
                   "    f.write(b'<w:sectPr><w:pgSz w:w=\"10000\" w:h=\"14000\"/></w:sectPr>')\n",
                   bomb});
  ASSERT_EQ(made.status, 0) << made.err;
  // The print script only records the paper it is given.
  TempDir bin;
  write_script(bin / "osascript", "shift 4; echo \"$3 $4 $5\" > '" + (dir / "paper") + "'; exit 1");
  int status = 0;
  long kib = peak_kib({"--to", "pdf", bomb}, {{"TMPDIR", tmp.path()}, {"PATH", bin.path() + ":" + TW_PLATFORM + ":/usr/bin:/bin"}}, status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(read_file(dir / "paper"), "500 700 72\n") << "the page setup at the end was not read";
  EXPECT_LT(kib, 256 * 1024) << "peak memory " << kib << " KiB";

  // A DOCX cut to its first 42 bytes is refused by name, and nothing is made.
  write_docx(dir / "whole.docx", paragraph("words"));
  write_file(dir / "cut.docx", read_file(dir / "whole.docx").substr(0, 42));
  auto r = tw({"--to", "pdf", dir / "cut.docx"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "cut.docx: not a document macOS can read\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(exists(dir / "cut.pdf"));
}

}  // namespace
