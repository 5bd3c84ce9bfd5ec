#include "main/strip.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <fmt/format.h>
#include <zlib.h>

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

// The orientation the decoder reads from the file's EXIF data; 1 when it cannot tell.
int orientation_of(Data data, PictureFormat format) {
  auto o = picture_orientation(data, format);
  return o && *o >= 1 && *o <= 8 ? *o : 1;
}

bool turns(int orientation) { return orientation >= 2 && orientation <= 8; }

// An EXIF block (big-endian TIFF header, one IFD) that holds only the Orientation tag.
constexpr size_t ORIENTATION_TIFF_BYTES = 26;
std::array<std::uint8_t, ORIENTATION_TIFF_BYTES> orientation_tiff(int orientation) {
  return {'M',  'M',  0x00, 0x2A, 0x00, 0x00, 0x00, 0x08, 0x00, 0x01, 0x01, 0x12, 0x00,
          0x03, 0x00, 0x00, 0x00, 0x01, 0x00, static_cast<std::uint8_t>(orientation), 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
}

void put_be32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
void put_le32(Bytes& out, std::uint32_t v) {
  for (int s = 0; s < 32; s += 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// The eXIf chunk that keeps a PNG's orientation: length, type, the block, CRC over type and block.
void append_png_orientation(Bytes& out, int orientation) {
  const auto tiff = orientation_tiff(orientation);
  put_be32(out, ORIENTATION_TIFF_BYTES);
  const size_t type_at = out.size();
  out.insert(out.end(), {'e', 'X', 'I', 'f'});
  out.insert(out.end(), tiff.begin(), tiff.end());
  put_be32(out, static_cast<std::uint32_t>(crc32(0, out.data() + type_at, static_cast<uInt>(out.size() - type_at))));
}

// The canvas of a WebP without VP8X, from its first VP8 or VP8L frame header: width, height and
// whether the lossless frame uses alpha. None when no frame header can be read.
struct Canvas {
  std::uint32_t width, height;
  bool alpha;
};
std::optional<Canvas> simple_webp_canvas(Data d) {
  for (size_t p = 12; p + 8 <= d.size();) {
    const std::uint64_t z = le32(d, p + 4);
    const size_t at = p + 8;
    if (type_is(d, p, "VP8 ") && z >= 10 && at + 10 <= d.size() && d[at + 3] == 0x9D && d[at + 4] == 0x01 &&
        d[at + 5] == 0x2A)
      return Canvas{(d[at + 6] | d[at + 7] << 8) & 0x3FFFu, (d[at + 8] | d[at + 9] << 8) & 0x3FFFu, false};
    if (type_is(d, p, "VP8L") && z >= 5 && at + 5 <= d.size() && d[at] == 0x2F) {
      const std::uint64_t bits = le32(d, at + 1);
      return Canvas{static_cast<std::uint32_t>(bits & 0x3FFF) + 1, static_cast<std::uint32_t>(bits >> 14 & 0x3FFF) + 1,
                    (bits >> 28 & 1) != 0};
    }
    p += 8 + z + (z & 1);
  }
  return std::nullopt;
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
      copy = strip_jpeg(d, orientation_of(d, PictureFormat::Jpeg));
      break;
    case Kind::Png:
      if (d.size() < 8 || !std::equal(PNG_SIGNATURE.begin(), PNG_SIGNATURE.end(), d.begin()))
        return Outcome::fail(fmt::format("{}: not a PNG", name));
      copy = strip_png(d, orientation_of(d, PictureFormat::Png));
      break;
    case Kind::WebP:
      if (d.size() < 12 || !type_is(d, 0, "RIFF") || !type_is(d, 8, "WEBP"))
        return Outcome::fail(fmt::format("{}: not a WebP", name));
      copy = strip_webp(d, orientation_of(d, PictureFormat::WebP));
      break;
  }

  const std::string ext = lower_extension(input);
  // The picture data is the input's own, damage and all: the copy is only checked to be on the disk.
  auto output = publish_bytes(input, " no info", ext, copy, Check::Written);
  if (!output) return Outcome::fail(std::move(output.error()));
  return Outcome::ok(saved_line(std::span(&input, 1), std::move(*output)));
}

}  // namespace

Bytes strip_jpeg(Data d, int orientation) {
  Bytes out;
  out.reserve(d.size() + 38);
  out.push_back(0xFF);
  out.push_back(0xD8);
  if (turns(orientation)) {
    const auto tiff = orientation_tiff(orientation);
    out.insert(out.end(), {0xFF, 0xE1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0x00, 0x00});
    out.insert(out.end(), tiff.begin(), tiff.end());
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

Bytes strip_png(Data d, int orientation) {
  Bytes out(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(8, d.size())));
  const size_t L = d.size();
  if (L < 20) return out;
  std::uint64_t p = 8;
  while (p + 12 <= L) {
    const std::uint64_t end = std::min<std::uint64_t>(p + 12 + be32(d, p), L);
    const bool dropped = type_is(d, p + 4, "eXIf") || type_is(d, p + 4, "iTXt") || type_is(d, p + 4, "zTXt") ||
                         type_is(d, p + 4, "tEXt") || type_is(d, p + 4, "tIME");
    if (!dropped) append(out, d, p, end);
    // A turned photo keeps its turn: eXIf must come before the picture data, and IHDR first of all.
    if (p == 8 && end == p + 12 + be32(d, p) && type_is(d, p + 4, "IHDR") && turns(orientation))
      append_png_orientation(out, orientation);
    p = end;
  }
  return out;
}

Bytes strip_webp(Data d, int orientation) {
  Bytes out(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(12, d.size())));
  const size_t L = d.size();
  // A turned photo keeps its turn in an EXIF chunk, which only a VP8X header can announce; a simple
  // file gets one made from its frame header, so that its readers still know the canvas.
  const bool extended = L >= 20 && type_is(d, 12, "VP8X");
  std::optional<Canvas> canvas;
  if (turns(orientation) && !extended && L >= 20) canvas = simple_webp_canvas(d);
  const bool keep_turn = turns(orientation) && (extended || canvas);
  if (canvas) {
    out.insert(out.end(), {'V', 'P', '8', 'X', 10, 0, 0, 0, static_cast<std::uint8_t>(canvas->alpha ? 0x18 : 0x08), 0, 0, 0});
    for (std::uint32_t side : {canvas->width - 1, canvas->height - 1})
      for (int s = 0; s < 24; s += 8) out.push_back(static_cast<std::uint8_t>(side >> s));
  }
  if (L >= 20) {
    std::uint64_t p = 12;
    while (p + 8 <= L) {
      const std::uint64_t z = le32(d, p + 4);
      const std::uint64_t end = std::min<std::uint64_t>(p + 8 + z + (z & 1), L);
      if (type_is(d, p, "VP8X")) {
        const size_t start = out.size();
        append(out, d, p, end);
        // Without the chunks, the flags must not promise EXIF (08) or XMP (04) any more.
        if (out.size() > start + 8) out[start + 8] = (out[start + 8] & 0xF3) | (keep_turn ? 0x08 : 0x00);
      } else if (!type_is(d, p, "EXIF") && !type_is(d, p, "XMP ")) {
        append(out, d, p, end);
        // A last chunk of odd size that lacks its pad byte gets it, so that a chunk after it
        // starts where readers look for it.
        if ((z & 1) && p + 8 + z == L) out.push_back(0);
      }
      p = end;
    }
  }
  if (keep_turn) {
    const auto tiff = orientation_tiff(orientation);
    out.insert(out.end(), {'E', 'X', 'I', 'F'});
    put_le32(out, ORIENTATION_TIFF_BYTES);
    out.insert(out.end(), tiff.begin(), tiff.end());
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
