// Reading what the engine leaves to sips: camera raw files through LibRaw, everything else a
// desktop reads through libvips and its loaders (ImageMagick's among them). Pictures come out as
// 8-bit RGB(A), upright, and only when their buffers fit the engine's limit.
#include "read.hpp"

#include <libraw/libraw.h>
#include <vips/vips.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <memory>
#include <string_view>

#include "engine/picture.hpp"

namespace tw::sips {
namespace {

std::unexpected<std::string> too_large(std::uint32_t w, std::uint32_t h) {
  return std::unexpected(fmt::format("the picture is too large ({} x {} pixels need more than 512 MiB)", w, h));
}

// ---- camera raw ------------------------------------------------------------------------------

Result<Raster> read_raw(const Bytes& bytes) {
  auto raw = std::make_unique<LibRaw>(0);
  if (raw->open_buffer(const_cast<std::uint8_t*>(bytes.data()), bytes.size()) != LIBRAW_SUCCESS)
    return std::unexpected(Failure("not a camera raw file", Failure::Kind::Unrecognised));
  auto& p = raw->imgdata.params;
  p.output_bps = 8;
  p.output_color = 1;     // sRGB
  p.use_camera_wb = 1;    // the white balance the photo was taken with
  p.user_flip = -1;       // the camera's orientation, applied
  // Besides the raster LibRaw keeps its working picture, four 16-bit samples a pixel (the
  // sensor data is the file's own, like its bytes).
  const auto& s = raw->imgdata.sizes;
  const std::uint64_t pixels = static_cast<std::uint64_t>(s.iwidth) * s.iheight;
  if (pixels * (8 + 3) > MAX_PICTURE_BYTES) return too_large(s.width, s.height);
  if (int e = raw->unpack(); e != LIBRAW_SUCCESS) return std::unexpected(std::string(libraw_strerror(e)));
  if (int e = raw->dcraw_process(); e != LIBRAW_SUCCESS) return std::unexpected(std::string(libraw_strerror(e)));
  int w = 0, h = 0, colours = 0, bps = 0;
  raw->get_mem_image_format(&w, &h, &colours, &bps);
  if (w <= 0 || h <= 0 || colours != 3 || bps != 8) return std::unexpected(std::string("the raw data gave no picture"));
  auto out = Raster::make(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), Layout::Rgb8);
  if (!out) return out;
  if (int e = raw->copy_mem_image(out->samples.data(), static_cast<int>(out->row_bytes()), 0); e != LIBRAW_SUCCESS)
    return std::unexpected(std::string(libraw_strerror(e)));
  return out;
}

// ---- everything else -------------------------------------------------------------------------

struct Unref {
  void operator()(VipsImage* i) const { g_object_unref(i); }
};
using Image = std::unique_ptr<VipsImage, Unref>;

std::string vips_text() {
  std::string t = vips_error_buffer();
  vips_error_clear();
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
  if (auto nl = t.rfind('\n'); nl != std::string::npos) t = t.substr(nl + 1);
  return t.empty() ? std::string("libvips cannot read it") : t;
}

// Applies a vips operation that makes a new image from `in`; none on failure.
template <typename F>
Image step(const Image& in, F&& op) {
  VipsImage* out = nullptr;
  if (op(in.get(), &out) != 0) return nullptr;
  return Image(out);
}

// Bytes a pixel that a loader keeps of its own while it decodes: ImageMagick holds the whole
// picture as 16-bit RGBA, OpenJPEG as 32-bit samples; the others stream.
std::uint64_t loader_bytes_per_pixel(const char* loader, int bands) {
  const std::string name = loader ? loader : "";
  if (name.starts_with("magick")) return 8;
  if (name.starts_with("jp2k")) return 4 * static_cast<std::uint64_t>(bands);
  return 0;
}

struct Rows {
  Raster* out;
  std::uint32_t written = 0;
};

// Called for each band of rows in turn, from one thread.
int copy_rows(VipsRegion* region, VipsRect* area, void* user) {
  auto* rows = static_cast<Rows*>(user);
  const size_t row = rows->out->row_bytes();
  for (int y = 0; y < area->height; ++y)
    std::memcpy(rows->out->samples.data() + static_cast<size_t>(area->top + y) * row,
                VIPS_REGION_ADDR(region, area->left, area->top + y), row);
  rows->written += static_cast<std::uint32_t>(area->height);
  return 0;
}

Result<Raster> read_vips(const std::string& path, bool opaque) {
  static const bool ready = VIPS_INIT("sips") == 0;
  if (!ready) return std::unexpected(std::string("libvips could not start"));
  // vips reads options from a trailing "[...]" and ImageMagick a "format:" prefix: an absolute
  // path with an empty option list names the file and nothing else.
  std::error_code ec;
  const std::string file = std::filesystem::absolute(path, ec).string() + "[]";
  // A file cut short is damage, not a picture with a gray end.
  Image in(vips_image_new_from_file(file.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                    VIPS_FAIL_ON_TRUNCATED, nullptr));
  if (!in) return std::unexpected(vips_text());
  const char* loader = nullptr;
  vips_image_get_string(in.get(), VIPS_META_LOADER, &loader);
  // ImageMagick names how a file stores its rows (a TGA from the bottom) and has already put
  // them upright; only the other loaders' orientation is the camera's, still to be applied.
  int orientation = 1;
  if (vips_image_get_typeof(in.get(), VIPS_META_ORIENTATION) && !(loader && std::string(loader).starts_with("magick")))
    vips_image_get_int(in.get(), VIPS_META_ORIENTATION, &orientation);
  const auto w = static_cast<std::uint32_t>(in->Xsize), h = static_cast<std::uint32_t>(in->Ysize);
  const std::uint64_t own = static_cast<std::uint64_t>(w) * h * loader_bytes_per_pixel(loader, in->Bands);

  // 8-bit sRGB, the alpha laid over white when the caller keeps none.
  Image rgb = step(in, [](VipsImage* i, VipsImage** o) { return vips_colourspace(i, o, VIPS_INTERPRETATION_sRGB, nullptr); });
  if (!rgb) return std::unexpected(vips_text());
  const bool alpha = vips_image_hasalpha(rgb.get());
  if (alpha && opaque) {
    VipsArrayDouble* white = vips_array_double_newv(1, 255.0);
    rgb = step(rgb, [&](VipsImage* i, VipsImage** o) { return vips_flatten(i, o, "background", white, nullptr); });
    vips_area_unref(VIPS_AREA(white));
    if (!rgb) return std::unexpected(vips_text());
  }
  rgb = step(rgb, [](VipsImage* i, VipsImage** o) { return vips_cast_uchar(i, o, nullptr); });
  if (!rgb) return std::unexpected(vips_text());
  const int bands = rgb->Bands;
  if (bands != 3 && bands != 4) return std::unexpected(std::string("libvips gave no RGB picture"));
  auto out = Raster::make(w, h, bands == 4 ? Layout::Rgba8 : Layout::Rgb8);
  if (!out) return out;
  // Taking a whole picture in turns and mirrors keeps a second buffer.
  const std::uint64_t turning = orientation >= 5 && orientation <= 8 ? out->samples.size() : 0;
  if (own + out->samples.size() + turning > MAX_PICTURE_BYTES)
    return too_large(w, h);
  // A loader that fails in sequential mode has its tile blacked out and the pipeline stopped,
  // and the sink may still report success, with rows missing or black depending on which thread
  // got there first: the loader's error, left in the error buffer, and every row arriving are
  // what say the picture was read.
  vips_error_clear();
  Rows rows{&*out};
  if (vips_sink_disc(rgb.get(), copy_rows, &rows) != 0 || *vips_error_buffer() || rows.written != h)
    return std::unexpected(vips_text());
  return orient(std::move(*out), orientation >= 1 && orientation <= 8 ? orientation : 1);
}

}  // namespace

// Camera raw containers by their first bytes: TIFF-like ones (DNG, NEF, CR2, ARW, ORF, RW2 ...),
// whose first picture is only a preview for any other reader, and Fuji's, Canon's CRW and CR3.
bool camera_container(const Bytes& b) {
  auto is = [&](std::string_view sig, size_t at = 0) {
    return b.size() >= at + sig.size() && std::memcmp(b.data() + at, sig.data(), sig.size()) == 0;
  };
  return is("II") || is("MM") || is("FUJIFILM") || is("HEAPCCDR", 6) || is("ftypcrx ", 4);
}

Result<Raster> read_with_libraries(const std::string& path, const Bytes& bytes, bool opaque) {
  const bool raw_first = camera_container(bytes);
  if (raw_first) {
    auto raw = read_raw(bytes);
    if (raw || raw.error().kind != Failure::Kind::Unrecognised) return raw;
  }
  auto picture = read_vips(path, opaque);
  if (picture || raw_first) return picture;
  // LibRaw also knows sensor dumps without any header, by their size alone: only the last resort.
  if (auto raw = read_raw(bytes)) return raw;
  return picture;
}

}  // namespace tw::sips
