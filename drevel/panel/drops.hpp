// The options the panel offers for one drag, in order.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "panel/kinds.hpp"

namespace drevel {

// What the drop list asks the system about the dragged files; a test can script them.
struct DropChecks {
  std::function<bool(const std::string&)> hasSound;
  // true: needs a password; false: opens; none: does not open as a PDF.
  std::function<std::optional<bool>(const std::string&)> pdfLocked;
  bool ready = false;  // the tool pages are present
};
DropChecks systemChecks();

// At most 16 drops for the dragged files and the names tw-convert --targets printed for them.
std::vector<Drop> drops(const std::vector<std::string>& files, const std::vector<std::string>& targets);
std::vector<Drop> drops(const std::vector<std::string>& files, const std::vector<std::string>& targets,
                        const DropChecks& checks);

}  // namespace drevel
