#include "engine/convert.hpp"

#include "engine/kinds.hpp"
#include "engine/pending.hpp"

namespace tw {

std::vector<Outcome> convert_files(std::span<const std::string> inputs, std::string_view target) {
  std::vector<Outcome> out;
  for (const auto& in : inputs) {
    auto made = convert_file(in, target);
    out.push_back(made ? Outcome::ok(saved_line(std::span(&in, 1), *made)) : Outcome::fail(made.error()));
  }
  return out;
}

Result<std::string> convert_file(const std::string& input, std::string_view) {
  if (file_kind(input) == FileKind::Other) return std::unexpected(file_name_of(input) + ": can't read this kind of file");
  return std::unexpected(not_available(input, "converting"));
}

}  // namespace tw
