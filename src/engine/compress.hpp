// --compress: smaller copies towards a byte size or a pixel box.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "engine/names.hpp"
#include "engine/target.hpp"

namespace tw {

std::vector<Outcome> compress_files(std::span<const std::string> inputs, const CompressTarget& target);

}  // namespace tw
