#include "main/strip.hpp"

#include "engine/pending.hpp"

namespace tw {

std::vector<Outcome> strip_info(std::span<const std::string> inputs) {
  return not_available_each(inputs, "removing photo information");
}

}  // namespace tw
