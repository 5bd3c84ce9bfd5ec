#include "engine/pages.hpp"

#include <stdio.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fmt/format.h>

#include "engine/office.hpp"
#include "engine/paths.hpp"
#include "engine/process.hpp"
#include "engine/publish.hpp"
#include "engine/scripts.hpp"

namespace tw {

std::optional<size_t> parse_page_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t n;
  auto [ptr, err] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (err != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return static_cast<size_t>(n);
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
  // A PDF of no page gives its empty folder; a page tree that lies about its count or loops can
  // give no picture of the pages it counts.
  const size_t pictures = files_in(pages.path());
  if (pictures == 0 && *count != 0) return std::unexpected("no page of it could be made into a picture");
  if (*count != 1) return pages.publish(pictures == 0 ? Check::AnyFolder : Check::Folder);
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
