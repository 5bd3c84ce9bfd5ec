// Office documents through LibreOffice and WebKitGTK behind the osascript and qlmanage stand-ins.
// LibreOffice is slow: every test makes only the fixtures it needs.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fmt/format.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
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

// Asks pdfinfo about one page and returns the rest of its size line, such as "612 x 792 pts
// (letter)", or an empty string when there is none. The first " size:" is the page's, since
// pdfinfo prints the file size further down. The 6 is the length of " size:", and the blanks that
// line up the column are skipped.
std::string page_size(const std::string& pdf, int page = 1) {
  auto r = tool("pdfinfo", {"-f", std::to_string(page), "-l", std::to_string(page), pdf});
  size_t at = r.out.find(" size:");
  if (at == std::string::npos) return "";
  std::string v = r.out.substr(at + 6, r.out.find('\n', at) - at - 6);
  return v.substr(v.find_first_not_of(' '));
}

// The "-" sends the text to standard output instead of a file beside the PDF.
std::string text_of(const std::string& pdf) { return tool("pdftotext", {pdf, "-"}).out; }

class Office : public testing::Test {
 protected:
  void SetUp() override {
    // The conversion functions are called inside this process, so its own TMPDIR has to change.
    // The old value is kept as an optional, so that a variable that was not set is removed again
    // rather than set to an empty one.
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
    // LibreOffice allows one running instance for each profile. A profile of its own keeps this
    // run apart from any other office and from the user's settings.
    TempDir profile;
    std::string source = src_ / name;
    twtest::write_file(source, text);
    auto r = tool("soffice", {"-env:UserInstallation=file://" + profile.path(), "--headless", "--convert-to", format,
                              "--outdir", d_.path(), source});
    // LibreOffice names its output after the source with the new extension: talk.fodp becomes
    // talk.pptx in d_. Whether that file exists decides success, not the exit status.
    std::string made = d_ / (name.substr(0, name.rfind('.')) + "." + format);
    EXPECT_TRUE(twtest::exists(made)) << r.out << r.err;
    return made;
  }
  // Sources lie in src_ and converted files in d_, so a test can compare the whole listing of d_
  // without meeting the flat files.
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
  // The page layout asks for 8.5 x 11 inches, which at 72 points to the inch is 612 x 792. The
  // document's own paper must win here, as no paper was given.
  EXPECT_EQ(page_size(pdf), "612 x 792 pts (letter)");
  EXPECT_NE(text_of(pdf).find("Letter from Tarnwick"), std::string::npos);

  // An RTF without paper of its own gets the paper and margins the script is given.
  std::string rtf = d_ / "note.rtf";
  twtest::write_file(rtf, "{\\rtf1\\ansi\\deff0 {\\fonttbl {\\f0 Arial;}} \\f0 A short note.\\par}");
  // After the script come the input, the output, the paper's width and height and the four
  // margins, in points: 36 is half an inch.
  auto r = twtest::run(std::string(TW_PLATFORM) + "/osascript",
                       {"-l", "JavaScript", "-e", std::string(tw::DOC_TO_PDF_JS), rtf, d_ / "note.pdf", "612", "792",
                        "36", "36", "36", "36"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(page_size(d_ / "note.pdf"), "612 x 792 pts (letter)");
  EXPECT_NE(text_of(d_ / "note.pdf").find("A short note."), std::string::npos);
  // An RTF states its paper width with the word "paperw". The source had none, so finding one now
  // would mean that the given paper was written into the user's own file.
  EXPECT_EQ(twtest::read_file(rtf).find("paperw"), std::string::npos) << "the input was changed";
}

// The office gets the document's and the output's names inside the text of a macro it runs.
TEST_F(Office, NamesOfEveryKindPrintAndASheetCalledADocumentIsRefused) {
  // Gathers characters that have a meaning somewhere on the way: a double quote ends a Basic
  // string, & and < are markup in XML, and % starts an escape in a URL. The ü adds a letter
  // outside ASCII.
  const std::string odd = "Q&A \"draft\" 100% <ü> ' (2).rtf";
  twtest::write_file(d_ / odd, "{\\rtf1\\ansi\\deff0 {\\fonttbl {\\f0 Arial;}} \\f0 Odd names print.\\par}");
  std::string sheet = d_ / "sheet.docx";
  // The copy is a sound office file under the wrong extension, so neither its name nor its being a
  // zip archive gives it away; the kind of its contents must be noticed.
  std::filesystem::copy_file(fixture("stock.csv", "fruit,count\napple,3\n", "xlsx"), sheet);
  const struct {
    std::string doc, pdf, error;
  } cases[] = {{d_ / odd, d_ / "Q&A \"draft\" 100% <ü> ' (2).pdf", ""},
               {sheet, d_ / "sheet.pdf", "not a document macOS can read"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto r = twtest::run(std::string(TW_PLATFORM) + "/osascript", {"-l", "JavaScript", "-e", std::string(tw::DOC_TO_PDF_JS),
                                                                    c.doc, c.pdf, "595", "842", "72", "72", "72", "72"});
    if (c.error.empty()) {
      ASSERT_EQ(r.status, 0) << r.err;
      // LibreOffice keeps lengths in hundredths of a millimetre, so the requested size comes back
      // rounded: 595 points become 20990 hundredths, or 594.992 points, and 842 become 29704, or
      // 842.003.
      EXPECT_EQ(page_size(c.pdf), "594.992 x 842.003 pts (A4)");
      EXPECT_NE(text_of(c.pdf).find("Odd names print."), std::string::npos);
    } else {
      EXPECT_EQ(r.status, 1);
      // The opening bracket is part of the match, so the message has to end where expected and
      // can't merely begin with these words.
      EXPECT_NE(r.err.find("Error: " + c.error + " ("), std::string::npos) << r.err;
      EXPECT_FALSE(twtest::exists(c.pdf));
    }
  }
}

TEST_F(Office, DocumentsThatAreNotWhatTheySayAreRefused) {
  // A DOCX that is no zip archive at all is refused before printing, in the text road's words.
  for (std::string name : {"memo.doc", "memo.odt", "memo.rtf", "memo.docx"}) {
    twtest::write_file(d_ / name, "plain words, no document");
    EXPECT_EQ(tw::document_to_pdf(d_ / name, "pdf", d_ / "memo.pdf").error(), "not a document macOS can read") << name;
  }
  // Decks and sheets are refused with a wording of their own, different from that for
  // word-processor documents.
  for (std::string name : {"deck.pptx", "sheet.xls"}) {
    twtest::write_file(d_ / name, "plain words, no document");
    EXPECT_EQ(tw::document_to_pdf(d_ / name, "pdf", d_ / "x.pdf").error(),
              "it couldn't be opened; it may be damaged, or not really this kind of file");
  }
  // Only the six inputs may be there: no refused run made memo.pdf or x.pdf.
  EXPECT_EQ(twtest::list_dir(d_.path()),
            (std::vector<std::string>{"deck.pptx", "memo.doc", "memo.docx", "memo.odt", "memo.rtf", "sheet.xls"}));
}

// A flat presentation of three pages with one word on each, so the number of pages and their order
// can be told from the output.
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
    // Only the all-digit names in /proc are processes.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = twtest::read_file("/proc/" + pid + "/cmdline");
    // The kernel separates arguments with zero bytes. Turned into blanks, the command line can be
    // searched across arguments and printed, and the "pid: " put in front lets a caller match the
    // start of the program's name.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(text) != std::string::npos) found.push_back(pid + ": " + cmdline);
  }
  return found;
}

// The single-instance socket the office of this command line makes in /tmp: named after an MD5
// of its profile's URL in UTF-16, each byte in hex without its leading zero.
std::string office_socket(const std::string& cmdline) {
  const std::string key = "-env:UserInstallation=";
  size_t at = cmdline.find(key);
  if (at == std::string::npos) return "";
  // The URL runs to the next blank, which stands for the end of the argument, so a profile path
  // must not contain blanks itself.
  std::string url = cmdline.substr(at + key.size(), cmdline.find(' ', at) - at - key.size());
  auto r = tool("python3", {"-c",
                            "import hashlib, os, sys\n"
                            "d = hashlib.md5(sys.argv[1].encode('utf-16-le')).digest()\n"
                            "print(f'/tmp/OSL_PIPE_{os.getuid()}_SingleOfficeIPC_' + ''.join(f'{b:x}' for b in d))",
                            url});
  // Drops the line end that print adds, as the result is used as a path. The hex digits must
  // follow the office's own habit exactly: bytes 0a ff give "aff", not "0aff".
  return r.out.substr(0, r.out.find('\n'));
}

// Starts a program with these arguments, its output to the null device; its process id.
pid_t start(const std::string& program, const std::vector<std::string>& args) {
  // The program becomes a direct child with no shell between, so the returned id can be signalled
  // and waited for as the program itself. The caller has to reap it.
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 1), dup2(null, 2);
    // execv takes pointers to non-const characters but doesn't write through them, hence the
    // casts. The strings outlive the call, and the null pointer added below marks the end of the
    // list.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only if execv fails. _exit skips the exit handlers and buffered output copied from
    // the test process, which would otherwise run or appear twice.
    _exit(127);
  }
  return pid;
}

// A letter long enough that the office prints it for several seconds: a stop that let the office
// finish would be seen.
void write_long_letter(const std::string& path) {
  std::string text = "{\\rtf1\\ansi\\deff0 {\\fonttbl {\\f0 Arial;}} \\f0 ";
  for (int i = 0; i < 20000; ++i)
    text += "Paragraph " + std::to_string(i) + " of a long letter, with words enough to fill its lines several times over.\\par\n";
  twtest::write_file(path, text + "}");
}

// A run stopped while the office prints leaves nothing anywhere; one killed outright leaves
// nothing running a moment later, and the next run takes its working folder.
TEST_F(Office, AnOfficeRunStoppedOrKilledLeavesNothingBehindAndNothingRunning) {
  const std::string letter = d_ / "letter.rtf";
  write_long_letter(letter);
  // What a killed run leaves orphaned comes to this process, which reaps it as an init would.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  // Collects every child that has ended, then asks once more. waitpid gives 0 while a child still
  // runs and fails with ECHILD when none is left, so true means that nothing survives, adopted
  // orphans included.
  auto all_reaped = [] {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
  };
  // Looks for both folders: the office's processes name the one for temporary items, while the
  // converter names the letter in d_. A process that names both is listed twice, which doesn't
  // matter for a test of emptiness.
  auto running = [&] {
    auto found = processes_naming(tmp_.path());
    for (auto& p : processes_naming(d_.path())) found.push_back(p);
    return found;
  };
  // SIGINT and SIGTERM can be caught, so the run has to tidy up itself. SIGKILL can't, so what it
  // leaves falls to the following run.
  for (int sig : {SIGINT, SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    pid_t pid = start(TW_CONVERT, {"--to", "pdf", letter});
    // Mid-print: the office is up and has made its socket.
    std::string socket;
    ASSERT_TRUE(twtest::waitFor(
        [&] {
          // Picks out the office process by its program name and works out its socket from the
          // profile on its command line. Waiting for the socket to exist makes sure that the
          // signal arrives when there is something to clean up.
          for (const auto& p : processes_naming(tmp_.path()))
            if (p.find("soffice.bin") != std::string::npos) socket = office_socket(p);
          return !socket.empty() && twtest::exists(socket);
        },
        120))
        << "the office never came up";
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    // The converter must end by the signal itself, not with an ordinary exit code, so that
    // whatever started it can see that it was stopped.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    if (sig == SIGKILL) {
      // After a kill the remaining processes get a short time to end, and are reaped meanwhile.
      // The other signals get none: once waitpid has returned, nothing may be running.
      EXPECT_TRUE(twtest::waitFor([&] { return all_reaped() && running().empty(); }, 2))
          << testing::PrintToString(running());
      // Makes sure that there is something to clear; otherwise the empty listing further down
      // would say nothing about the next run.
      ASSERT_NE(twtest::list_dir(tmp_.path()), std::vector<std::string>{}) << "nothing was left for the next run";
      // The next run, on another document in the same folder.
      std::string rtf = d_ / "note.rtf";
      twtest::write_file(rtf, "{\\rtf1\\ansi\\deff0 {\\fonttbl {\\f0 Arial;}} \\f0 A short note.\\par}");
      auto r = twtest::run(TW_CONVERT, {"--to", "pdf", rtf});
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      // Both files go, so that the listing at the end of the round is the same for every signal.
      std::filesystem::remove(rtf), std::filesystem::remove(d_ / "note.pdf");
    } else {
      EXPECT_EQ(running(), std::vector<std::string>{});
    }
    EXPECT_FALSE(twtest::exists(socket)) << socket;
    EXPECT_EQ(twtest::list_dir(tmp_.path()), std::vector<std::string>{});
    EXPECT_EQ(twtest::list_dir(d_.path()), std::vector<std::string>{"letter.rtf"});
  }
}

// A PDF whose pages each keep the renderer busy for a while: every page draws the same stream of
// many small squares.
void write_heavy_pdf(const std::string& path, int pages) {
  std::string squares;
  // The factors scatter the squares, and the remainders keep their corners at 0 to 589 across and
  // 0 to 829 up, on the 595 x 842 page. For i = 20 this gives "150 230 3 3 re S". Even squares are
  // stroked and odd ones filled.
  for (int i = 0; i < 100000; ++i)
    squares += std::to_string(i * 37 % 590) + " " + std::to_string(i * 53 % 830) + " 3 3 re " + (i % 2 ? "f\n" : "S\n");
  // An object's number is its index plus one: 1 is the catalogue, 2 the page tree, 3 the shared
  // stream, and the pages start at 4. The page tree stays empty until the numbers of its pages are
  // known.
  std::vector<std::string> objects{"<< /Type /Catalog /Pages 2 0 R >>", "",
                                   "<< /Length " + std::to_string(squares.size()) + " >>stream\n" + squares + "\nendstream"};
  std::string kids;
  for (int p = 0; p < pages; ++p) {
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 3 0 R >>");
    // Taken after the push, the size is the number of the page just added: 4 for the first.
    kids += std::to_string(objects.size()) + " 0 R ";
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // The table at the end needs each object's byte position from the start of the file, so it is
    // noted just before the object is appended.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  // The table counts one entry more than there are objects, because entry 0 is the head of the
  // free list. Each entry must be exactly 20 bytes long, which is why a blank stands before the
  // line end here and in the loop below.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t offset : offsets) pdf += fmt::format("{:010} 00000 n \n", offset);
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) +
         "\n%%EOF";
  twtest::write_file(path, pdf);
}

// The page workers draw for their parent only: killed outright, a run takes them with it.
TEST_F(Office, PageWorkersEndWithARunKilledOutright) {
  // The count may also be 0, when the system can't tell; the test is skipped then too.
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one core: the pages are drawn without workers";
  const std::string pdf = d_ / "heavy.pdf";
  write_heavy_pdf(pdf, 200);
  pid_t pid = start(TW_CONVERT, {"--to", "png", pdf});
  auto renderers = [&] {
    std::vector<std::string> found;
    // The ": " comes from processes_naming, right after the process id, so this matches only where
    // osascript is the program itself and not a word among another's arguments.
    for (auto& p : processes_naming(pdf))
      if (p.find(": osascript -l JavaScript ") != std::string::npos) found.push_back(p);
    return found;
  };
  // More than one renderer at a time shows that the pages were shared out. The PDF is long and
  // slow to draw so that this moment is not missed.
  ASSERT_TRUE(twtest::waitFor([&] { return renderers().size() > 1; }, 120)) << "no page workers were seen";
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  // The parent had no chance to stop its workers, so they have to end by themselves once it is
  // gone.
  EXPECT_TRUE(twtest::waitFor([&] { return processes_naming(pdf).empty(); }, 2))
      << testing::PrintToString(processes_naming(pdf));
  // The next run in the folder takes what the killed one left beside the PDF.
  twtest::magick({"-size", "8x8", "xc:red", d_ / "dot.png"});
  auto r = twtest::run(TW_CONVERT, {"--to", "jpg", d_ / "dot.png"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(twtest::list_dir(d_.path()), (std::vector<std::string>{"dot.jpg", "dot.png", "heavy.pdf"}));
}

TEST_F(Office, SheetsAndDecksPrintWithoutADisplayOnAPrivateServerThatIsGoneAfter) {
  std::string xlsx = fixture("stock.csv", "fruit,count\napple,3\npear,5\n", "xlsx");
  std::string pptx = fixture("talk.fodp", THREE_SLIDES, "pptx");
  twtest::RunOptions headless;
  // Both variables are taken away, for X11 and for Wayland, so the run can't use the display of
  // whoever starts the tests.
  headless.env = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"TMPDIR", tmp_.path()}};
  const struct {
    std::string doc, pdf, text;
    int pages;
  } cases[] = {{xlsx, d_ / "stock.pdf", "apple", 1}, {pptx, d_ / "talk.pdf", "Third", 3}};
  for (const auto& c : cases) {
    auto r = twtest::run(TW_CONVERT, {"--to", "pdf", c.doc}, headless);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(page_size(c.pdf), "842 x 595 pts (A4)");
    // Measures the last expected page as well as the first, page 3 for the deck, so that a paper
    // size that changes on the way is noticed.
    EXPECT_EQ(page_size(c.pdf, c.pages), "842 x 595 pts (A4)");
    if (c.doc == xlsx) {
      EXPECT_NE(text_of(c.pdf).find(c.text), std::string::npos);
    }
    EXPECT_EQ(processes_naming(tmp_.path()), std::vector<std::string>{}) << "a server outlived its run";
  }
  // The page printer alone, killed while it prints: its server goes with it.
  std::string page = d_ / "page.html";
  twtest::write_file(page, "<h1>Printed page</h1><img src=\"never.png\">");
  // Forked here rather than run through a helper, because the test needs the process id while the
  // program is still printing.
  pid_t pid = fork();
  if (pid == 0) {
    // Changes the child's environment only; the test process keeps its display.
    unsetenv("DISPLAY"), unsetenv("WAYLAND_DISPLAY");
    // The first argument is the file to run and the second the name it sees as its own. The
    // closing null is cast because a variable argument list doesn't convert it to a pointer by
    // itself.
    execl((std::string(TW_PLATFORM) + "/tw-html-print").c_str(), "tw-html-print", page.c_str(),
          (d_ / "page.pdf").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Once its server runs, stop it (the page printer then still waits a second for pictures).
  for (int i = 0; i < 600 && processes_naming(tmp_.path() + "/tw-html-print-").empty(); ++i) usleep(100000);
  // The wait above gives up after 600 steps of a tenth of a second, one minute, and the signal is
  // then sent in any case.
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  // Asked straight after waitpid, with no time allowed: the server has to be gone before the page
  // printer ends.
  EXPECT_EQ(processes_naming(tmp_.path()), std::vector<std::string>{});
}

// A listening socket on the loopback: whether anything connected to it.
class Listener {
 public:
  Listener() {
    // Non-blocking, so that accept answers at once when nobody has called, and closed on exec, so
    // that the programs under test don't inherit the socket.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    // The address has port 0, which lets the kernel pick a free one, and getsockname then reads it
    // back. If any step fails, port_ stays 0, which the test checks before it uses the server.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), n) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      return;
    port_ = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }
  // The kernel completes connections and queues them without accept, so this can be asked after
  // the program has ended. Each call takes one connection off the queue, so a second call may
  // answer differently.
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
  // The local picture is the control: if it is printed, pictures do load, and the silence at the
  // server means that the remote one was held back.
  twtest::write_file(page, "<p>Pictures</p><img src=\"local.png\"><img src=\"http://127.0.0.1:" +
                               std::to_string(server.port()) + "/remote.png\">");
  auto r = twtest::run(std::string(TW_PLATFORM) + "/osascript",
                       {"-l", "JavaScript", "-e", std::string(tw::HTML_TO_PDF_JS), page, d_ / "page.pdf"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The program has ended by now, so no late connection can follow.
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
  // A4 lying on its side: the same 595 x 842 points as upright paper, with the sides exchanged.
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
  // The folder lies beside the deck and takes its name without the extension, followed by "
  // slides".
  EXPECT_EQ(*made, d_ / "talk slides");
  // One picture for each slide, numbered from 1. At 144 pixels to the inch a point is two pixels,
  // so the page of 842 x 595 points gives 1684 x 1190.
  EXPECT_EQ(twtest::list_dir(*made), (std::vector<std::string>{"1.png", "2.png", "3.png"}));
  // Pages of A4 landscape at 144 pixels per inch.
  EXPECT_EQ(twtest::identify(*made + "/1.png"), "PNG 1684 1190");
  // Any file made on the way from deck to pictures must be gone from the user's folder.
  EXPECT_EQ(twtest::list_dir(d_.path()), (std::vector<std::string>{"talk slides", "talk.pptx"}));
}

}  // namespace
