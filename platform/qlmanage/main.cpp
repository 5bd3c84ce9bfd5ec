// qlmanage -p -o FOLDER DOCUMENT for Linux: writes FOLDER/{name}.qlpreview/Preview.html with
// LibreOffice headless. Sheets become HTML tables; slide decks one picture a slide. Nothing is
// written when the document cannot be read.
#include <dirent.h>
#include <sys/stat.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>
#include <string>
#include <vector>

#include "engine/paths.hpp"
#include "engine/system.hpp"
#include "office.hpp"
#include "output.hpp"
#include "pages.hpp"

namespace {

int fail(const std::string& why) {
  fmt::print(stderr, "qlmanage: {}\n", why);
  return 1;
}

bool is_deck(const std::string& path) {
  std::string ext = tw::lower_extension(path);
  return ext == "ppt" || ext == "pptx" || ext == "odp" || ext == "pps" || ext == "ppsx";
}

// Every page of the deck as a picture, one below the other.
tw::Result<void> preview_deck(const std::string& doc, const std::string& into, const twp::ScratchFolder& scratch) {
  std::string out = scratch / "out";
  if (mkdir(out.c_str(), 0700) != 0) return std::unexpected(tw::os_error_text(errno));
  auto pdf = twp::soffice_convert(doc, "pdf", out, scratch);
  if (!pdf) return std::unexpected(pdf.error());
  auto count = twp::render_pdf_pages(*pdf, into, "png");
  if (!count) return std::unexpected(count.error());
  std::string html =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><style>body{margin:0}"
      "img{display:block;width:100%;page-break-after:always;break-after:page}</style></head><body>\n";
  for (size_t i = 1; i <= *count; ++i) html += fmt::format("<img src=\"{}.png\">\n", i);
  html += "</body></html>\n";
  std::string page = into + "/Preview.html";
  return tw::write_new(page, page, "", "html", tw::Bytes(html.begin(), html.end()));
}

// LibreOffice's own HTML export (tables for sheets), with the pictures it writes beside it.
tw::Result<void> preview_document(const std::string& doc, const std::string& into, const twp::ScratchFolder& scratch) {
  std::string out = scratch / "out";
  if (mkdir(out.c_str(), 0700) != 0) return std::unexpected(tw::os_error_text(errno));
  auto html = twp::soffice_convert(doc, "html", out, scratch);
  if (!html) return std::unexpected(html.error());
  DIR* dir = opendir(out.c_str());
  if (!dir) return std::unexpected(tw::os_error_text(errno));
  std::vector<std::string> names;
  while (dirent* e = readdir(dir))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
  closedir(dir);
  for (const auto& name : names) {
    std::string from = out + "/" + name;
    std::string to = from == *html ? into + "/Preview.html" : into + "/" + name;
    if (rename(from.c_str(), to.c_str()) != 0) return std::unexpected(tw::os_error_text(errno));
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() != 4 || args[0] != "-p" || args[1] != "-o") return fail("usage: qlmanage -p -o FOLDER DOCUMENT");
  const std::string &folder = args[2], &doc = args[3];
  auto name = tw::path_file_name(doc);
  if (!name || !twp::looks_like_its_kind(doc)) return fail("can't read the document");
  auto scratch = twp::office_scratch("tw-ql");
  if (!scratch) return fail(scratch.error());

  // The preview is made in a hidden folder beside its place and appears whole or not at all.
  std::string final_path = fmt::format("{}/{}.qlpreview", folder, *name);
  std::string staging = fmt::format("{}/.{}.qlpreview-{}-XXXXXX", folder, *name, getpid());
  if (!mkdtemp(staging.data())) return fail(tw::os_error_text(errno));
  auto made = is_deck(doc) ? preview_deck(doc, staging, *scratch) : preview_document(doc, staging, *scratch);
  if (made && rename(staging.c_str(), final_path.c_str()) != 0) made = std::unexpected(tw::os_error_text(errno));
  if (!made) {
    tw::remove_all_quietly(staging);
    return fail(made.error());
  }
  return 0;
}
