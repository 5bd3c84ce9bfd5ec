#include "engine/join.hpp"

#include "engine/pending.hpp"

namespace tw {

Result<std::string> join_pdf(std::span<const std::string> paths) {
  return std::unexpected(not_available(paths.front(), "joining PDFs"));
}

}  // namespace tw
