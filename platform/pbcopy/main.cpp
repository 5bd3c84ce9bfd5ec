// pbcopy: standard input to the desktop clipboard, through whichever clipboard tool is there.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/child.hpp"

namespace {

struct Tool {
  const char* display;  // the variable that says this kind of session is there
  std::vector<std::string> argv;
};

// Walks PATH by colons, taking an empty entry as the current folder. The `<=` lets a trailing one
// count: "/bin:" gives "/bin", then at p = 5 an empty entry, so ".". An unset PATH is likewise one
// empty entry.
bool on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  for (size_t p = 0; p <= dirs.size();) {
    size_t e = dirs.find(':', p);
    if (e == std::string::npos) e = dirs.size();
    std::string dir = e > p ? dirs.substr(p, e - p) : ".";
    if (access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    p = e + 1;
  }
  return false;
}

}  // namespace

int main(int argc, char**) {
  if (argc > 1) {
    std::fputs("usage: pbcopy < text\n", stderr);
    return 2;
  }
  std::string text;
  char buf[1 << 16];
  // Appending by count keeps zero bytes in the input.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, stdin)) > 0;) text.append(buf, n);
  if (std::ferror(stdin)) {
    std::perror("pbcopy: standard input");
    return 1;
  }

  // Order is preference: Wayland comes before X11, and xclip before xsel.
  const Tool tools[] = {
      {"WAYLAND_DISPLAY", {"wl-copy"}},
      {"DISPLAY", {"xclip", "-selection", "clipboard", "-in"}},
      {"DISPLAY", {"xsel", "--clipboard", "--input"}},
  };
  bool session = false;
  for (const auto& tool : tools) {
    const char* display = std::getenv(tool.display);
    // A variable set to nothing counts as no session.
    if (!display || !*display) continue;
    session = true;
    // A missing tool only moves the search on; session stays true, so the last message can tell a
    // missing tool from a missing desktop.
    if (!on_path(tool.argv[0])) continue;
    // These tools stay behind to own the selection; they must not hold our output open.
    const std::string_view input = text;
    auto run = tw::run_sharing_output(tool.argv[0], {tool.argv.begin() + 1, tool.argv.end()},
                                      {.input = &input, .quiet = true});
    // The first tool found decides the outcome: if it fails, its error is reported and no other is
    // tried.
    if (run && *run == 0) return 0;
    std::fprintf(stderr, "pbcopy: %s: %s\n", tool.argv[0].c_str(),
                 run ? ("exit status " + std::to_string(*run)).c_str() : run.error().c_str());
    return 1;
  }
  std::fputs(session ? "pbcopy: no clipboard tool: install wl-clipboard, xclip or xsel\n"
                     : "pbcopy: no desktop session to hold the clipboard: neither WAYLAND_DISPLAY nor DISPLAY is set\n",
             stderr);
  return 1;
}
