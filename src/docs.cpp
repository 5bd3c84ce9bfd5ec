#include "docs.hpp"

namespace tw {

Result<void> document_to_pdf(const std::string&, std::string_view, const std::string&) {
  return std::unexpected("printing documents is not available yet");
}

Result<std::string> pdf_to_images(const std::string&, std::string_view) {
  return std::unexpected("turning PDF pages into pictures is not available yet");
}

Result<std::string> slides_to_images(const std::string&, std::string_view) {
  return std::unexpected("turning slides into pictures is not available yet");
}

}  // namespace tw
