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
