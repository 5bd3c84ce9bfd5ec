// Reading QR codes from pictures and from page pictures of a PDF.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/raster.hpp"
#include "engine/system.hpp"

namespace tw {

// The text of a code, or none when there is no code that decodes.
using QrText = std::optional<std::string>;

// Scans at most 2000 pixels on the longer side, in gray; the text of the first code that decodes.
// Fails only when the QR reader itself cannot be loaded.
Result<QrText> find_qr(Raster picture);
// find_qr of the page picture "{page}.png" in `folder`; none when it cannot be read.
Result<QrText> scan_page(const std::string& folder, std::uint64_t page);

}  // namespace tw
