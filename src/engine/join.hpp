// One PDF made of PDFs and pictures, in the order given.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "engine/system.hpp"

namespace tw {

// The joined PDF beside the first input, or the message of the first input that failed.
Result<std::string> join_pdf(std::span<const std::string> paths);

// The PDF that stands for input `position` in the join: a PDF itself, a picture as a one-page PDF
// made in `join_folder`. Nothing, with `failure` set, when it fails.
std::optional<std::string> join_part(const std::string& input, size_t position, const std::string& join_folder,
                                     std::optional<std::string>& failure);

}  // namespace tw
