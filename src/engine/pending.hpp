// Outcomes for commands this build cannot carry out yet: a plain failure per input, never a
// success for work that was not done.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/names.hpp"

namespace tw {

inline std::string not_available(std::string_view path, std::string_view what) {
  return file_name_of(path) + ": " + std::string(what) + " is not available yet";
}

inline std::vector<Outcome> not_available_each(std::span<const std::string> inputs, std::string_view what) {
  std::vector<Outcome> out;
  for (const auto& in : inputs) out.push_back(Outcome::fail(not_available(in, what)));
  return out;
}

}  // namespace tw
