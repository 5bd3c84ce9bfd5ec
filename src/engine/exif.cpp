// The camera's orientation: where each container keeps its EXIF block, a small reader for the
// block's first IFD, and the eight transforms.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "engine/codecs.hpp"
#include "engine/picture.hpp"

namespace tw {
namespace codec {
namespace {

// Finds the orientation number, 1 to 8, in a picture's bytes and turns decoded pixels upright by
// it. picture_orientation picks a walker for the container; those for JPEG, PNG and WebP step over
// segments or chunks until they meet an EXIF block and hand it to exif_block_orientation, while a
// TIFF goes whole to the classic or the BigTIFF reader. An absent or out-of-range value gives 1,
// and a malformed block gives an error. orient then takes the number: 2 to 4 are flipped in place,
// 5 to 8 are copied into a new raster with the sides swapped.
const std::string DAMAGED = "the picture's exif data is damaged";

std::unexpected<std::string> damaged() { return std::unexpected(DAMAGED); }

// A buffer shorter than the text is no match, so callers may pass a tail of any length.
bool starts_with(In b, std::string_view s) {
  return b.size() >= s.size() && std::memcmp(b.data(), s.data(), s.size()) == 0;
}

// Some writers put the JPEG prefix in front of the block in PNG and WebP as well.
In drop_exif_prefix(In b) { return starts_with(b, std::string_view("Exif\0\0", 6)) ? b.subspan(6) : b; }

Result<int> jpeg_orientation(In b) {
  // Starts past the two-byte start-of-image marker. The loop asks for four bytes, a marker and its
  // length, which covers the reads up to b[at + 3].
  size_t at = 2;
  while (at + 4 <= b.size()) {
    if (b[at] != 0xFF) return 1;  // not a marker: the entropy decoder will judge the rest
    const std::uint8_t m = b[at + 1];
    if (m == 0xFF) { ++at; continue; }  // fill byte
    // These markers stand alone: they have no length field, and reading one would take the bytes
    // of the next marker for it.
    if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) { at += 2; continue; }
    if (m == 0xDA || m == 0xD9) return 1;  // image data starts: metadata comes before it
    // The length counts its own two bytes but not the marker: with len 10 the payload is the 8
    // bytes from at + 4, and the next marker is at at + 12.
    const size_t len = be16(&b[at + 2]);
    if (len < 2) return 1;
    // APP1 segments also carry other data, such as XMP, so one without the Exif prefix is stepped
    // over and the search goes on.
    if (m == 0xE1) {
      if (at + 2 + len > b.size()) {
        if (starts_with(b.subspan(at + 4), std::string_view("Exif\0\0", 6))) return damaged();
        return 1;
      }
      In seg = b.subspan(at + 4, len - 2);
      if (starts_with(seg, std::string_view("Exif\0\0", 6))) return exif_block_orientation(seg.subspan(6));
    }
    at += 2 + len;
  }
  return 1;
}

Result<int> png_orientation(In b) {
  size_t at = 8;
  while (at + 12 <= b.size()) {
    const std::uint64_t len = be32(&b[at]);
    const In type = b.subspan(at + 4, 4);
    // The loop condition keeps this subtraction from wrapping, and the test bounds len before it
    // is added to at. The 12 bytes are length, type and checksum.
    if (len > b.size() - at - 12) return 1;  // cut short: libpng reports that
    if (starts_with(type, "eXIf")) return exif_block_orientation(drop_exif_prefix(b.subspan(at + 8, len)));
    if (starts_with(type, "IEND")) return 1;
    at += 12 + len;
  }
  return 1;
}

Result<int> webp_orientation(In b) {
  size_t at = 12;
  while (at + 8 <= b.size()) {
    const std::uint64_t len = le32(&b[at + 4]);
    if (len > b.size() - at - 8) return 1;  // libwebp reports a cut-short file
    if (starts_with(b.subspan(at), "EXIF")) return exif_block_orientation(drop_exif_prefix(b.subspan(at + 8, len)));
    // RIFF chunks are padded to an even size that the length leaves out: a payload of 5 bytes
    // moves at by 14.
    at += 8 + len + (len & 1);
  }
  return 1;
}

}  // namespace

// The block is laid out like a small TIFF file whose offsets count from its own first byte, so
// callers must strip any prefix first. Only the first Orientation entry is looked at.
Result<int> exif_block_orientation(In t) {
  if (t.size() < 8) return damaged();
  bool little;
  if (t[0] == 'I' && t[1] == 'I') little = true;
  else if (t[0] == 'M' && t[1] == 'M') little = false;
  else return damaged();
  // Neither reader checks bounds; the size tests below must come before the reads they cover.
  auto u16 = [&](size_t at) { return little ? le16(&t[at]) : be16(&t[at]); };
  auto u32 = [&](size_t at) { return little ? le32(&t[at]) : be32(&t[at]); };
  if (u16(2) != 42) return damaged();
  const std::uint64_t ifd = u32(4);
  if (ifd < 8 || ifd + 2 > t.size()) return damaged();
  const std::uint64_t count = u16(ifd);
  // The whole entry table is checked once here, so the loop can read any of its 12-byte entries
  // freely.
  if (ifd + 2 + count * 12 > t.size()) return damaged();
  for (std::uint64_t i = 0; i < count; ++i) {
    const size_t e = ifd + 2 + i * 12;
    if (u16(e) != 0x0112) continue;
    const std::uint16_t type = u16(e + 2);
    int v;
    // A SHORT fills the first two bytes of the four-byte value field in either byte order. A LONG
    // is capped at 9 before the cast, so a huge value cannot turn negative and still falls outside
    // 1 to 8.
    if (type == 3) v = u16(e + 8);       // SHORT, the tag's own type
    else if (type == 4) v = static_cast<int>(std::min<std::uint32_t>(u32(e + 8), 9));  // LONG, seen in the wild
    else return 1;
    return v >= 1 && v <= 8 ? v : 1;
  }
  return 1;
}

// The Orientation tag of a BigTIFF file's first IFD: 64-bit offsets and counts, 20-byte entries.
Result<int> bigtiff_orientation(In t) {
  if (t.size() < 16) return damaged();
  const bool little = t[0] == 'I';
  auto u16 = [&](size_t at) { return little ? le16(&t[at]) : be16(&t[at]); };
  auto u64 = [&](size_t at) {
    const std::uint64_t a = little ? le32(&t[at]) : be32(&t[at]), b = little ? le32(&t[at + 4]) : be32(&t[at + 4]);
    return little ? b << 32 | a : a << 32 | b;
  };
  if (u16(2) != 43 || u16(4) != 8) return damaged();
  const std::uint64_t ifd = u64(8);
  if (ifd < 16 || ifd > t.size() || t.size() - ifd < 8) return damaged();
  const std::uint64_t count = u64(ifd);
  // Dividing the room left avoids count * 20, which could wrap with a 64-bit count and pass the
  // test.
  if (count > (t.size() - ifd - 8) / 20) return damaged();
  for (std::uint64_t i = 0; i < count; ++i) {
    const size_t e = ifd + 8 + i * 20;
    if (u16(e) != 0x0112) continue;
    const std::uint16_t type = u16(e + 2);
    int v;
    // The value follows the tag, the type and an eight-byte count, hence 12 where the classic
    // entry has 8.
    if (type == 3) v = u16(e + 12);
    else if (type == 4) v = static_cast<int>(std::min<std::uint32_t>(little ? le32(&t[e + 12]) : be32(&t[e + 12]), 9));
    else return 1;
    return v >= 1 && v <= 8 ? v : 1;
  }
  return 1;
}

}  // namespace codec

Result<int> picture_orientation(std::span<const std::uint8_t> bytes, PictureFormat format) {
  switch (format) {
    case PictureFormat::Jpeg: return codec::jpeg_orientation(bytes);
    case PictureFormat::Png: return codec::png_orientation(bytes);
    case PictureFormat::WebP: return codec::webp_orientation(bytes);
    // The version is 42 in a classic file and 43 in BigTIFF, with a zero as its other byte, so the
    // sum of the two bytes tells them apart in either byte order.
    case PictureFormat::Tiff: {
      // A TIFF file is itself the block; its first IFD holds the tag.
      auto o = bytes.size() >= 4 && bytes[2] + bytes[3] == 43 ? codec::bigtiff_orientation(bytes)
                                                              : codec::exif_block_orientation(bytes);
      if (!o) return std::unexpected(std::string("the tiff header is damaged"));
      return o;
    }
    default: return 1;
  }
}

namespace {

// Copies pixels of N bytes: the source of the output pixel (x, y) lies at o0 + x * ax + y * ay.
template <size_t N>
void remap(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t w, std::uint32_t h, std::ptrdiff_t o0,
           std::ptrdiff_t ax, std::ptrdiff_t ay) {
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* s = src + o0 + static_cast<std::ptrdiff_t>(y) * ay;
    for (std::uint32_t x = 0; x < w; ++x, s += ax, dst += N) std::memcpy(dst, s, N);
  }
}

// Mirrors and the half turn swap pixels of N bytes in place: no second buffer.
template <size_t N>
void flip(Raster& r, int orientation) {
  std::uint8_t* p = r.samples.data();
  const size_t w = r.width, h = r.height, row = r.row_bytes();
  auto swap_px = [](std::uint8_t* a, std::uint8_t* b) {
    std::uint8_t t[N];
    std::memcpy(t, a, N), std::memcpy(a, b, N), std::memcpy(b, t, N);
  };
  if (orientation == 4) {
    // Only the upper half is walked, since a full pass would swap each row back; the middle row of
    // an odd height stays put.
    for (size_t y = 0; y < h / 2; ++y) std::swap_ranges(p + y * row, p + (y + 1) * row, p + (h - 1 - y) * row);
  } else if (orientation == 3) {
    // A half turn reverses the pixel order, so the rows are taken as one run: in a 3 by 2 picture
    // 0 swaps with 5, 1 with 4 and 2 with 3. This needs rows without padding.
    for (size_t i = 0, n = w * h; i < n / 2; ++i) swap_px(p + i * N, p + (n - 1 - i) * N);
  } else {
    for (size_t y = 0; y < h; ++y)
      for (size_t x = 0; x < w / 2; ++x) swap_px(p + y * row + x * N, p + y * row + (w - 1 - x) * N);
  }
}

}  // namespace

Raster orient(Raster r, int orientation) {
  if (orientation < 2 || orientation > 8) return r;
  if (orientation <= 4) {
    switch (r.pixel_bytes()) {
      case 1: flip<1>(r, orientation); break;
      case 2: flip<2>(r, orientation); break;
      case 3: flip<3>(r, orientation); break;
      case 4: flip<4>(r, orientation); break;
      case 6: flip<6>(r, orientation); break;
      case 8: flip<8>(r, orientation); break;
      case 12: flip<12>(r, orientation); break;
      default: flip<16>(r, orientation); break;
    }
    return r;
  }
  const std::uint32_t w = r.width, h = r.height;
  Raster out;
  out.layout = r.layout;
  out.width = h;
  out.height = w;
  out.samples.resize(r.samples.size());
  // Must come before the corner offsets, where w - 1 would wrap for an empty picture.
  if (w == 0 || h == 0) return out;
  const std::ptrdiff_t px = static_cast<std::ptrdiff_t>(r.pixel_bytes());
  const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(r.row_bytes());
  const std::ptrdiff_t right = (w - 1) * px, bottom = static_cast<std::ptrdiff_t>(h - 1) * row;
  std::ptrdiff_t o0 = 0, ax = px, ay = row;
  // Each case names the source corner that becomes the output's top left, then the source steps
  // for one pixel right and one row down. For 6 on a 3 by 2 RGB picture, row is 9 and o0 is 9: the
  // first output row takes bytes 9 and 0, the left column read upwards.
  switch (orientation) {
    case 5: o0 = 0, ax = row, ay = px; break;                       // transpose
    case 6: o0 = bottom, ax = -row, ay = px; break;                 // quarter turn clockwise
    case 7: o0 = right + bottom, ax = -row, ay = -px; break;        // transverse
    case 8: o0 = right, ax = row, ay = -px; break;                  // quarter turn anticlockwise
  }
  const std::uint8_t* s = r.samples.data();
  std::uint8_t* d = out.samples.data();
  switch (px) {
    case 1: remap<1>(s, d, out.width, out.height, o0, ax, ay); break;
    case 2: remap<2>(s, d, out.width, out.height, o0, ax, ay); break;
    case 3: remap<3>(s, d, out.width, out.height, o0, ax, ay); break;
    case 4: remap<4>(s, d, out.width, out.height, o0, ax, ay); break;
    case 6: remap<6>(s, d, out.width, out.height, o0, ax, ay); break;
    case 8: remap<8>(s, d, out.width, out.height, o0, ax, ay); break;
    case 12: remap<12>(s, d, out.width, out.height, o0, ax, ay); break;
    default: remap<16>(s, d, out.width, out.height, o0, ax, ay); break;
  }
  return out;
}

}  // namespace tw
