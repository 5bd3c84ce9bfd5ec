#include "engine/picture.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "engine/names.hpp"
#include "engine/process.hpp"

namespace tw {

std::optional<Bytes> sips_jpeg(const std::string& path) {
  auto temp = temp_item(".jpg");
  if (!temp) return std::nullopt;
  // A leftover of an earlier process with our id would make sips refuse to write.
  unlink(temp->c_str());
  auto run = run_process("sips", {"-s", "format", "jpeg", "-s", "formatOptions", "best", tool_argument(path), "--out", *temp});
  auto data = read_file(*temp);
  unlink(temp->c_str());
  if (!exited_ok(run) || !data) return std::nullopt;
  return std::move(*data);
}

std::string unreadable_text(std::string_view name, std::string_view decode_error) {
  // A valid picture over the limit is not damaged; the refusal already says how large it is.
  if (is_too_large(decode_error))
    return fmt::format("{}: too large to open{}", name, decode_error.substr(decode_error.find(" (")));
  return fmt::format("{}: not a picture, or it is damaged", name);
}

Result<Raster> open_picture(const std::string& path) {
  const std::string name = file_name_of(path);
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(fmt::format("{}: {}", name, bytes.error()));
  auto first = decode_picture(*bytes);
  if (first) return first;
  *bytes = {};

  // What the engine cannot read, sips may turn into a JPEG it can.
  if (auto converted = sips_jpeg(path)) {
    auto r = decode_picture(*converted);
    if (!r) return std::unexpected(fmt::format("{}: {}", name, r.error()));
    return r;
  }
  return std::unexpected(unreadable_text(name, first.error()));
}

}  // namespace tw
