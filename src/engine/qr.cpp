#include "engine/qr.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <fmt/format.h>

#include "engine/picture.hpp"
#include "engine/resize.hpp"
#include "engine/system.hpp"

namespace tw {

std::optional<std::string> find_qr(Raster picture) {
  constexpr std::uint32_t CAP = 2000;
  if (std::max(picture.width, picture.height) > CAP) {
    Size size = fit_inside({picture.width, picture.height}, {CAP, CAP});
    picture = resize(picture, size.width, size.height, Filter::Triangle);
  }
  Raster gray = convert_layout(picture, Layout::Gray8);
  picture = Raster();
  if (gray.width == 0 || gray.height == 0) return std::nullopt;

  using Reader = char* (*)(const unsigned char*, int, int);
  static Reader read = [] {
    void* module = dlopen((platform_folder() + "/libtwqr.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    return module ? reinterpret_cast<Reader>(dlsym(module, "tw_read_qr")) : nullptr;
  }();
  if (!read) return std::nullopt;
  char* text = read(gray.samples.data(), static_cast<int>(gray.width), static_cast<int>(gray.height));
  if (!text) return std::nullopt;
  std::string found = text;
  std::free(text);
  return found;
}

std::optional<std::string> scan_page(const std::string& folder, std::uint64_t page) {
  auto picture = open_picture(fmt::format("{}/{}.png", folder, page));
  if (!picture) return std::nullopt;
  return find_qr(std::move(*picture));
}

}  // namespace tw
