#include "engine/pdf.hpp"

#include "engine/pending.hpp"

namespace tw {

Result<std::string> pictures_to_pdf(std::span<const std::string> paths) {
  return std::unexpected(not_available(paths.front(), "making a PDF"));
}

}  // namespace tw
