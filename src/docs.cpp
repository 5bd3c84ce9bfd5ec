#include "docs.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fmt/format.h>

#include "engine/names.hpp"
#include "engine/paths.hpp"
#include "engine/process.hpp"
#include "engine/publish.hpp"
#include "engine/scripts.hpp"

namespace tw {
namespace {

constexpr std::string_view UNOPENABLE = "it couldn't be opened; it may be damaged, or not really this kind of file";

// A path handed to a tool as an argument must never read as an option.

bool status_readable(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

Result<void> text_route(const std::string& doc, const std::string& output) {
  PageSetup setup;
  if (auto run = run_process("unzip", {"-p", tool_argument(doc), "word/document.xml"}))
    setup = read_page_setup(to_text(run->out));
  std::vector<std::string> args = {doc, output};
  for (double f : setup.fields) args.push_back(shortest_number(f));
  auto done = run_jxa(DOC_TO_PDF_JS, args);
  if (!done) return std::unexpected(done.error());
  return {};
}

Result<void> quick_look_route(const std::string& doc, const std::string& output) {
  auto folder = fresh_temp_folder("-ql");
  if (!folder) return std::unexpected(folder.error());
  (void)run_process("qlmanage", {"-p", "-o", *folder, tool_argument(doc)});
  std::string preview = fmt::format("{}/{}.qlpreview/Preview.html", *folder, path_file_name(doc).value_or(""));
  Result<void> result;
  if (!status_readable(preview)) {
    result = std::unexpected(std::string(UNOPENABLE));
  } else if (auto done = run_jxa(HTML_TO_PDF_JS, {preview, output}); !done) {
    result = std::unexpected(done.error());
  }
  remove_all_quietly(*folder);
  return result;
}

}  // namespace

PageSetup read_page_setup(std::string_view xml) {
  struct Setting {
    std::string_view element, attribute;
  };
  static constexpr Setting TABLE[6] = {{"pgSz", "w"},     {"pgSz", "h"},    {"pgMar", "left"},
                                       {"pgMar", "right"}, {"pgMar", "top"}, {"pgMar", "bottom"}};
  PageSetup setup;
  for (size_t i = 0; i < 6; ++i) {
    size_t at = xml.rfind(fmt::format("<w:{} ", TABLE[i].element));
    if (at == std::string_view::npos) continue;
    size_t end = xml.find('>', at);
    if (end == std::string_view::npos) continue;
    std::string_view element = xml.substr(at, end - at);
    std::string key = fmt::format(" w:{}=\"", TABLE[i].attribute);
    size_t k = element.find(key);
    if (k == std::string_view::npos) continue;
    std::string_view value = element.substr(k + key.size());
    value = value.substr(0, value.find('"'));
    if (value.starts_with('+')) value.remove_prefix(1);
    double number;
    auto [ptr, err] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (err == std::errc() && ptr == value.data() + value.size() && !value.empty()) setup.fields[i] = number / 20.0;
  }
  return setup;
}

std::string shortest_number(double value) {
  char buf[64];
  auto [end, err] = std::to_chars(buf, buf + sizeof buf, value);
  return err == std::errc() ? std::string(buf, end) : fmt::format("{}", value);
}

std::optional<size_t> parse_page_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t n;
  auto [ptr, err] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (err != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return static_cast<size_t>(n);
}

std::string error_text(const std::error_code& error) { return os_error_text(error.value()); }

Result<void> document_to_pdf(const std::string& input, std::string_view target, const std::string& output) {
  if (target != "pdf") return std::unexpected(fmt::format("can't convert to {}", target));
  std::string ext = lower_extension(input);
  if (ext == "xls" || ext == "xlsx" || ext == "ppt" || ext == "pptx") return quick_look_route(input, output);
  return text_route(input, output);
}

Result<size_t> render_pdf_pages(const std::string& pdf, const std::string& folder, std::string_view ext) {
  auto out = run_jxa(PDF_PAGES_JS, {pdf, folder, std::string(ext)});
  if (!out) return std::unexpected(out.error());
  auto count = parse_page_count(*out);
  if (!count) return std::unexpected("couldn't read the PDF");
  return *count;
}

namespace {

size_t files_in(const std::string& folder) {
  std::error_code ec;
  size_t n = 0;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// The pages of `pdf` rendered into the pending folder `pages`, published beside `input`: the
// one picture alone when the PDF has one page, else the folder.
Result<std::string> publish_pages(const std::string& input, Pending& pages, const std::string& pdf,
                                  std::string_view target) {
  auto count = render_pdf_pages(pdf, pages.path(), target);
  if (!count) return std::unexpected(count.error());
  // A page tree that lies about its count or loops can give no picture at all.
  if (files_in(pages.path()) == 0) return std::unexpected("no page of it could be made into a picture");
  if (*count != 1) return pages.publish(Check::Folder);
  auto single = Pending::beside(input, "", std::string(target));
  if (!single) return std::unexpected(single.error());
  if (rename(fmt::format("{}/1.{}", pages.path(), target).c_str(), single->path().c_str()) != 0)
    return std::unexpected(os_error_text(errno));
  return single->publish(Check::NotEmpty);
}

}  // namespace

Result<std::string> pdf_to_images(const std::string& input, std::string_view target) {
  if (target != "jpg" && target != "png") return std::unexpected(fmt::format("can't convert to {}", target));
  auto pages = Pending::beside(input, " pages", "");
  if (!pages) return std::unexpected(pages.error());
  return publish_pages(input, *pages, input, target);
}

Result<std::string> slides_to_images(const std::string& input, std::string_view target) {
  auto pages = Pending::beside(input, " slides", "");
  if (!pages) return std::unexpected(pages.error());
  // The deck's PDF is made in the same working folder and goes with it.
  std::string pdf = fmt::format("{}/{}.pdf", pages->folder(), path_stem(input).value_or("slides"));
  if (auto made = document_to_pdf(input, "pdf", pdf); !made) return std::unexpected(made.error());
  return publish_pages(input, *pages, pdf, target);
}

}  // namespace tw
