// The QR reader, loaded by tw-convert only when it reads a code: ZXing and the C++ runtime it
// needs stay out of every other run's start-up (the panel starts tw-convert on every drag).
#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

#include <cstdlib>
#include <cstring>

extern "C" {

// The text of the first QR code in an 8-bit gray picture, as a malloc'd UTF-8 text; null when
// there is none.
__attribute__((visibility("default"))) char* tw_read_qr(const unsigned char* gray, int width, int height) {
  try {
    ZXing::ImageView view(gray, width, height, ZXing::ImageFormat::Lum);
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    hints.setTryHarder(true);
    hints.setTryRotate(true);
    // Every grid the detector finds comes back, failures too, in the detector's order.
    hints.setReturnErrors(true);
    for (const auto& result : ZXing::ReadBarcodes(view, hints)) {
      if (!result.isValid()) continue;
      const std::string text = result.text();
      char* out = static_cast<char*>(std::malloc(text.size() + 1));
      if (out) std::memcpy(out, text.c_str(), text.size() + 1);
      return out;
    }
  } catch (...) {
  }
  return nullptr;
}
}
