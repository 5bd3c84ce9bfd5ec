// Office documents and PDF pages.
#pragma once

#include <string>
#include <string_view>

#include "engine/system.hpp"

namespace tw {

// A document printed to a PDF at `output`; the bare message on failure.
Result<void> document_to_pdf(const std::string& input, std::string_view target, const std::string& output);
// The pages of a PDF as pictures: one file beside it, or a "{} pages" folder.
Result<std::string> pdf_to_images(const std::string& input, std::string_view target);
// The slides of a deck as pictures, by way of a PDF.
Result<std::string> slides_to_images(const std::string& input, std::string_view target);

}  // namespace tw
