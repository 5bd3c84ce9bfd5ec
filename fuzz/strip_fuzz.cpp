// Outside bytes into the three strip walks. None fails; each copy keeps its format's first bytes,
// grows by at most the minimal EXIF block (and, for a simple WebP, the VP8X header it needs), and
// stripping a copy again with the same turn changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "main/strip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const int orientation = 1 + data[0] % 8;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);

  // The callers hand over only what begins like the format; so does this.
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xD8) {
    auto copy = tw::strip_jpeg(bytes, orientation);
    if (copy.size() < 2 || copy[0] != 0xFF || copy[1] != 0xD8 || copy.size() > bytes.size() + 36) __builtin_trap();
    if (tw::strip_jpeg(copy, 1) != tw::strip_jpeg(bytes, 1)) __builtin_trap();
  }
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), "\x89PNG\r\n\x1a\n", 8) == 0) {
    auto copy = tw::strip_png(bytes, orientation);
    if (copy.size() > bytes.size() + 12 + 26 || std::memcmp(copy.data(), bytes.data(), 8) != 0) __builtin_trap();
    // Stripping again changes nothing for a PNG that starts with its header, as every PNG must;
    // one that does not gets no turn kept the first time, which the header first in the copy allows.
    const bool header_first = bytes.size() >= 16 && std::memcmp(bytes.data() + 12, "IHDR", 4) == 0;
    if (header_first && tw::strip_png(copy, orientation) != copy) __builtin_trap();
  }
  if (bytes.size() >= 12 && std::memcmp(bytes.data(), "RIFF", 4) == 0 && std::memcmp(bytes.data() + 8, "WEBP", 4) == 0) {
    auto copy = tw::strip_webp(bytes, orientation);
    if (copy.size() < 12 || copy.size() > bytes.size() + 1 + 18 + 8 + 26) __builtin_trap();
    const std::uint32_t riff = copy[4] | copy[5] << 8 | copy[6] << 16 | static_cast<std::uint32_t>(copy[7]) << 24;
    if (riff != copy.size() - 8) __builtin_trap();
    // Stripping again changes nothing where the chunks tile the file and VP8X, if any, comes first
    // at its own size (as the format has it); a
    // chunk that claims more than is left takes in whatever follows it, the kept turn too.
    bool tiled = true;
    for (std::size_t p = 12; tiled && p < bytes.size();) {
      if (!(tiled = p + 8 <= bytes.size())) break;
      const std::size_t z = bytes[p + 4] | bytes[p + 5] << 8 | bytes[p + 6] << 16 | std::size_t{bytes[p + 7]} << 24;
      tiled = z <= bytes.size() - p - 8 && (std::memcmp(bytes.data() + p, "VP8X", 4) != 0 || (z == 10 && p == 12));
      p += 8 + z + (z & 1);
    }
    if (tiled && tw::strip_webp(copy, orientation) != copy) __builtin_trap();
  }
  return 0;
}
