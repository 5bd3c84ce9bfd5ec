// PDF pages as pictures: the pages of a PDF, and the slides of a deck by way of its PDF.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "engine/system.hpp"

namespace tw {

// An unsigned decimal page count, an optional leading "+" allowed, nothing else.
std::optional<std::size_t> parse_page_count(std::string_view text);

// Renders every page of `pdf` into `folder` as 1.{ext}, 2.{ext} ...; the page count.
Result<std::size_t> render_pdf_pages(const std::string& pdf, const std::string& folder, std::string_view ext);
// The pages of a PDF as pictures: one file beside it, or a "{} pages" folder.
Result<std::string> pdf_to_images(const std::string& input, std::string_view target);
// The slides of a deck as pictures, by way of a PDF.
Result<std::string> slides_to_images(const std::string& input, std::string_view target);

}  // namespace tw
