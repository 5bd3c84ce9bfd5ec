// A camera raw file for the tests, written here as a DNG.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace twtest::raw {

inline void le(std::string& s, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s += static_cast<char>(v >> (8 * i) & 255);
}

struct Entry {
  std::uint16_t tag, type;  // 1 BYTE, 2 ASCII, 3 SHORT, 4 LONG, 5 RATIONAL, 10 SRATIONAL
  std::uint32_t count;
  std::string data;  // little-endian values
};

inline Entry shorts(std::uint16_t tag, std::vector<std::uint32_t> v) {
  std::string d;
  for (auto x : v) le(d, x, 2);
  return {tag, 3, static_cast<std::uint32_t>(v.size()), d};
}
inline Entry longs(std::uint16_t tag, std::vector<std::uint32_t> v) {
  std::string d;
  for (auto x : v) le(d, x, 4);
  return {tag, 4, static_cast<std::uint32_t>(v.size()), d};
}
inline Entry bytes(std::uint16_t tag, std::vector<std::uint8_t> v) {
  return {tag, 1, static_cast<std::uint32_t>(v.size()), std::string(v.begin(), v.end())};
}
inline Entry ascii(std::uint16_t tag, const std::string& text) {
  return {tag, 2, static_cast<std::uint32_t>(text.size() + 1), text + '\0'};
}
inline Entry rationals(std::uint16_t tag, std::uint16_t type, std::vector<double> v) {
  std::string d;
  for (double x : v) le(d, static_cast<std::uint32_t>(static_cast<std::int32_t>(x * 10000)), 4), le(d, 10000, 4);
  return {tag, type, static_cast<std::uint32_t>(v.size()), d};
}

// One IFD placed at `at`: its entries sorted by tag, values that do not fit in four bytes after it.
inline std::string ifd(std::vector<Entry> entries, std::uint32_t at) {
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
  std::string head, tail;
  le(head, entries.size(), 2);
  const std::uint32_t data_at = at + 2 + 12 * static_cast<std::uint32_t>(entries.size()) + 4;
  for (const auto& e : entries) {
    le(head, e.tag, 2), le(head, e.type, 2), le(head, e.count, 4);
    if (e.data.size() <= 4) {
      head += e.data + std::string(4 - e.data.size(), '\0');
    } else {
      le(head, data_at + tail.size(), 4);
      tail += e.data + std::string(e.data.size() % 2, '\0');
    }
  }
  le(head, 0, 4);
  return head + tail;
}

// A DNG as cameras and converters write it: a small green preview first, the sensor data (RGGB,
// 16 bits) in a sub-IFD. The scene is 64 x 48 as stored, blue with a yellow corner top left, and
// the camera was turned: Orientation 6.
inline std::string dng() {
  const std::uint32_t W = 64, H = 48, PW = 16, PH = 12;
  std::string preview, raw;
  for (std::uint32_t i = 0; i < PW * PH; ++i) preview += std::string("\x00\xC0\x00", 3);
  for (std::uint32_t y = 0; y < H; ++y)
    for (std::uint32_t x = 0; x < W; ++x) {
      const bool corner = x < 16 && y < 16;
      const double rgb[3] = {corner ? 0.8 : 0.05, corner ? 0.8 : 0.05, corner ? 0.05 : 0.6};
      const int c = (y % 2) * 2 + x % 2 == 0 ? 0 : (y % 2) * 2 + x % 2 == 3 ? 2 : 1;
      le(raw, static_cast<std::uint32_t>(rgb[c] * 4095), 2);
    }
  const std::uint32_t preview_at = 8, raw_at = preview_at + static_cast<std::uint32_t>(preview.size());
  const std::uint32_t ifd0_at = raw_at + static_cast<std::uint32_t>(raw.size());
  // XYZ to camera: the camera sees linear sRGB.
  const std::vector<double> xyz_to_cam = {3.2406, -1.5372, -0.4986, -0.9689, 1.8758, 0.0415, 0.0557, -0.2040, 1.0570};
  auto ifd0_with = [&](std::uint32_t sub_at) {
    return ifd({longs(254, {1}), longs(256, {PW}), longs(257, {PH}), shorts(258, {8, 8, 8}), shorts(259, {1}),
                shorts(262, {2}), ascii(271, "Tarnwick"), ascii(272, "Test camera"), longs(273, {preview_at}),
                shorts(274, {6}), shorts(277, {3}), longs(278, {PH}), longs(279, {PW * PH * 3}), longs(330, {sub_at}),
                bytes(50706, {1, 4, 0, 0}), ascii(50708, "Tarnwick Test camera"),
                rationals(50721, 10, xyz_to_cam), rationals(50728, 5, {1, 1, 1}), shorts(50778, {21})},
               ifd0_at);
  };
  const std::uint32_t raw_ifd_at = ifd0_at + static_cast<std::uint32_t>(ifd0_with(0).size());
  const std::string raw_ifd =
      ifd({longs(254, {0}), longs(256, {W}), longs(257, {H}), shorts(258, {16}), shorts(259, {1}), shorts(262, {32803}),
           longs(273, {raw_at}), shorts(277, {1}), longs(278, {H}), longs(279, {static_cast<std::uint32_t>(raw.size())}),
           shorts(284, {1}), shorts(33421, {2, 2}), bytes(33422, {0, 1, 1, 2}), longs(50714, {0}), longs(50717, {4095})},
          raw_ifd_at);
  std::string file = "II*";
  file += '\0';
  le(file, ifd0_at, 4);
  return file + preview + raw + ifd0_with(raw_ifd_at) + raw_ifd;
}

}  // namespace twtest::raw
