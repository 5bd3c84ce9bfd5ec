// One PDF of pictures, one A4 page a picture.
#pragma once

#include <span>
#include <string>

#include "engine/system.hpp"

namespace tw {

Result<std::string> pictures_to_pdf(std::span<const std::string> paths);

}  // namespace tw
