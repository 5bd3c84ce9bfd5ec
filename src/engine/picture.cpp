#include "engine/picture.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "engine/names.hpp"
#include "engine/process.hpp"

namespace tw {

Result<Raster> open_picture(const std::string& path) {
  const std::string name = file_name_of(path);
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(fmt::format("{}: {}", name, bytes.error()));
  if (auto r = decode_picture(*bytes)) return r;

  // What the engine cannot read, sips may turn into a JPEG it can.
  auto temp = temp_item(".jpg");
  if (!temp) return std::unexpected(fmt::format("{}: {}", name, temp.error()));
  bool good = exited_ok(run_process("sips", {"-s", "format", "jpeg", "-s", "formatOptions", "best", path, "--out", *temp}));
  auto converted = read_file(*temp);
  unlink(temp->c_str());
  if (good && converted) {
    auto r = decode_picture(*converted);
    if (!r) return std::unexpected(fmt::format("{}: {}", name, r.error()));
    return r;
  }
  return std::unexpected(fmt::format("{}: not a picture, or it is damaged", name));
}

}  // namespace tw
