#include "pane/pane.hpp"
#include "panel/log.hpp"

namespace drevel {

void openPane(const std::string& tool, const std::vector<std::string>&,
              std::optional<std::function<void(bool ok, std::string text)>> done) {
  log([&] { return "tool window " + tool; });
  if (done) (*done)(false, "It couldn't be made.");
}

}  // namespace drevel
