// PDF pages to pictures with poppler, at 144 pixels per inch.
#pragma once

#include <cstddef>
#include <string>

#include "engine/system.hpp"

namespace twp {

// Pages as folder/1.ext, 2.ext ... ("png", else JPEG of quality 90); the page count, or the
// message of a PDF that cannot be read or is locked.
tw::Result<size_t> render_pdf_pages(const std::string& source, const std::string& folder, const std::string& ext);

}  // namespace twp
