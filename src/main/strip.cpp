#include "main/strip.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <fmt/format.h>

#include "engine/paths.hpp"
#include "engine/picture.hpp"
#include "engine/publish.hpp"

namespace tw {
namespace {

using Data = std::span<const std::uint8_t>;

std::uint32_t be16(Data d, size_t p) { return static_cast<std::uint32_t>(d[p] << 8 | d[p + 1]); }
std::uint64_t be32(Data d, size_t p) {
  return std::uint64_t{d[p]} << 24 | std::uint64_t{d[p + 1]} << 16 | std::uint64_t{d[p + 2]} << 8 | d[p + 3];
}
std::uint64_t le32(Data d, size_t p) {
  return std::uint64_t{d[p + 3]} << 24 | std::uint64_t{d[p + 2]} << 16 | std::uint64_t{d[p + 1]} << 8 | d[p];
}

// Appends d[from, to), with `to` cut at the end of d.
void append(Bytes& out, Data d, size_t from, std::uint64_t to) {
  size_t end = static_cast<size_t>(std::min<std::uint64_t>(to, d.size()));
  if (from < end) out.insert(out.end(), d.begin() + static_cast<std::ptrdiff_t>(from), d.begin() + static_cast<std::ptrdiff_t>(end));
}

bool type_is(Data d, size_t p, const char (&name)[5]) { return std::memcmp(d.data() + p, name, 4) == 0; }

// The orientation the JPEG decoder reads from the file's EXIF data; 1 when it cannot tell.
int jpeg_orientation(Data data) {
  auto o = picture_orientation(data, PictureFormat::Jpeg);
  return o && *o >= 1 && *o <= 8 ? *o : 1;
}

enum class Kind { Jpeg, Png, WebP };

std::optional<Kind> kind_of(const std::string& path) {
  std::string ext = lower_extension(path);
  if (ext == "jpg" || ext == "jpeg") return Kind::Jpeg;
  if (ext == "png") return Kind::Png;
  if (ext == "webp") return Kind::WebP;
  return std::nullopt;
}

constexpr std::array<std::uint8_t, 8> PNG_SIGNATURE = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

Outcome strip_one(const std::string& input) {
  auto data = read_file(input);
  if (!data) return Outcome::fail(std::move(data.error()));
  const std::string name = file_name_of(input);
  const Data d = *data;

  const auto kind = kind_of(input);
  if (!kind) return Outcome::fail(fmt::format("{}: photo info comes out of JPG, PNG and WebP", name));
  Bytes copy;
  switch (*kind) {
    case Kind::Jpeg:
      if (d.size() < 2 || d[0] != 0xFF || d[1] != 0xD8) return Outcome::fail(fmt::format("{}: not a JPEG", name));
      copy = strip_jpeg(d, jpeg_orientation(d));
      break;
    case Kind::Png:
      if (d.size() < 8 || !std::equal(PNG_SIGNATURE.begin(), PNG_SIGNATURE.end(), d.begin()))
        return Outcome::fail(fmt::format("{}: not a PNG", name));
      copy = strip_png(d);
      break;
    case Kind::WebP:
      if (d.size() < 12 || !type_is(d, 0, "RIFF") || !type_is(d, 8, "WEBP"))
        return Outcome::fail(fmt::format("{}: not a WebP", name));
      copy = strip_webp(d);
      break;
  }

  const std::string ext = lower_extension(input);
  auto output = publish_bytes(input, " no info", ext, copy);
  if (!output) return Outcome::fail(std::move(output.error()));
  return Outcome::ok(saved_line(std::span(&input, 1), std::move(*output)));
}

}  // namespace

Bytes strip_jpeg(Data d, int orientation) {
  Bytes out;
  out.reserve(d.size() + 38);
  out.push_back(0xFF);
  out.push_back(0xD8);
  if (orientation >= 2 && orientation <= 8) {
    const std::uint8_t exif[36] = {
        0xFF, 0xE1, 0x00, 0x22, 'E',  'x',  'i',  'f',  0x00, 0x00, 'M',  'M',
        0x00, 0x2A, 0x00, 0x00, 0x00, 0x08, 0x00, 0x01, 0x01, 0x12, 0x00, 0x03,
        0x00, 0x00, 0x00, 0x01, 0x00, static_cast<std::uint8_t>(orientation), 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    };
    out.insert(out.end(), exif, exif + sizeof exif);
  }
  const size_t L = d.size();
  if (L < 6) {
    append(out, d, 2, L);
    return out;
  }
  std::uint64_t p = 2;
  while (p + 4 <= L) {
    if (d[p] != 0xFF) break;
    const std::uint8_t marker = d[p + 1];
    if (marker == 0xDA) break;
    const std::uint64_t end = p + 2 + be16(d, p + 2);
    // APP1 (EXIF, XMP), APP12, APP13 (IPTC, Photoshop) and comments go; everything else stays.
    if (marker != 0xE1 && marker != 0xEC && marker != 0xED && marker != 0xFE) append(out, d, p, end);
    p = end;
  }
  if (p < L) append(out, d, p, L);
  return out;
}

Bytes strip_png(Data d) {
  Bytes out(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(8, d.size())));
  const size_t L = d.size();
  if (L < 20) return out;
  std::uint64_t p = 8;
  while (p + 12 <= L) {
    const std::uint64_t end = std::min<std::uint64_t>(p + 12 + be32(d, p), L);
    const bool dropped = type_is(d, p + 4, "eXIf") || type_is(d, p + 4, "iTXt") || type_is(d, p + 4, "zTXt") ||
                         type_is(d, p + 4, "tEXt") || type_is(d, p + 4, "tIME");
    if (!dropped) append(out, d, p, end);
    p = end;
  }
  return out;
}

Bytes strip_webp(Data d) {
  Bytes out(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(12, d.size())));
  const size_t L = d.size();
  if (L >= 20) {
    std::uint64_t p = 12;
    while (p + 8 <= L) {
      const std::uint64_t z = le32(d, p + 4);
      const std::uint64_t end = std::min<std::uint64_t>(p + 8 + z + (z & 1), L);
      if (type_is(d, p, "VP8X")) {
        const size_t start = out.size();
        append(out, d, p, end);
        // Without the chunks, the flags must not promise EXIF (08) or XMP (04) any more.
        if (out.size() > start + 8) out[start + 8] &= 0xF3;
      } else if (!type_is(d, p, "EXIF") && !type_is(d, p, "XMP ")) {
        append(out, d, p, end);
      }
      p = end;
    }
  }
  if (out.size() >= 8) {
    const auto size = static_cast<std::uint32_t>(out.size() - 8);
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
  }
  return out;
}

std::vector<Outcome> strip_info(std::span<const std::string> inputs) {
  std::vector<Outcome> out;
  out.reserve(inputs.size());
  for (const auto& input : inputs) out.push_back(strip_one(input));
  return out;
}

}  // namespace tw
