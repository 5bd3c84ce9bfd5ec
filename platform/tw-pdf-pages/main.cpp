// tw-pdf-pages PDF FOLDER EXT: renders the pages for osascript, printing their count; a failure
// is one line on standard error and exit status 1. Poppler stays out of osascript's start-up.
#include <cstdio>
#include <string>

#include "pages.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: tw-pdf-pages PDF FOLDER EXTENSION\n", stderr);
    return 2;
  }
  auto count = twp::render_pdf_pages(argv[1], argv[2], argv[3]);
  if (!count) {
    std::fprintf(stderr, "%s\n", count.error().c_str());
    return 1;
  }
  std::printf("%zu\n", *count);
  return 0;
}
