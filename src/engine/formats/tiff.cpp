// TIFF through libtiff. 8- and 16-bit RGB and gray are read as stored; deep, signed and float
// samples, separate planes beyond 8 bits and Lab through our own conversion; the rest through
// libtiff's RGBA reader. A camera raw file is refused. Written LZW-compressed in the raster's layout.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <string>
#include <vector>

#include <tiffio.h>

#include "engine/codecs.hpp"
#include "engine/formats/support.hpp"
#include "engine/picture.hpp"

namespace tw {
namespace codec {
namespace {

// Premultiplied 8- or 16-bit samples back to straight alpha.
void unpremultiply(Raster& r) {
  const int ch = channels_of(r.layout);
  const size_t n = static_cast<size_t>(r.width) * r.height;
  if (sample_bytes_of(r.layout) == 1) {
    std::uint8_t* p = r.samples.data();
    for (size_t i = 0; i < n; ++i, p += ch) {
      const unsigned a = p[ch - 1];
      if (a == 0 || a == 255) continue;
      for (int c = 0; c < ch - 1; ++c) p[c] = static_cast<std::uint8_t>(std::min(255u, (p[c] * 255u + a / 2) / a));
    }
  } else {
    for (size_t i = 0; i < n; ++i) {
      std::uint16_t px[4];
      std::memcpy(px, &r.samples[i * ch * 2], ch * 2);
      const std::uint32_t a = px[ch - 1];
      if (a == 0 || a == 65535) continue;
      for (int c = 0; c < ch - 1; ++c) px[c] = static_cast<std::uint16_t>(std::min<std::uint32_t>(65535u, (px[c] * 65535u + a / 2) / a));
      std::memcpy(&r.samples[i * ch * 2], px, ch * 2);
    }
  }
}

// The reader's file: the picture's bytes, read where they lie.
struct TiffSource {
  In b;
  toff_t at = 0;
  std::string error;
};

tmsize_t source_read(thandle_t h, void* buf, tmsize_t n) {
  auto* s = static_cast<TiffSource*>(h);
  if (n <= 0 || s->at >= s->b.size()) return 0;
  const size_t k = std::min<std::uint64_t>(static_cast<std::uint64_t>(n), s->b.size() - s->at);
  std::memcpy(buf, s->b.data() + s->at, k);
  s->at += k;
  return static_cast<tmsize_t>(k);
}
tmsize_t source_write(thandle_t, void*, tmsize_t) { return 0; }
toff_t source_seek(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<TiffSource*>(h);
  const std::uint64_t base = whence == SEEK_CUR ? s->at : whence == SEEK_END ? s->b.size() : 0;
  const std::uint64_t to = base + off;  // offsets are unsigned; a wrap lands far past the end and reads nothing
  s->at = to;
  return to;
}
int tiff_close(thandle_t) { return 0; }
toff_t source_size(thandle_t h) { return static_cast<TiffSource*>(h)->b.size(); }
int tiff_map(thandle_t, void**, toff_t*) { return 0; }
void tiff_unmap(thandle_t, void*, toff_t) {}

int source_error(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
  auto* s = static_cast<TiffSource*>(user);
  if (s->error.empty()) {
    char text[256];
    std::vsnprintf(text, sizeof text, fmt, ap);
    s->error = lower_first(text);
  }
  return 1;
}
int tiff_quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

Result<Raster> tiff_rgba(TIFF* t, std::uint32_t w, std::uint32_t h, bool gray, bool alpha) {
  char emsg[1024] = "";
  if (!TIFFRGBAImageOK(t, emsg)) return std::unexpected(lower_first(emsg));
  auto out = Raster::make(w, h, Layout::Rgba8);
  if (!out) return out;
  TIFFRGBAImage img;
  if (!TIFFRGBAImageBegin(&img, t, 0, emsg)) return std::unexpected(lower_first(emsg));
  // Rows as stored: the orientation tag is applied later, for every format alike.
  img.req_orientation = ORIENTATION_TOPLEFT;
  img.orientation = ORIENTATION_TOPLEFT;
  auto* px = reinterpret_cast<std::uint32_t*>(out->samples.data());
  const int ok = TIFFRGBAImageGet(&img, px, w, h);
  TIFFRGBAImageEnd(&img);
  if (!ok) return std::unexpected(std::string("the tiff data is damaged"));
  if constexpr (std::endian::native == std::endian::big) {
    for (size_t i = 0, n = static_cast<size_t>(w) * h; i < n; ++i) {
      const std::uint32_t v = px[i];
      std::uint8_t* p = out->samples.data() + i * 4;
      p[0] = TIFFGetR(v), p[1] = TIFFGetG(v), p[2] = TIFFGetB(v), p[3] = TIFFGetA(v);
    }
  }
  if (alpha) unpremultiply(*out);  // the RGBA reader hands out premultiplied colours
  if (gray || !alpha) shrink_rgba(*out, gray ? (alpha ? Layout::GrayAlpha8 : Layout::Gray8) : Layout::Rgb8);
  return out;
}

// ---- TIFF beyond the 8- and 16-bit RGB and gray the rows hold as they are ----------------------

// How the samples of a TIFF are stored, and what they become.
struct TiffSamples {
  std::uint16_t bps, spp, format, photometric;
  std::uint16_t extra;  // extra samples after the colours; the first is alpha when there is one
  int colours;          // samples that carry colour: 1, 3 (RGB, Lab) or 4 (CMYK)
  bool separate;
  bool associated;      // alpha premultiplied
};

// An IEEE half float.
float half_to_float(std::uint16_t h) {
  const int e = h >> 10 & 0x1F, m = h & 0x3FF;
  const float sign = (h & 0x8000) ? -1.0f : 1.0f;
  if (e == 0) return sign * std::ldexp(static_cast<float>(m), -24);
  if (e == 31) return m ? 0.0f : sign * 65504.0f;  // no infinities or NaNs in a picture
  return sign * std::ldexp(static_cast<float>(m | 0x400), e - 25);
}

// Sample i of a decoded row as a number: integers as stored (signed ones sign-extended), floats as
// floats. libtiff hands 16-, 24-, 32- and 64-bit samples over in the machine's byte order; other
// depths stay a bit stream, most significant bit first.
double tiff_sample(const std::uint8_t* row, size_t i, const TiffSamples& f) {
  const unsigned bps = f.bps;
  if (f.format == SAMPLEFORMAT_IEEEFP) {
    if (bps == 16) {
      std::uint16_t h;
      std::memcpy(&h, row + i * 2, 2);
      return half_to_float(h);
    }
    if (bps == 32) {
      float v;
      std::memcpy(&v, row + i * 4, 4);
      return std::isfinite(v) ? v : 0.0;
    }
    double v;
    std::memcpy(&v, row + i * 8, 8);
    return std::isfinite(v) ? v : 0.0;
  }
  std::uint64_t v = 0;
  if (bps == 16 || bps == 32) {
    std::uint32_t w = 0;
    std::memcpy(&w, row + i * (bps / 8), bps / 8);
    v = w;
  } else if (bps == 24) {
    const std::uint8_t* p = row + i * 3;
    v = std::endian::native == std::endian::little ? (p[0] | p[1] << 8 | static_cast<std::uint32_t>(p[2]) << 16)
                                                   : (static_cast<std::uint32_t>(p[0]) << 16 | p[1] << 8 | p[2]);
  } else {
    const std::uint64_t bit = static_cast<std::uint64_t>(i) * bps;
    for (unsigned k = 0; k < bps; ++k) {
      const std::uint64_t b = bit + k;
      v = v << 1 | ((row[b >> 3] >> (7 - (b & 7))) & 1);
    }
  }
  if (f.format == SAMPLEFORMAT_INT && bps < 64 && (v >> (bps - 1) & 1)) return static_cast<double>(v) - std::ldexp(1.0, bps);
  return static_cast<double>(v);
}

// A sample scaled to 0..1: unsigned integers by their range, signed ones with zero in the middle,
// floats as they are.
double tiff_unit(double v, const TiffSamples& f) {
  if (f.format == SAMPLEFORMAT_IEEEFP) return v;
  const double top = std::ldexp(1.0, f.bps) - 1;
  return f.format == SAMPLEFORMAT_INT ? (v + std::ldexp(1.0, f.bps - 1)) / top : v / top;
}

// CIE L*a*b* (D65 white) to sRGB, each 0..1. L = 100 with a = b = 0 is white.
void lab_to_srgb(double L, double a, double b, double* rgb) {
  auto finv = [](double t) { return t > 6.0 / 29 ? t * t * t : 3 * (6.0 / 29) * (6.0 / 29) * (t - 4.0 / 29); };
  const double fy = (L + 16) / 116, fx = fy + a / 500, fz = fy - b / 200;
  const double X = 0.95047 * finv(fx), Y = finv(fy), Z = 1.08883 * finv(fz);
  const double lin[3] = {3.2404542 * X - 1.5371385 * Y - 0.4985314 * Z, -0.9692660 * X + 1.8760108 * Y + 0.0415560 * Z,
                         0.0556434 * X - 0.2040259 * Y + 1.0572252 * Z};
  for (int c = 0; c < 3; ++c) {
    const double v = std::clamp(lin[c], 0.0, 1.0);
    rgb[c] = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
  }
}

// One pixel's colour samples (raw numbers) as gray or RGB, 0..1.
void tiff_colour(const double* v, const TiffSamples& f, double* out) {
  switch (f.photometric) {
    case PHOTOMETRIC_MINISWHITE: out[0] = 1 - tiff_unit(v[0], f); return;
    case PHOTOMETRIC_MINISBLACK: out[0] = tiff_unit(v[0], f); return;
    case PHOTOMETRIC_SEPARATED: {
      const double k = 1 - tiff_unit(v[3], f);
      for (int c = 0; c < 3; ++c) out[c] = (1 - tiff_unit(v[c], f)) * k;
      return;
    }
    case PHOTOMETRIC_CIELAB:
    case PHOTOMETRIC_ICCLAB: {
      // L* over the whole range of the samples; a* and b* signed (CIELab) or offset by half
      // (ICCLab), one unit a step of 8 bits. Floats hold the values themselves.
      double L = v[0], a = v[1], b = v[2];
      if (f.format != SAMPLEFORMAT_IEEEFP) {
        const double top = std::ldexp(1.0, f.bps) - 1, step = std::ldexp(1.0, f.bps - 8);
        L = L / top * 100;
        if (f.photometric == PHOTOMETRIC_ICCLAB) a -= 128 * step, b -= 128 * step;
        else if (f.format == SAMPLEFORMAT_UINT) {  // signed values stored in unsigned samples
          const double half = std::ldexp(1.0, f.bps - 1), full = std::ldexp(1.0, f.bps);
          if (a >= half) a -= full;
          if (b >= half) b -= full;
        }
        a /= step, b /= step;
      }
      lab_to_srgb(L, a, b, out);
      return;
    }
    default:
      for (int c = 0; c < 3; ++c) out[c] = tiff_unit(v[c], f);
  }
}

// Converts decoded rows (all samples of a pixel together) into the raster's rows.
void tiff_rows(const std::uint8_t* rows, size_t row_bytes, std::uint32_t first, std::uint32_t count, std::uint32_t x0,
               std::uint32_t width, const TiffSamples& f, Raster& out) {
  const int ch = channels_of(out.layout), colour_ch = has_alpha(out.layout) ? ch - 1 : ch;
  const int depth = sample_bytes_of(out.layout);
  double v[8], px[4];
  for (std::uint32_t y = 0; y < count; ++y) {
    const std::uint8_t* row = rows + y * row_bytes;
    std::uint8_t* dst = out.samples.data() + static_cast<size_t>(first + y) * out.row_bytes() + x0 * out.pixel_bytes();
    for (std::uint32_t x = 0; x < width; ++x) {
      for (int s = 0; s < f.colours; ++s) v[s] = tiff_sample(row, static_cast<size_t>(x) * f.spp + s, f);
      tiff_colour(v, f, px);
      if (ch != colour_ch) px[colour_ch] = tiff_unit(tiff_sample(row, static_cast<size_t>(x) * f.spp + f.colours, f), f);
      if (f.associated && ch != colour_ch && px[colour_ch] > 0)
        for (int c = 0; c < colour_ch; ++c) px[c] = std::min(1.0, px[c] / px[colour_ch]);
      for (int c = 0; c < ch; ++c, dst += depth) {
        if (depth == 4) {
          const float fv = static_cast<float>(px[c]);
          std::memcpy(dst, &fv, 4);
          continue;
        }
        const double top = depth == 1 ? 255.0 : 65535.0;
        const auto q = static_cast<std::uint32_t>(std::lround(std::clamp(px[c], 0.0, 1.0) * top));
        if (depth == 1) *dst = static_cast<std::uint8_t>(q);
        else {
          const auto w = static_cast<std::uint16_t>(q);
          std::memcpy(dst, &w, 2);
        }
      }
    }
  }
}

// Scatters one plane's decoded rows into rows that hold all samples of a pixel together. Only for
// whole-byte samples: a plane of 1 to 7 bits per sample is refused before.
void tiff_interleave(const std::uint8_t* plane, size_t plane_row, std::uint8_t* rows, size_t row_bytes,
                     std::uint32_t count, std::uint32_t width, int s, const TiffSamples& f) {
  const size_t n = f.bps / 8;
  for (std::uint32_t y = 0; y < count; ++y)
    for (std::uint32_t x = 0; x < width; ++x)
      std::memcpy(rows + y * row_bytes + (static_cast<size_t>(x) * f.spp + s) * n, plane + y * plane_row + x * n, n);
}

// The layouts samples of more than 8 bits, of signed or float numbers, separate planes, Lab and
// CMYK at 16 bits become: 16-bit gray or RGB, floating-point RGB for float colours.
Result<Raster> tiff_samples(TIFF* t, TiffSource& src, std::uint32_t w, std::uint32_t h, const TiffSamples& f) {
  auto damaged = [&] { return std::unexpected(src.error.empty() ? std::string("the tiff data is damaged") : src.error); };
  const bool gray = f.colours == 1, alpha = f.extra > 0;
  Layout layout;
  if (f.format == SAMPLEFORMAT_IEEEFP && !gray) layout = alpha ? Layout::RgbaF32 : Layout::RgbF32;
  else if (f.bps <= 8 && f.format != SAMPLEFORMAT_IEEEFP)
    layout = gray ? (alpha ? Layout::GrayAlpha8 : Layout::Gray8) : (alpha ? Layout::Rgba8 : Layout::Rgb8);
  else layout = gray ? (alpha ? Layout::GrayAlpha16 : Layout::Gray16) : (alpha ? Layout::Rgba16 : Layout::Rgb16);
  auto out = Raster::make(w, h, layout);
  if (!out) return out;

  // Rows are decoded a band at a time: a tile row, or a strip (one row at a time when all
  // samples of a pixel lie together).
  const bool tiled = TIFFIsTiled(t);
  std::uint32_t tw = w, th = 1;
  if (tiled) {
    TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(t, TIFFTAG_TILELENGTH, &th);
  } else if (f.separate) {
    TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &th);
    th = std::min(std::max<std::uint32_t>(th, 1), h);
  }
  if (tw == 0 || th == 0) return damaged();
  // A whole row of all samples, and one band of one plane (or of a contiguous tile).
  const std::uint64_t row_bytes = (static_cast<std::uint64_t>(tiled ? tw : w) * f.spp * f.bps + 7) / 8;
  const std::uint64_t piece = static_cast<std::uint64_t>(
      tiled ? TIFFTileSize64(t) : f.separate ? TIFFStripSize64(t) : TIFFScanlineSize64(t));
  const std::uint64_t piece_row = static_cast<std::uint64_t>(tiled ? TIFFTileRowSize64(t) : TIFFScanlineSize64(t));
  if (piece == 0 || piece_row == 0 || piece < piece_row * th) return damaged();
  if (!f.separate && piece_row < row_bytes) return damaged();
  const std::uint64_t band = f.separate ? row_bytes * th : 0;
  if (auto ok = within_budget(w, h, out->samples.size() + piece + band); !ok) return std::unexpected(ok.error());
  Bytes buf(static_cast<size_t>(piece)), rows(static_cast<size_t>(band));

  const std::uint32_t strips_per_plane = f.separate && !tiled ? (h + th - 1) / th : 0;
  for (std::uint32_t y0 = 0; y0 < h; y0 += th) {
    const std::uint32_t count = std::min(th, h - y0);
    for (std::uint32_t x0 = 0; x0 < w; x0 += tw) {
      const std::uint32_t width = std::min(tw, w - x0);
      if (!f.separate) {
        if (tiled ? TIFFReadTile(t, buf.data(), x0, y0, 0, 0) < 0 : TIFFReadScanline(t, buf.data(), y0, 0) < 0)
          return damaged();
        tiff_rows(buf.data(), static_cast<size_t>(piece_row), y0, count, x0, width, f, *out);
        continue;
      }
      for (int s = 0; s < f.spp; ++s) {
        const tmsize_t got = tiled ? TIFFReadTile(t, buf.data(), x0, y0, 0, static_cast<std::uint16_t>(s))
                                   : TIFFReadEncodedStrip(t, s * strips_per_plane + y0 / th, buf.data(),
                                                          static_cast<tmsize_t>(piece));
        if (got < 0) return damaged();
        tiff_interleave(buf.data(), static_cast<size_t>(piece_row), rows.data(), static_cast<size_t>(row_bytes), count,
                        width, s, f);
      }
      tiff_rows(rows.data(), static_cast<size_t>(row_bytes), y0, count, x0, width, f, *out);
    }
  }
  return out;
}

Result<Raster> tiff_picture(TIFF* t, TiffSource& src) {
  // A camera raw file is a TIFF whose first picture is at most a preview of the photo: it is
  // left to sips, which develops the sensor data.
  std::uint32_t subfile = 0;
  std::uint8_t* dng = nullptr;  // four bytes, a fixed count
  TIFFGetField(t, TIFFTAG_SUBFILETYPE, &subfile);
  const bool canon = src.b.size() > 10 && src.b[8] == 'C' && src.b[9] == 'R';
  if (TIFFGetField(t, TIFFTAG_DNGVERSION, &dng) || (subfile & FILETYPE_REDUCEDIMAGE) || canon)
    return std::unexpected(std::string("this is a camera raw file"));
  std::uint32_t w = 0, h = 0;
  std::uint16_t bps = 1, spp = 1, photometric = 0, planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT;
  std::uint16_t extra = 0, inks = INKSET_CMYK;
  std::uint16_t* extra_types = nullptr;
  if (!TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h))
    return std::unexpected(std::string("the tiff has no picture size"));
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(t, TIFFTAG_EXTRASAMPLES, &extra, &extra_types);
  TIFFGetFieldDefaulted(t, TIFFTAG_INKSET, &inks);
  if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric)) photometric = spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  const bool gray = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
  const bool alpha = extra > 0;

  // What libtiff's RGBA reader does not do, or does not do right: deep, signed and float samples,
  // separate planes beyond 8 bits, Lab at any depth.
  const bool lab = photometric == PHOTOMETRIC_CIELAB || photometric == PHOTOMETRIC_ICCLAB;
  const int colours = gray ? 1 : photometric == PHOTOMETRIC_SEPARATED ? 4 : 3;
  const bool known = gray || lab || photometric == PHOTOMETRIC_RGB ||
                     (photometric == PHOTOMETRIC_SEPARATED && inks == INKSET_CMYK);
  const bool numbers = format == SAMPLEFORMAT_IEEEFP ? (bps == 16 || bps == 32 || bps == 64)
                                                     : (format == SAMPLEFORMAT_UINT || format == SAMPLEFORMAT_INT) &&
                                                           bps >= 1 && bps <= 32;
  const bool ours = known && numbers && spp >= colours && spp - colours <= 4 &&
                    (lab || bps > 8 || format != SAMPLEFORMAT_UINT) && (planar == PLANARCONFIG_CONTIG || bps % 8 == 0);

  const bool direct = planar == PLANARCONFIG_CONTIG && format == SAMPLEFORMAT_UINT &&
                      (bps == 8 || bps == 16) && (photometric == PHOTOMETRIC_RGB || photometric == PHOTOMETRIC_MINISBLACK) &&
                      (spp == colours || (spp == colours + 1 && extra == 1));
  if (!direct && ours) {
    // L* is never negative and a*, b* always signed, whatever the sample format says.
    if (lab && format == SAMPLEFORMAT_INT) format = SAMPLEFORMAT_UINT;
    const TiffSamples f{bps, spp, format, photometric, static_cast<std::uint16_t>(spp - colours), colours,
                        planar == PLANARCONFIG_SEPARATE, alpha && extra_types && extra_types[0] == EXTRASAMPLE_ASSOCALPHA};
    return tiff_samples(t, src, w, h, f);
  }
  if (!direct) return tiff_rgba(t, w, h, gray, alpha);

  static constexpr Layout by8[] = {Layout::Gray8, Layout::GrayAlpha8, Layout::Rgb8, Layout::Rgba8};
  static constexpr Layout by16[] = {Layout::Gray16, Layout::GrayAlpha16, Layout::Rgb16, Layout::Rgba16};
  auto out = Raster::make(w, h, bps == 16 ? by16[spp - 1] : by8[spp - 1]);
  if (!out) return out;
  auto damaged = [&] { return std::unexpected(src.error.empty() ? std::string("the tiff data is damaged") : src.error); };
  const size_t px = out->pixel_bytes();
  if (TIFFIsTiled(t)) {
    std::uint32_t tw = 0, th = 0;
    TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(t, TIFFTAG_TILELENGTH, &th);
    const std::uint64_t tile = static_cast<std::uint64_t>(tw) * th * px;
    if (tw == 0 || th == 0 || static_cast<std::uint64_t>(TIFFTileSize64(t)) != tile) return tiff_rgba(t, w, h, gray, alpha);
    if (auto ok = within_budget(w, h, out->samples.size() + tile); !ok) return std::unexpected(ok.error());
    Bytes buf(static_cast<size_t>(tile));
    for (std::uint32_t y0 = 0; y0 < h; y0 += th)
      for (std::uint32_t x0 = 0; x0 < w; x0 += tw) {
        if (TIFFReadTile(t, buf.data(), x0, y0, 0, 0) < 0) return damaged();
        const size_t n = std::min(tw, w - x0) * px;
        for (std::uint32_t y = y0; y < std::min(h, y0 + th); ++y)
          std::memcpy(out->samples.data() + y * out->row_bytes() + x0 * px, buf.data() + (y - y0) * tw * px, n);
      }
  } else {
    if (static_cast<std::uint64_t>(TIFFScanlineSize64(t)) != out->row_bytes()) return tiff_rgba(t, w, h, gray, alpha);
    for (std::uint32_t y = 0; y < h; ++y)
      if (TIFFReadScanline(t, out->samples.data() + y * out->row_bytes(), y, 0) < 0) return damaged();
  }
  if (alpha && extra_types && extra_types[0] == EXTRASAMPLE_ASSOCALPHA) unpremultiply(*out);
  return out;
}

}  // namespace

Result<Raster> decode_tiff(In b) {
  TiffSource src{b};
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (!opts) return std::unexpected(std::string("out of memory"));
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, static_cast<tmsize_t>(MAX_PICTURE_BYTES));
  TIFFOpenOptionsSetErrorHandlerExtR(opts, source_error, &src);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, tiff_quiet, nullptr);
  // "m": never map; the bytes are ours and read only.
  TIFF* t = TIFFClientOpenExt("picture", "rm", &src, source_read, source_write, source_seek, tiff_close, source_size,
                              tiff_map, tiff_unmap, opts);
  TIFFOpenOptionsFree(opts);
  if (!t) return std::unexpected(src.error.empty() ? std::string("the tiff data is damaged") : src.error);
  auto r = tiff_picture(t, src);
  TIFFClose(t);
  return r;
}

namespace {

// The writer's file, in memory; the reader and the writer share the callbacks that do nothing.
struct TiffSink {
  Bytes data;
  std::uint64_t pos = 0;
  std::string error;
};

tmsize_t sink_read(thandle_t h, void* buf, tmsize_t n) {
  auto* s = static_cast<TiffSink*>(h);
  if (s->pos >= s->data.size()) return 0;
  const size_t k = std::min<size_t>(static_cast<size_t>(n), s->data.size() - s->pos);
  std::memcpy(buf, s->data.data() + s->pos, k);
  s->pos += k;
  return static_cast<tmsize_t>(k);
}
tmsize_t sink_write(thandle_t h, void* buf, tmsize_t n) {
  auto* s = static_cast<TiffSink*>(h);
  const size_t end = s->pos + static_cast<size_t>(n);
  if (end > s->data.size()) s->data.resize(end);
  std::memcpy(s->data.data() + s->pos, buf, static_cast<size_t>(n));
  s->pos = end;
  return n;
}
toff_t sink_seek(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<TiffSink*>(h);
  std::int64_t base = whence == SEEK_CUR ? static_cast<std::int64_t>(s->pos)
                      : whence == SEEK_END ? static_cast<std::int64_t>(s->data.size())
                                           : 0;
  const std::int64_t to = base + static_cast<std::int64_t>(off);
  if (to < 0) return static_cast<toff_t>(-1);
  s->pos = static_cast<std::uint64_t>(to);
  return s->pos;
}
toff_t sink_size(thandle_t h) { return static_cast<TiffSink*>(h)->data.size(); }
int sink_error(TIFF*, void* user, const char* module, const char* fmtx, va_list ap) {
  auto* s = static_cast<TiffSink*>(user);
  char text[512];
  std::vsnprintf(text, sizeof text, fmtx, ap);
  if (s->error.empty()) s->error = module && *module ? fmt::format("{}: {}", module, text) : text;
  return 1;
}

Result<Bytes> tiff_write(RowFeed& feed) {
  TiffSink sink;
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(opts, sink_error, &sink);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, tiff_quiet, nullptr);
  TIFF* tif = TIFFClientOpenExt("memory", "w", &sink, sink_read, sink_write, sink_seek, tiff_close, sink_size,
                                tiff_map, tiff_unmap, opts);
  TIFFOpenOptionsFree(opts);
  if (!tif) return fail(sink.error.empty() ? "the TIFF encoder failed" : sink.error);

  const int ch = channels_of(feed.layout);
  const int bits = sample_bytes_of(feed.layout) * 8;
  const bool is_float = bits == 32;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, feed.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, feed.height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, ch);
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, is_float ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, ch <= 2 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  TIFFSetField(tif, TIFFTAG_PREDICTOR, is_float ? PREDICTOR_FLOATINGPOINT : PREDICTOR_HORIZONTAL);
  if (has_alpha(feed.layout)) {
    const std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
  const size_t stride = static_cast<size_t>(feed.width) * ch * sample_bytes_of(feed.layout);
  std::vector<std::uint8_t> row(stride);  // the predictor works in place on the row it is given
  bool ok = true;
  std::string error;
  for (std::uint32_t y = 0; y < feed.height && ok; ++y) {
    if (auto got = feed.read(1, row.data()); !got) {
      error = got.error();
      break;
    }
    ok = TIFFWriteScanline(tif, row.data(), y, 0) == 1;
  }
  ok = ok && error.empty() && TIFFWriteDirectory(tif) == 1;
  TIFFClose(tif);
  if (!error.empty()) return fail(error);
  if (!ok) return fail(sink.error.empty() ? "the TIFF encoder failed" : sink.error);
  return std::move(sink.data);
}

}  // namespace

Result<Bytes> encode_tiff_rows(RowFeed& rows) { return tiff_write(rows); }

}  // namespace codec

Result<Bytes> encode_tiff(const Raster& r) {
  if (auto ok = check_sides(r, 0xffffffffu, "TIFF"); !ok) return std::unexpected(ok.error());
  codec::RowFeed feed = raster_rows(r);
  return codec::tiff_write(feed);
}

}  // namespace tw
