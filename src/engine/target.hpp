// The parsed value of --compress: a byte size to get under, a pixel box to fit into, or automatic.
#pragma once

#include <cstdint>

namespace tw {

struct CompressTarget {
  enum class Mode : std::uint32_t { Bytes = 0, Box = 1, Auto = 2 };
  Mode mode = Mode::Auto;
  std::uint64_t bytes = 0;   // Bytes
  std::uint32_t width = 0;   // Box
  std::uint32_t height = 0;  // Box

  static CompressTarget of_bytes(std::uint64_t n) { return {Mode::Bytes, n, 0, 0}; }
  static CompressTarget box(std::uint32_t w, std::uint32_t h) { return {Mode::Box, 0, w, h}; }
  static CompressTarget automatic() { return {}; }
  friend bool operator==(const CompressTarget&, const CompressTarget&) = default;
};

}  // namespace tw
