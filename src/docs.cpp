#include "docs.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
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

// libzip, loaded from the helper tools' folder the first time an office document is printed.
struct ZipReader {
  using Check = int (*)(const char*);
  using Sink = int (*)(void*, const char*, size_t);
  using Stream = int (*)(const char*, const char*, Sink, void*);
  static constexpr int WHOLE = 0;
  Check check = nullptr;
  Stream stream = nullptr;

  static const ZipReader& get() {
    static const ZipReader reader = [] {
      ZipReader r;
      if (void* module = dlopen((platform_folder() + "/libtwzip.so").c_str(), RTLD_NOW | RTLD_LOCAL)) {
        r.check = reinterpret_cast<Check>(dlsym(module, "tw_zip_check"));
        r.stream = reinterpret_cast<Stream>(dlsym(module, "tw_zip_stream"));
      }
      return r;
    }();
    return reader;
  }
  bool ok() const { return check && stream; }
};

// The page setup in word/document.xml, read as it inflates: a document whose text unpacks to
// gigabytes costs no more memory than a small one. Anything that is no zip archive, or has no
// such member, gives the defaults.
PageSetup document_page_setup(const std::string& doc) {
  const ZipReader& zip = ZipReader::get();
  PageSetupReader reader;
  if (zip.ok())
    (void)zip.stream(doc.c_str(), "word/document.xml",
                     [](void* r, const char* piece, size_t n) {
                       static_cast<PageSetupReader*>(r)->feed(std::string_view(piece, n));
                       return 0;
                     },
                     &reader);
  return reader.finish();
}

Result<void> text_route(const std::string& doc, const std::string& output) {
  PageSetup setup = document_page_setup(doc);
  std::vector<std::string> args = {doc, output};
  for (double f : setup.fields) args.push_back(shortest_number(f));
  auto done = run_jxa(DOC_TO_PDF_JS, args);
  if (!done) return std::unexpected(done.error());
  return {};
}

// The Office Open XML kinds are zip archives; one that is cut short or does not hold together
// would otherwise be read as plain text and printed as its raw bytes.
Result<void> check_archive(const std::string& doc) {
  const ZipReader& zip = ZipReader::get();
  if (!zip.ok()) return std::unexpected(fmt::format("the zip reader {}/libtwzip.so is missing", platform_folder()));
  if (zip.check(doc.c_str()) != ZipReader::WHOLE) return std::unexpected(std::string(UNOPENABLE));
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

PageSetupReader::LastElement::LastElement(std::string_view name) : pattern_(fmt::format("<w:{} ", name)) {}

void PageSetupReader::LastElement::feed(std::string_view piece) {
  carry_.append(piece);
  scan(carry_, false);
}

// Looks at `data` up to where a pattern could still be cut by the piece's end; what is left
// is kept for the next piece (or looked at in full by the final scan).
void PageSetupReader::LastElement::scan(std::string_view data, bool final) {
  const size_t limit = final ? data.size() : data.size() - std::min(data.size(), pattern_.size() - 1);
  auto before_limit = [&](size_t i) { return i < limit ? i : std::string_view::npos; };
  size_t at = 0, begun = std::string_view::npos;
  while (at < limit) {
    // The element that begins at `at` itself is the current one, not a later one.
    size_t next = before_limit(data.find(pattern_, at == begun ? at + 1 : at));
    if (!open_) {
      if (next == std::string_view::npos) break;
      open_ = true, too_long_ = false, closed_.reset();
      text_.clear();
      at = begun = next;
      continue;
    }
    // Inside the last element so far: it ends at the first ">", unless a later one begins first.
    size_t end = before_limit(data.find('>', at));
    size_t stop = std::min({next, end, limit});
    if (!too_long_) {
      text_.append(data.substr(at, stop - at));
      if (text_.size() > MAX_ELEMENT) too_long_ = true, text_.clear();
    }
    at = stop;
    if (stop == next) {
      open_ = false;
    } else if (stop == end) {
      if (!too_long_) closed_ = std::move(text_);
      text_.clear();
      open_ = false;
      ++at;
    }
  }
  carry_.erase(0, std::min(limit, carry_.size()));
}

std::optional<std::string> PageSetupReader::LastElement::finish() {
  std::string rest = std::move(carry_);
  carry_.clear();
  scan(rest, true);
  if (open_) return std::nullopt;
  return closed_;
}

PageSetupReader::PageSetupReader() : size_("pgSz"), margins_("pgMar") {}

void PageSetupReader::feed(std::string_view piece) {
  size_.feed(piece);
  margins_.feed(piece);
}

PageSetup PageSetupReader::finish() {
  static constexpr std::string_view ATTRIBUTES[6] = {"w", "h", "left", "right", "top", "bottom"};
  const std::optional<std::string> size = size_.finish(), margins = margins_.finish();
  PageSetup setup;
  for (size_t i = 0; i < 6; ++i) {
    const std::optional<std::string>& element = i < 2 ? size : margins;
    if (!element) continue;
    std::string key = fmt::format(" w:{}=\"", ATTRIBUTES[i]);
    size_t k = element->find(key);
    if (k == std::string::npos) continue;
    std::string_view value = std::string_view(*element).substr(k + key.size());
    value = value.substr(0, value.find('"'));
    if (value.starts_with('+')) value.remove_prefix(1);
    double number;
    auto [ptr, err] = std::from_chars(value.data(), value.data() + value.size(), number);
    // Only decimal numbers: "inf" and "nan" read as numbers but give no paper.
    if (err == std::errc() && ptr == value.data() + value.size() && !value.empty() && std::isfinite(number))
      setup.fields[i] = number / 20.0;
  }
  return setup;
}

PageSetup read_page_setup(std::string_view xml) {
  PageSetupReader reader;
  reader.feed(xml);
  return reader.finish();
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
  if (ext == "docx" || ext == "xlsx" || ext == "pptx")
    if (auto whole = check_archive(input); !whole) return whole;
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
  return single->publish(Check::Whole);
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
