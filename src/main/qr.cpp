#include "main/qr.hpp"

#include "engine/pending.hpp"

namespace tw {

std::vector<Outcome> scan_qr(std::span<const std::string> inputs) {
  return not_available_each(inputs, "reading QR codes");
}

Outcome make_qr(std::string_view, const std::string*) {
  return Outcome::fail("Making QR codes is not available yet");
}

}  // namespace tw
