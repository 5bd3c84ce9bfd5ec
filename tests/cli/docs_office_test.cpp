// Office documents through LibreOffice and WebKitGTK behind the osascript and qlmanage stand-ins.
// LibreOffice is slow: every test makes only the fixtures it needs.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/office.hpp"
#include "engine/pages.hpp"
#include "engine/scripts.hpp"
#include "display.hpp"
#include "support.hpp"
#include "toolpath.hpp"

namespace {

using twtest::TempDir;

using twtest::tool;

std::string page_size(const std::string& pdf, int page = 1) {
  auto r = tool("pdfinfo", {"-f", std::to_string(page), "-l", std::to_string(page), pdf});
  size_t at = r.out.find(" size:");
  if (at == std::string::npos) return "";
  std::string v = r.out.substr(at + 6, r.out.find('\n', at) - at - 6);
  return v.substr(v.find_first_not_of(' '));
}

std::string text_of(const std::string& pdf) { return tool("pdftotext", {pdf, "-"}).out; }

class Office : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* t = std::getenv("TMPDIR")) old_tmp_ = t;
    setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    EXPECT_EQ(twtest::list_dir(tmp_.path()), std::vector<std::string>{}) << "temporary items left";
    if (old_tmp_) setenv("TMPDIR", old_tmp_->c_str(), 1);
    else unsetenv("TMPDIR");
  }
  // Converts a flat file written here into `format` with LibreOffice; the converted file's path.
  std::string fixture(const std::string& name, const std::string& text, const std::string& format) {
    TempDir profile;
    std::string source = src_ / name;
    twtest::write_file(source, text);
    auto r = tool("soffice", {"-env:UserInstallation=file://" + profile.path(), "--headless", "--convert-to", format,
                              "--outdir", d_.path(), source});
    std::string made = d_ / (name.substr(0, name.rfind('.')) + "." + format);
    EXPECT_TRUE(twtest::exists(made)) << r.out << r.err;
    return made;
  }
  TempDir src_, d_, tmp_;
  twtest::FrontOfPath tools_{TW_PLATFORM};
  std::optional<std::string> old_tmp_;
};

const char* LETTER_DOCUMENT = R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" office:version="1.2"
 office:mimetype="application/vnd.oasis.opendocument.text">
<office:automatic-styles><style:page-layout style:name="pm1"><style:page-layout-properties fo:page-width="8.5in"
 fo:page-height="11in" fo:margin-top="0.5in" fo:margin-bottom="0.5in" fo:margin-left="0.5in" fo:margin-right="0.5in"/>
</style:page-layout></office:automatic-styles>
<office:master-styles><style:master-page style:name="Standard" style:page-layout-name="pm1"/></office:master-styles>
<office:body><office:text><text:p>Letter from Tarnwick</text:p></office:text></office:body></office:document>
)";

TEST_F(Office, WordProcessorDocumentsPrintOnTheirOwnPaperOrTheGivenOne) {
  std::string docx = fixture("letter.fodt", LETTER_DOCUMENT, "docx");
  std::string pdf = d_ / "letter.pdf";
  auto made = tw::document_to_pdf(docx, "pdf", pdf);
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(page_size(pdf), "612 x 792 pts (letter)");
  EXPECT_NE(text_of(pdf).find("Letter from Tarnwick"), std::string::npos);

  // An RTF without paper of its own gets the paper and margins the script is given.
  std::string rtf = d_ / "note.rtf";
  twtest::write_file(rtf, "{\\rtf1\\ansi\\deff0 {\\fonttbl {\\f0 Arial;}} \\f0 A short note.\\par}");
  auto r = twtest::run(std::string(TW_PLATFORM) + "/osascript",
                       {"-l", "JavaScript", "-e", std::string(tw::DOC_TO_PDF_JS), rtf, d_ / "note.pdf", "612", "792",
                        "36", "36", "36", "36"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(page_size(d_ / "note.pdf"), "612 x 792 pts (letter)");
  EXPECT_NE(text_of(d_ / "note.pdf").find("A short note."), std::string::npos);
  EXPECT_EQ(twtest::read_file(rtf).find("paperw"), std::string::npos) << "the input was changed";
}

TEST_F(Office, DocumentsThatAreNotWhatTheySayAreRefused) {
  for (std::string name : {"memo.doc", "memo.odt", "memo.rtf"}) {
    twtest::write_file(d_ / name, "plain words, no document");
    EXPECT_EQ(tw::document_to_pdf(d_ / name, "pdf", d_ / "memo.pdf").error(), "not a document macOS can read") << name;
  }
  // No zip archive at all, as the Office Open XML kinds must be.
  for (std::string name : {"memo.docx", "deck.pptx", "sheet.xls"}) {
    twtest::write_file(d_ / name, "plain words, no document");
    EXPECT_EQ(tw::document_to_pdf(d_ / name, "pdf", d_ / "x.pdf").error(),
              "it couldn't be opened; it may be damaged, or not really this kind of file");
  }
  EXPECT_EQ(twtest::list_dir(d_.path()),
            (std::vector<std::string>{"deck.pptx", "memo.doc", "memo.docx", "memo.odt", "memo.rtf", "sheet.xls"}));
}

const char* THREE_SLIDES = R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" office:version="1.2"
 office:mimetype="application/vnd.oasis.opendocument.presentation"><office:body><office:presentation>
<draw:page draw:name="a"><draw:frame svg:x="2cm" svg:y="2cm" svg:width="20cm" svg:height="3cm"><draw:text-box><text:p>First</text:p></draw:text-box></draw:frame></draw:page>
<draw:page draw:name="b"><draw:frame svg:x="2cm" svg:y="2cm" svg:width="20cm" svg:height="3cm"><draw:text-box><text:p>Second</text:p></draw:text-box></draw:frame></draw:page>
<draw:page draw:name="c"><draw:frame svg:x="2cm" svg:y="2cm" svg:width="20cm" svg:height="3cm"><draw:text-box><text:p>Third</text:p></draw:text-box></draw:frame></draw:page>
</office:presentation></office:body></office:document>
)";

// The processes whose command line mentions `text` (a private Xvfb names its cookie's path).
std::vector<std::string> processes_naming(const std::string& text) {
  std::vector<std::string> found;
  for (const auto& pid : twtest::list_dir("/proc")) {
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = twtest::read_file("/proc/" + pid + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(text) != std::string::npos) found.push_back(pid + ": " + cmdline);
  }
  return found;
}

TEST_F(Office, SheetsAndDecksPrintWithoutADisplayOnAPrivateServerThatIsGoneAfter) {
  std::string xlsx = fixture("stock.csv", "fruit,count\napple,3\npear,5\n", "xlsx");
  std::string pptx = fixture("talk.fodp", THREE_SLIDES, "pptx");
  twtest::RunOptions headless;
  headless.env = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"TMPDIR", tmp_.path()}};
  const struct {
    std::string doc, pdf, text;
    int pages;
  } cases[] = {{xlsx, d_ / "stock.pdf", "apple", 1}, {pptx, d_ / "talk.pdf", "Third", 3}};
  for (const auto& c : cases) {
    auto r = twtest::run(TW_CONVERT, {"--to", "pdf", c.doc}, headless);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(page_size(c.pdf), "842 x 595 pts (A4)");
    EXPECT_EQ(page_size(c.pdf, c.pages), "842 x 595 pts (A4)");
    if (c.doc == xlsx) {
      EXPECT_NE(text_of(c.pdf).find(c.text), std::string::npos);
    }
    EXPECT_EQ(processes_naming(tmp_.path()), std::vector<std::string>{}) << "a server outlived its run";
  }
  // The page printer alone, killed while it prints: its server goes with it.
  std::string page = d_ / "page.html";
  twtest::write_file(page, "<h1>Printed page</h1><img src=\"never.png\">");
  pid_t pid = fork();
  if (pid == 0) {
    unsetenv("DISPLAY"), unsetenv("WAYLAND_DISPLAY");
    execl((std::string(TW_PLATFORM) + "/tw-html-print").c_str(), "tw-html-print", page.c_str(),
          (d_ / "page.pdf").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Once its server runs, stop it (the page printer then still waits a second for pictures).
  for (int i = 0; i < 600 && processes_naming(tmp_.path() + "/tw-html-print-").empty(); ++i) usleep(100000);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(processes_naming(tmp_.path()), std::vector<std::string>{});
}

// A listening socket on the loopback: whether anything connected to it.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), n) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      return;
    port_ = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }
  bool reached() const {
    int c = accept(fd_, nullptr, nullptr);
    if (c >= 0) close(c);
    return c >= 0;
  }

 private:
  int fd_ = -1, port_ = 0;
};

TEST_F(Office, PrintedPagesLoadNothingFromTheNetwork) {
  twtest::VirtualDisplay display;
  ASSERT_TRUE(display.ok()) << "Xvfb could not start";
  Listener server;
  ASSERT_NE(server.port(), 0);
  twtest::magick({"-size", "40x40", "xc:red", d_ / "local.png"});
  std::string page = d_ / "page.html";
  twtest::write_file(page, "<p>Pictures</p><img src=\"local.png\"><img src=\"http://127.0.0.1:" +
                               std::to_string(server.port()) + "/remote.png\">");
  auto r = twtest::run(std::string(TW_PLATFORM) + "/osascript",
                       {"-l", "JavaScript", "-e", std::string(tw::HTML_TO_PDF_JS), page, d_ / "page.pdf"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(server.reached());
  // The local picture is there.
  EXPECT_NE(tool("pdfimages", {"-list", d_ / "page.pdf"}).out.find("   40    40"), std::string::npos);
}

TEST_F(Office, SheetsPrintAsTablesOnLandscapePaper) {
  twtest::VirtualDisplay display;
  ASSERT_TRUE(display.ok()) << "Xvfb could not start";
  std::string xlsx = fixture("stock.csv", "fruit,count\napple,3\npear,5\n", "xlsx");
  auto made = tw::document_to_pdf(xlsx, "pdf", d_ / "stock.pdf");
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(page_size(d_ / "stock.pdf"), "842 x 595 pts (A4)");
  std::string text = text_of(d_ / "stock.pdf");
  EXPECT_NE(text.find("apple"), std::string::npos) << text;
  EXPECT_NE(text.find("pear"), std::string::npos) << text;
}

TEST_F(Office, DeckBecomesASlidesFolderOfPictures) {
  twtest::VirtualDisplay display;
  ASSERT_TRUE(display.ok()) << "Xvfb could not start";
  std::string pptx = fixture("talk.fodp", THREE_SLIDES, "pptx");
  auto made = tw::slides_to_images(pptx, "png");
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(*made, d_ / "talk slides");
  EXPECT_EQ(twtest::list_dir(*made), (std::vector<std::string>{"1.png", "2.png", "3.png"}));
  // Pages of A4 landscape at 144 pixels per inch.
  EXPECT_EQ(twtest::identify(*made + "/1.png"), "PNG 1684 1190");
  EXPECT_EQ(twtest::list_dir(d_.path()), (std::vector<std::string>{"talk slides", "talk.pptx"}));
}

}  // namespace
