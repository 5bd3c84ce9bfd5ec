// --compress: smaller copies towards a byte size or a pixel box, named with " small".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/batch.hpp"
#include "engine/names.hpp"
#include "engine/publish.hpp"
#include "engine/system.hpp"
#include "engine/target.hpp"

namespace tw {

// Several inputs at once (engine/batch); report gets each Outcome in input order as it is ready.
std::vector<Outcome> compress_files(std::span<const std::string> inputs, const CompressTarget& target,
                                    const BatchReport& report = {});

// The copy is published only when it is really smaller than the input (and passes `check`);
// otherwise it is discarded and the message names the input. `message` is the failure of the
// step that made the copy, if any.
Result<std::string> keep_if_smaller(const std::string& input, Pending& output, Check check,
                                    std::optional<std::string> message);

// "150 KB" up to 999,999 bytes, else "2 MB", "1.5 MB".
std::string size_text(std::uint64_t n);

}  // namespace tw
