// Small text and path helpers of the front end.
#pragma once

#include <string>
#include <string_view>

namespace tw {

// Valid UTF-8 text without its leading and trailing Unicode white space.
std::string trim_white(std::string_view text);

// `base` and `rest` joined as path components: nothing is put after an empty or "/"-ended base.
std::string join_path(std::string_view base, std::string_view rest);

}  // namespace tw
