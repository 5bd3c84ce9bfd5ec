// What the osascript stand-in does for each embedded script. A failure is the script's message.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "engine/system.hpp"

namespace twp {

using tw::Result;

// Every page of every part, in order, into `output`.
Result<void> join_pdfs(std::span<const std::string> parts, const std::string& output);
// The PDF again with its pictures as JPEG at screen resolution.
Result<void> compress_pdf(const std::string& source, const std::string& output);
// An office document printed with the given paper and margins (points).
Result<void> document_to_pdf(const std::string& source, const std::string& output, std::span<const double, 6> setup);
// A web page printed on A4 landscape, fitted to the width.
Result<void> html_to_pdf(const std::string& page, const std::string& output);

}  // namespace twp
