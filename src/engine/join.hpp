// One PDF made of PDFs and pictures, in the order given.
#pragma once

#include <span>
#include <string>

#include "engine/system.hpp"

namespace tw {

Result<std::string> join_pdf(std::span<const std::string> paths);

}  // namespace tw
