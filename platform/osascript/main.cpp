// osascript for Linux: runs the scripts tw-convert embeds, known by their exact text.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <filesystem>

#include "engine/scripts.hpp"
#include "main/setup.hpp"
#include "jobs.hpp"
#include "pages.hpp"

namespace {

// As osascript reports an Error a script throws: the message, then its number.
int fail(std::string_view message) {
  std::fprintf(stderr, "execution error: Error: %.*s (-2700)\n", static_cast<int>(message.size()), message.data());
  return 1;
}

int usage(const char* reason) {
  std::fprintf(stderr, "osascript: %s\n", reason);
  return 1;
}

bool number(const std::string& text, double& out) {
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  return !text.empty() && end && *end == '\0';
}

int run_script(std::string_view script, const std::vector<std::string>& a) {
  if (script == tw::JOIN_PDF_JS) {
    if (a.size() < 2) return fail("not a PDF macOS can open");
    auto done = twp::join_pdfs(std::span(a).first(a.size() - 1), a.back());
    return done ? 0 : fail(done.error());
  }
  if (script == tw::COMPRESS_PDF_JS) {
    if (a.size() < 2) return fail("not a PDF macOS can open");
    auto done = twp::compress_pdf(a[0], a[1]);
    return done ? 0 : fail(done.error());
  }
  if (script == tw::PDF_PAGES_JS) {
    if (a.size() < 3) return fail("not a PDF macOS can open");
    auto count = twp::render_pdf_pages(a[0], a[1], a[2]);
    if (!count) return fail(count.error());
    std::printf("%zu\n", *count);
    return 0;
  }
  if (script == tw::DOC_TO_PDF_JS) {
    double setup[6];
    if (a.size() < 8) return fail("not a document macOS can read");
    for (int i = 0; i < 6; ++i)
      if (!number(a[2 + i], setup[i])) return fail("could not make the PDF");
    auto done = twp::document_to_pdf(a[0], a[1], setup);
    return done ? 0 : fail(done.error());
  }
  if (script == tw::HTML_TO_PDF_JS) {
    if (a.size() < 2) return fail("could not make the PDF");
    auto done = twp::html_to_pdf(a[0], a[1]);
    return done ? 0 : fail(done.error());
  }
  return fail("this script is not one osascript knows on this system");
}

// The dialog form: four "-e" lines that must be setup's dialog script, then the message, the icon
// and the buttons. The dialog itself is a GTK program of its own, so that the scripts above do
// not load GTK.
int show_dialog(const std::vector<std::string>& a) {
  const auto& lines = tw::DIALOG_SCRIPT;
  if (a.size() < 2 * lines.size() + 3) return usage("a dialog needs its script, a message, an icon and buttons");
  for (size_t i = 0; i < lines.size(); ++i)
    if (a[2 * i] != "-e" || a[2 * i + 1] != lines[i]) return usage("this script is not one osascript knows on this system");
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::string dialog = ec ? std::string("tw-dialog") : (self.parent_path() / "tw-dialog").string();
  std::vector<char*> argv{dialog.data()};
  for (size_t i = 2 * lines.size(); i < a.size(); ++i) argv.push_back(const_cast<char*>(a[i].c_str()));
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  return usage("the dialog program is missing");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 4 && args[0] == "-l" && args[1] == "JavaScript" && args[2] == "-e")
    return run_script(args[3], std::vector<std::string>(args.begin() + 4, args.end()));
  if (!args.empty() && args[0] == "-e") return show_dialog(args);
  return usage("usage: osascript -l JavaScript -e SCRIPT [ARGUMENT ...]");
}
