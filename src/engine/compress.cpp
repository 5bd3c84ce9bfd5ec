#include "engine/compress.hpp"

#include "engine/pending.hpp"

namespace tw {

std::vector<Outcome> compress_files(std::span<const std::string> inputs, const CompressTarget&) {
  return not_available_each(inputs, "compressing");
}

}  // namespace tw
