#pragma once

#include <string_view>

#include "engine/system.hpp"
#include "engine/target.hpp"

namespace tw {

// Reads the value after --compress ("200 KB", "2mb", "1080", "1920x1080", "auto"); refuses with
// a message that quotes the value as it was typed.
Result<CompressTarget> parse_compress_target(std::string_view value);

}  // namespace tw
