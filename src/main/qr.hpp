// --scan-qr and --qr: QR codes read to the clipboard, and QR code pictures made from text.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/names.hpp"

namespace tw {

std::vector<Outcome> scan_qr(std::span<const std::string> inputs);
// `beside`: the item whose folder gets the picture; none for the Downloads folder.
Outcome make_qr(std::string_view text, const std::string* beside);
// The name part of a QR picture's file: up to 40 letters, digits, "-" and "." of the text (after
// its last "://", before any "#", "/" or "?").
std::string qr_slug(std::string_view text);

}  // namespace tw
