#include "engine/qr.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <fmt/format.h>

#include "engine/picture.hpp"
#include "engine/resize.hpp"

namespace tw {
namespace {

using Reader = char* (*)(const unsigned char*, int, int);

// The reader lives in a module beside the helper tools, loaded on first use; a missing or broken
// module is reported as such, never as a picture without a code.
Result<Reader> qr_reader() {
  static const Result<Reader> reader = []() -> Result<Reader> {
    constexpr std::string_view NAME = "libtwqr.so";
    const std::string path = platform_folder() + "/" + std::string(NAME);
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    void* symbol = module ? dlsym(module, "tw_read_qr") : nullptr;
    if (symbol) return reinterpret_cast<Reader>(symbol);
    const char* why = dlerror();
    std::string cause = why ? why : "not found";
    // The loader names the module by its whole path; the name is enough beside the cause.
    if (cause.starts_with(path + ": ")) cause.erase(0, path.size() + 2);
    return std::unexpected(fmt::format("the QR reader {} can't be loaded: {}", NAME, cause));
  }();
  return reader;
}

}  // namespace

Result<QrText> find_qr(Raster picture) {
  auto read = qr_reader();
  if (!read) return std::unexpected(read.error());
  constexpr std::uint32_t CAP = 2000;
  if (std::max(picture.width, picture.height) > CAP) {
    Size size = fit_inside({picture.width, picture.height}, {CAP, CAP});
    picture = resize(picture, size.width, size.height, Filter::Triangle);
  }
  Raster gray = convert_layout(picture, Layout::Gray8);
  picture = Raster();
  if (gray.width == 0 || gray.height == 0) return std::nullopt;

  char* text = (*read)(gray.samples.data(), static_cast<int>(gray.width), static_cast<int>(gray.height));
  if (!text) return std::nullopt;
  std::string found = text;
  std::free(text);
  return found;
}

Result<QrText> scan_page(const std::string& folder, std::uint64_t page) {
  auto picture = open_picture(fmt::format("{}/{}.png", folder, page));
  if (!picture) return std::nullopt;
  return find_qr(std::move(*picture));
}

}  // namespace tw
