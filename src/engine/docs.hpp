// Office documents and PDF pages: documents printed to PDF, PDF pages and slides as pictures.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "engine/system.hpp"

namespace tw {

// Paper and margins in points: width, height, left, right, top, bottom.
struct PageSetup {
  std::array<double, 6> fields = {595, 842, 72, 72, 72, 72};
};

// The page setup a word/document.xml text gives, starting from the defaults.
PageSetup read_page_setup(std::string_view document_xml);

// read_page_setup over a text that arrives in pieces, holding only the last pgSz and pgMar
// elements seen: a document of any length is read in bounded memory. An element longer than
// MAX_ELEMENT is not read (its fields keep their defaults).
class PageSetupReader {
 public:
  static constexpr std::size_t MAX_ELEMENT = 64 * 1024;
  PageSetupReader();
  void feed(std::string_view piece);
  PageSetup finish();

  // The text of the last "<w:{name} " up to its first ">" (excluded), as it streams past.
  class LastElement {
   public:
    explicit LastElement(std::string_view name);
    void feed(std::string_view piece);
    // None when there was no such element, or the last one never ended or was too long.
    std::optional<std::string> finish();

   private:
    void scan(std::string_view data, bool final);
    std::string pattern_, carry_, text_;
    bool open_ = false, too_long_ = false;
    std::optional<std::string> closed_;
  };

 private:
  LastElement size_, margins_;
};
// The shortest decimal text that reads back as the same number (595, 841.9, 56.7).
std::string shortest_number(double value);
// An unsigned decimal page count, an optional leading "+" allowed, nothing else.
std::optional<std::size_t> parse_page_count(std::string_view text);

// "{description} (os error {n})".
std::string error_text(const std::error_code& error);

// A document printed to a PDF at `output`; the bare message on failure.
Result<void> document_to_pdf(const std::string& input, std::string_view target, const std::string& output);
// Renders every page of `pdf` into `folder` as 1.{ext}, 2.{ext} ...; the page count.
Result<std::size_t> render_pdf_pages(const std::string& pdf, const std::string& folder, std::string_view ext);
// The pages of a PDF as pictures: one file beside it, or a "{} pages" folder.
Result<std::string> pdf_to_images(const std::string& input, std::string_view target);
// The slides of a deck as pictures, by way of a PDF.
Result<std::string> slides_to_images(const std::string& input, std::string_view target);

}  // namespace tw
