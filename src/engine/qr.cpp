#define ZX_USE_UTF8 1
#include "engine/qr.hpp"

#include <ZXing/ReadBarcode.h>
#include <fmt/format.h>

#include "engine/picture.hpp"
#include "engine/resize.hpp"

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

  ZXing::ImageView view(gray.samples.data(), static_cast<int>(gray.width), static_cast<int>(gray.height),
                        ZXing::ImageFormat::Lum);
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  hints.setTryHarder(true);
  hints.setTryRotate(true);
  // Every grid the detector finds comes back, failures too, in the detector's order.
  hints.setReturnErrors(true);
  for (const auto& result : ZXing::ReadBarcodes(view, hints))
    if (result.isValid()) return result.text();
  return std::nullopt;
}

std::optional<std::string> scan_page(const std::string& folder, std::uint64_t page) {
  auto picture = open_picture(fmt::format("{}/{}.png", folder, page));
  if (!picture) return std::nullopt;
  return find_qr(std::move(*picture));
}

}  // namespace tw
