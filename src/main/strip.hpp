// --strip: copies of photos without their photo information.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "engine/names.hpp"

namespace tw {

std::vector<Outcome> strip_info(std::span<const std::string> inputs);

}  // namespace tw
