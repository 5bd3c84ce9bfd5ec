// --to: each input converted on its own by the road its kind and the target choose.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/batch.hpp"
#include "engine/names.hpp"
#include "engine/system.hpp"

namespace tw {

// Several inputs at once (engine/batch); report gets each Outcome in input order as it is ready.
std::vector<Outcome> convert_files(std::span<const std::string> inputs, std::string_view target,
                                   const BatchReport& report = {});
// The output path, or a message for the user.
Result<std::string> convert_file(const std::string& input, std::string_view target);

}  // namespace tw
