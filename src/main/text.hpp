// Small text helpers of the front end.
#pragma once

#include <string>
#include <string_view>

namespace tw {

// Valid UTF-8 text without its leading and trailing Unicode white space.
std::string trim_white(std::string_view text);

}  // namespace tw
