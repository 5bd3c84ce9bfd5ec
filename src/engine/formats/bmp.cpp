// Windows bitmaps: the file header and the device-independent bitmap inside it, which icons share;
// written as 32-bit BGRA with an alpha mask.
#include <algorithm>
#include <array>
#include <bit>

#include "engine/codecs.hpp"
#include "engine/formats/support.hpp"
#include "engine/picture.hpp"

namespace tw::codec {
namespace {

// Reads a bitmap into an RGB or RGBA raster and writes one as 32-bit BGRA. decode_bmp strips the
// file header and calls decode_dib, which can also be told that the data belongs to an icon. There
// read_header settles size, masks, palette and pixel position, the size checks run before the
// raster is made, and then either read_rle or the plain row loop stores pixels through Writer,
// which handles the row order. Transparency is settled last, because it depends on whether any
// pixel had a nonzero alpha. encode_bmp stands apart and shares none of these steps.
constexpr std::uint32_t BI_RGB = 0, BI_RLE8 = 1, BI_RLE4 = 2, BI_BITFIELDS = 3, BI_ALPHABITFIELDS = 6;

// One channel of a packed 16- or 32-bit pixel, scaled to 8 bits.
struct Channel {
  std::uint32_t mask = 0, shift = 0, max = 0;
  // A zero mask leaves max at 0; get returns the absent value before it would divide by that.
  explicit Channel(std::uint32_t m) : mask(m) {
    if (m) shift = static_cast<std::uint32_t>(std::countr_zero(m)), max = m >> shift;
  }
  std::uint8_t get(std::uint32_t px, std::uint8_t absent) const {
    if (!mask) return absent;
    // Widened to 64 bits because a mask may cover all 32, and v * 255 would then overflow. Adding
    // max / 2 rounds to nearest: for mask 0x7C00 max is 31, and a value of 16 gives (4080 + 15) /
    // 31 = 132.
    const std::uint64_t v = (px & mask) >> shift;
    return static_cast<std::uint8_t>((v * 255 + max / 2) / max);
  }
};

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
};

// The header in one form, whichever variant it came from. For an icon, rows counts the colour rows
// alone.
struct Dib {
  std::uint32_t w = 0, rows = 0;
  bool top_down = false;
  int bpp = 0;
  std::uint32_t compression = BI_RGB;
  std::array<Rgb, 256> palette{};
  std::array<std::uint32_t, 4> masks{};  // red, green, blue, alpha
  std::uint64_t pixels = 0;               // where the rows start, from the header
};

// Positions count from the start of the DIB, not of the file. pixels_at is where the caller
// believes the rows start; without it they follow the colour table.
Result<Dib> read_header(In d, std::optional<std::uint64_t> pixels_at, bool icon) {
  if (d.size() < 12) return fail("the bmp data is cut short");
  const std::uint32_t hs = le32(&d[0]);
  // Signed and 64 bits wide, so a negative height can be negated below even at the lowest 32-bit
  // value.
  std::int64_t w, h;
  Dib dib;
  std::uint32_t colours_used = 0;
  bool header_masks = false;
  if (hs == 12) {
    w = le16(&d[4]), h = static_cast<std::int16_t>(le16(&d[6])), dib.bpp = le16(&d[10]);
  } else if (hs == 40 || hs == 52 || hs == 56 || hs == 64 || hs == 108 || hs == 124) {
    if (d.size() < hs) return fail("the bmp data is cut short");
    w = static_cast<std::int32_t>(le32(&d[4])), h = static_cast<std::int32_t>(le32(&d[8]));
    dib.bpp = le16(&d[14]);
    dib.compression = le32(&d[16]);
    colours_used = le32(&d[32]);
    // In this header variant the numbers from 3 up stand for other compressions than bit fields.
    if (hs == 64 && dib.compression >= BI_BITFIELDS) return fail("this bmp compression is not supported");
    if (hs >= 52) {
      header_masks = true;
      for (int i = 0; i < (hs >= 56 ? 4 : 3); ++i) dib.masks[i] = le32(&d[40 + 4 * i]);
    }
  } else {
    return fail("the bmp header is damaged");
  }
  std::uint64_t at = hs;
  const bool fields = dib.compression == BI_BITFIELDS || dib.compression == BI_ALPHABITFIELDS;
  // A 40-byte header has no room for masks, so they follow it and push the colour table back: with
  // four masks at goes from 40 to 56.
  if (fields && !header_masks) {
    const int n = dib.compression == BI_ALPHABITFIELDS ? 4 : 3;
    if (at + 4 * n > d.size()) return fail("the bmp data is cut short");
    for (int i = 0; i < n; ++i) dib.masks[i] = le32(&d[at + 4 * i]);
    at += 4 * n;
  }
  if (icon) h /= 2;  // the colour rows and the mask rows
  // A negative height means rows stored from the top down, which is refused for icons.
  if (w <= 0 || h == 0 || (icon && h < 0)) return fail("the bmp header is damaged");
  dib.w = static_cast<std::uint32_t>(w);
  dib.top_down = h < 0;
  dib.rows = static_cast<std::uint32_t>(h < 0 ? -h : h);

  const int bpp = dib.bpp;
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
    return fail("this bmp bit depth is not supported");
  const std::uint32_t c = dib.compression;
  const bool fits = c == BI_RGB || (c == BI_RLE8 && bpp == 8) || (c == BI_RLE4 && bpp == 4) ||
                    (fields && (bpp == 16 || bpp == 32));
  if (!fits) return fail("this bmp compression is not supported");
  if (!fields) {
    // Without bit fields the masks of a long header mean nothing.
    dib.masks = bpp == 16 ? std::array<std::uint32_t, 4>{0x7C00, 0x03E0, 0x001F, 0}
                          : std::array<std::uint32_t, 4>{0xFF0000, 0xFF00, 0xFF, 0xFF000000};
  }

  const std::uint64_t entry = hs == 12 ? 3 : 4;
  // A count of zero means a full table for 8 bits or less, such as 16 entries for 4 bits, and none
  // above that. A deeper picture may still state a table, which has to be skipped to reach the
  // pixels.
  const std::uint64_t in_file = colours_used ? colours_used : (bpp <= 8 ? 1u << bpp : 0);
  if (in_file > 65536) return fail("the bmp header is damaged");
  if (at + in_file * entry > d.size()) return fail("the bmp data is cut short");
  // Entries past 256 are skipped over but not kept. Those the file leaves out stay black, so an
  // index of up to 8 bits is always inside the array.
  for (std::uint64_t i = 0; i < std::min<std::uint64_t>(in_file, 256); ++i) {
    const std::uint8_t* p = &d[at + i * entry];
    dib.palette[i] = {p[2], p[1], p[0]};
  }
  // A stated position inside the header or masks is ignored in favour of the end of the colour
  // table.
  dib.pixels = pixels_at && *pixels_at >= at ? *pixels_at : at + in_file * entry;
  if (dib.pixels > d.size()) return fail("the bmp data is cut short");
  return dib;
}

// Holds references to the raster and the header, so both must outlive it.
class Writer {
 public:
  Writer(Raster& r, const Dib& d) : r_(r), d_(d), ch_(channels_of(r.layout)) {}
  // (x, y) in the file's row order.
  std::uint8_t* at(std::uint32_t x, std::uint32_t y) {
    // Bottom-up files store the last row first: with 4 rows, y 0 lands in raster row 3.
    const std::uint32_t row = d_.top_down ? y : d_.rows - 1 - y;
    return r_.samples.data() + static_cast<size_t>(row) * r_.row_bytes() + static_cast<size_t>(x) * ch_;
  }
  void put(std::uint32_t x, std::uint32_t y, Rgb c, std::uint8_t a = 255) {
    // read_rle relies on this test: its runs and jumps can carry x or y past the picture, and such
    // pixels are dropped.
    if (x >= d_.w || y >= d_.rows) return;
    std::uint8_t* p = at(x, y);
    p[0] = c.r, p[1] = c.g, p[2] = c.b;
    if (ch_ == 4) p[3] = a;
  }

 private:
  Raster& r_;
  const Dib& d_;
  int ch_;
};

Result<void> read_rle(In data, const Dib& d, Writer& out) {
  const bool four = d.compression == BI_RLE4;
  std::uint32_t x = 0, y = 0;
  size_t i = 0;
  auto colour = [&](unsigned idx) { return d.palette[idx & 0xFF]; };
  // Filling the last row ends the loop too, so data without an end marker is accepted. A run does
  // not wrap into the next row; only an end-of-line code or a jump changes y.
  while (y < d.rows) {
    if (i + 2 > data.size()) return fail("the bmp data is cut short");
    const unsigned n = data[i], v = data[i + 1];
    i += 2;
    if (n > 0) {  // a run of one index, or of two alternating ones
      // For 4 bits the high half comes first: n = 5 with v = 0x12 gives 1, 2, 1, 2, 1.
      for (unsigned k = 0; k < n; ++k, ++x) out.put(x, y, colour(four ? ((k & 1) ? v & 15 : v >> 4) : v));
    } else if (v == 0) {
      x = 0, ++y;
    } else if (v == 1) {
      return {};
    } else if (v == 2) {
      // A jump moves right and on by whole rows; the pixels it passes over are not written.
      if (i + 2 > data.size()) return fail("the bmp data is cut short");
      x += data[i], y += data[i + 1];
      i += 2;
    } else {  // v indexes stored as they are, padded to a 16-bit boundary
      // Five 4-bit indexes take 3 bytes, and one byte of padding makes i advance by 4. The padding
      // may be absent at the end of the data, as the next length test catches an i beyond it.
      const size_t bytes = four ? (v + 1) / 2 : v;
      if (i + bytes > data.size()) return fail("the bmp data is cut short");
      for (unsigned k = 0; k < v; ++k, ++x) {
        const unsigned b = data[i + (four ? k / 2 : k)];
        out.put(x, y, colour(four ? ((k & 1) ? b & 15 : b >> 4) : b));
      }
      i += bytes + (bytes & 1);
    }
  }
  return {};
}

}  // namespace

Result<Raster> decode_dib(In d, std::optional<std::uint64_t> pixels_at, bool icon) {
  auto header = read_header(d, pixels_at, icon);
  if (!header) return std::unexpected(header.error());
  const Dib& dib = *header;
  const int bpp = dib.bpp;
  const bool alpha_mask = dib.masks[3] != 0 && bpp >= 16;
  const Layout layout = icon || alpha_mask ? Layout::Rgba8 : Layout::Rgb8;
  if (auto ok = within_budget(dib.w, dib.rows, std::uint64_t{dib.w} * dib.rows * channels_of(layout)); !ok)
    return std::unexpected(ok.error());
  const In data = d.subspan(dib.pixels);
  // Rows are padded to 4 bytes: 3 pixels of 24 bits are 72 bits, which gives a stride of 12.
  const std::uint64_t stride = (static_cast<std::uint64_t>(dib.w) * bpp + 31) / 32 * 4;
  const bool rle = dib.compression == BI_RLE8 || dib.compression == BI_RLE4;
  // Rows that are not there are refused before their buffer is made.
  const std::uint64_t last = (static_cast<std::uint64_t>(dib.w) * bpp + 7) / 8;
  // The last row may lack its padding. For 3 by 2 pixels of 24 bits, 21 bytes are enough: (21 - 9)
  // / 12 = 1 row besides the last. Run-length data has no size that follows from the sides, so
  // read_rle checks as it goes.
  if (!rle && (last > data.size() || dib.rows - 1 > (data.size() - last) / stride))
    return fail("the bmp data is cut short");
  auto made = Raster::make(dib.w, dib.rows, layout);
  if (!made) return made;
  Raster& r = *made;
  Writer out(r, dib);

  bool any_alpha = false;
  if (rle) {
    if (auto ok = read_rle(data, dib, out); !ok) return std::unexpected(ok.error());
  } else {
    const Channel red(dib.masks[0]), green(dib.masks[1]), blue(dib.masks[2]), alpha(dib.masks[3]);
    for (std::uint32_t y = 0; y < dib.rows; ++y) {
      const std::uint8_t* s = data.data() + y * stride;
      for (std::uint32_t x = 0; x < dib.w; ++x) {
        if (bpp <= 8) {
          const unsigned bit = x * bpp;
          // The leftmost pixel is in the highest bits: for 4 bits and x = 3, bit is 12, so byte 1
          // is shifted by 0 and its low half is the index.
          const unsigned idx = (s[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
          out.put(x, y, dib.palette[idx]);
        } else if (bpp == 24) {
          const std::uint8_t* p = s + x * 3;
          out.put(x, y, {p[2], p[1], p[0]});
        } else {
          const std::uint32_t px = bpp == 16 ? le16(s + x * 2) : le32(s + x * 4);
          const std::uint8_t a = alpha.get(px, 255);
          any_alpha |= alpha_mask && a != 0;
          out.put(x, y, {red.get(px, 0), green.get(px, 0), blue.get(px, 0)}, a);
        }
      }
    }
  }

  // An alpha channel left all zero was never meant: such pictures are opaque.
  const bool real_alpha = alpha_mask && any_alpha;
  // 24-bit pictures come this way too: the default alpha mask is set for them, but their pixels do
  // not touch any_alpha.
  if (alpha_mask && !real_alpha) {
    if (!icon) {
      shrink_rgba(r, Layout::Rgb8);
      return made;
    }
    // Made opaque before the mask below is applied, which only ever clears alpha.
    for (size_t i = 3; i < r.samples.size(); i += 4) r.samples[i] = 255;
  }
  if (icon && !real_alpha) {
    // The 1-bit mask after the colour rows marks the transparent pixels; some writers leave it out.
    const std::uint64_t mask_at = dib.pixels + stride * dib.rows;
    const std::uint64_t mask_stride = (static_cast<std::uint64_t>(dib.w) + 31) / 32 * 4;
    if (mask_at + mask_stride * dib.rows <= d.size()) {
      for (std::uint32_t y = 0; y < dib.rows; ++y) {
        // Mask rows have their own 4-byte padding but the same order as the colour rows, so out.at
        // finds the matching pixel.
        const std::uint8_t* m = d.data() + mask_at + y * mask_stride;
        for (std::uint32_t x = 0; x < dib.w; ++x)
          if (m[x / 8] & (0x80 >> (x % 8))) out.at(x, y)[3] = 0;
      }
    }
  }
  return made;
}

Result<Raster> decode_bmp(In b) {
  if (b.size() < 18) return fail("the bmp data is cut short");
  const std::uint32_t offset = le32(&b[10]);
  // The stated offset counts from the start of the file and the DIB begins 14 bytes in, so 54
  // becomes 40. An offset below 14 would wrap and is passed on as absent.
  return decode_dib(b.subspan(14), offset >= 14 ? std::optional<std::uint64_t>(offset - 14) : std::nullopt, false);
}

}  // namespace tw::codec

namespace tw {

Result<Bytes> encode_bmp(const Raster& in) {
  if (auto ok = check_sides(in, 0x7fffffff, "BMP"); !ok) return std::unexpected(ok.error());
  const std::uint64_t pixels = std::uint64_t(in.width) * in.height * 4;
  constexpr std::uint32_t header = 14 + 108;  // file header and BITMAPV4HEADER
  // The file size field has 32 bits; the sum is made in 64 so that the test sees the true size.
  if (pixels + header > 0xffffffffu) return fail("the picture is too large for BMP");
  Raster r = convert_layout(in, Layout::Rgba8);
  Bytes b;
  b.reserve(header + pixels);
  b.push_back('B'), b.push_back('M');
  put32(b, static_cast<std::uint32_t>(header + pixels));
  put32(b, 0);
  put32(b, header);
  put32(b, 108);
  put32(b, r.width);
  put32(b, r.height);  // positive: rows bottom-up
  put16(b, 1);
  put16(b, 32);
  put32(b, 3);  // BI_BITFIELDS, so the alpha mask is honoured
  put32(b, static_cast<std::uint32_t>(pixels));
  put32(b, 2835), put32(b, 2835);  // 72 dpi
  put32(b, 0), put32(b, 0);
  // Stored with the low byte first, these masks put each pixel in the file as blue, green, red,
  // alpha, the order the loop below writes.
  put32(b, 0x00ff0000), put32(b, 0x0000ff00), put32(b, 0x000000ff), put32(b, 0xff000000);
  put32(b, 0x73524742);  // 'sRGB'
  b.resize(b.size() + 36 + 12, 0);  // endpoints and gamma, unused with sRGB
  const size_t stride = r.row_bytes();
  // Rows go out from the last to the first to match the positive height. Four bytes a pixel keep
  // them aligned without padding.
  for (std::uint32_t y = r.height; y-- > 0;) {
    const std::uint8_t* p = r.samples.data() + stride * y;
    for (std::uint32_t x = 0; x < r.width; ++x, p += 4) b.push_back(p[2]), b.push_back(p[1]), b.push_back(p[0]), b.push_back(p[3]);
  }
  return b;
}

}  // namespace tw
