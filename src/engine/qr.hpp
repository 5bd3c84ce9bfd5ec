// Reading QR codes from pictures and from page pictures of a PDF.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/raster.hpp"

namespace tw {

// Scans at most 2000 pixels on the longer side, in gray; the text of the first code that decodes.
std::optional<std::string> find_qr(Raster picture);
// find_qr of the page picture "{page}.png" in `folder`; none when it cannot be read.
std::optional<std::string> scan_page(const std::string& folder, std::uint64_t page);

}  // namespace tw
