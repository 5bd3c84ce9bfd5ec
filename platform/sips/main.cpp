// sips, as tw-convert uses it: any picture to a best-quality JPEG, and a PNG to HEIC or AVIF.
//   sips -s format jpeg -s formatOptions best IN --out OUT
//   sips -s format heic|avif IN --out OUT
// Exit status 0 only when OUT was written whole; otherwise one line on stderr and no OUT.
#include <libheif/heif.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/picture.hpp"
#include "engine/system.hpp"
#include "read.hpp"
#include "standin.hpp"

using namespace tw;

namespace {

// Hands back the exit status, so main can write `return fail(...)` and still unwind its locals;
// tw::standin::fail, by contrast, never returns.
int fail(const std::string& why) {
  std::fprintf(stderr, "sips: %s\n", why.c_str());
  return 1;
}

// A null or empty message falls back to fixed text, so a failure line is never left without a
// reason.
std::string heif_text(const heif_error& e) { return e.message && *e.message ? e.message : "libheif failed"; }

// HEIC, HEIF and AVIF, which the engine leaves to us; the picture comes out as 8-bit RGB(A).
Result<Raster> decode_heif(const Bytes& bytes) {
  heif_context* ctx = heif_context_alloc();
  // Owns the three libheif objects, so every early return below releases what exists by then: the
  // image, then the handle, then the context they came from. Members still null are skipped.
  struct Free {
    heif_context* c;
    heif_image_handle* h = nullptr;
    heif_image* i = nullptr;
    ~Free() {
      if (i) heif_image_release(i);
      if (h) heif_image_handle_release(h);
      heif_context_free(c);
    }
  } f{ctx};
  // The context reads straight from `bytes` instead of a copy, so the caller's buffer must stay
  // alive and unchanged until the context is freed on return.
  heif_error e = heif_context_read_from_memory_without_copy(ctx, bytes.data(), bytes.size(), nullptr);
  if (e.code != heif_error_Ok) return std::unexpected(heif_text(e));
  if ((e = heif_context_get_primary_image_handle(ctx, &f.h)).code != heif_error_Ok)
    return std::unexpected(heif_text(e));
  bool alpha = heif_image_handle_has_alpha_channel(f.h);
  int w = heif_image_handle_get_width(f.h), h = heif_image_handle_get_height(f.h);
  // The raster is made from the handle's size before any pixels are decoded, so a size that
  // Raster::make refuses costs no decoding.
  auto r = Raster::make(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), alpha ? Layout::Rgba8 : Layout::Rgb8);
  if (!r) return r;
  // The chroma asked for must match the layout chosen above, four bytes a pixel with alpha and
  // three without, or the row copy below would misread the plane.
  e = heif_decode_image(f.h, &f.i, heif_colorspace_RGB, alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB,
                        nullptr);
  if (e.code != heif_error_Ok) return std::unexpected(heif_text(e));
  int stride = 0;
  const std::uint8_t* plane = heif_image_get_plane_readonly(f.i, heif_channel_interleaved, &stride);
  if (!plane) return std::unexpected("libheif gave no picture");
  // Copied row by row because libheif may pad its rows: 101 RGB pixels fill 303 bytes, while
  // `stride` can be larger.
  for (int y = 0; y < h; ++y) std::memcpy(r->samples.data() + y * r->row_bytes(), plane + y * stride, r->row_bytes());
  return r;
}

// libheif may deliver the file in several pieces; each is appended to the Bytes that encode_heif
// passes as `sink`. The message is a literal, so it outlives the call.
heif_error write_chunk(heif_context*, const void* data, size_t size, void* sink) {
  auto* out = static_cast<Bytes*>(sink);
  const auto* p = static_cast<const std::uint8_t*>(data);
  out->insert(out->end(), p, p + size);
  return {heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

Result<Bytes> encode_heif(const Raster& picture, heif_compression_format format) {
  // Reduces any layout to the two that have a matching interleaved chroma below; alpha is kept if
  // the picture has it.
  Raster rgb = convert_layout(picture, has_alpha(picture.layout) ? Layout::Rgba8 : Layout::Rgb8);
  const bool alpha = rgb.layout == Layout::Rgba8;
  heif_context* ctx = heif_context_alloc();
  struct Free {
    heif_context* c;
    heif_encoder* enc = nullptr;
    heif_image* img = nullptr;
    ~Free() {
      if (img) heif_image_release(img);
      if (enc) heif_encoder_release(enc);
      heif_context_free(c);
    }
  } f{ctx};
  // Fails when the installed libheif has no encoder for the format, which can differ between HEVC
  // and AV1.
  heif_error e = heif_context_get_encoder_for_format(ctx, format, &f.enc);
  if (e.code != heif_error_Ok) return std::unexpected(heif_text(e));
  heif_encoder_set_lossy_quality(f.enc, 85);
  const int w = static_cast<int>(rgb.width), h = static_cast<int>(rgb.height);
  e = heif_image_create(w, h, heif_colorspace_RGB, alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB,
                        &f.img);
  if (e.code != heif_error_Ok) return std::unexpected(heif_text(e));
  if ((e = heif_image_add_plane(f.img, heif_channel_interleaved, w, h, 8)).code != heif_error_Ok)
    return std::unexpected(heif_text(e));
  int stride = 0;
  std::uint8_t* plane = heif_image_get_plane(f.img, heif_channel_interleaved, &stride);
  // The reverse of the copy in decode_heif: tightly packed rows go into a plane whose stride may
  // be wider.
  for (int y = 0; y < h; ++y) std::memcpy(plane + y * stride, rgb.samples.data() + y * rgb.row_bytes(), rgb.row_bytes());
  if ((e = heif_context_encode_image(ctx, f.img, f.enc, nullptr, nullptr)).code != heif_error_Ok)
    return std::unexpected(heif_text(e));
  Bytes out;
  // The 1 is the version of libheif's writer interface, not a size or a count.
  heif_writer writer{1, write_chunk};
  if ((e = heif_context_write(ctx, &writer, &out)).code != heif_error_Ok) return std::unexpected(heif_text(e));
  return out;
}

// The engine's own decoders first, then HEIF, then the libraries that read everything else.
Result<Raster> read_any(const std::string& path, bool opaque) {
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(path + ": " + bytes.error());
  // A failure here or in decode_heif only moves on to the next reader and its text is dropped; the
  // user sees the reason from the last one.
  if (auto r = decode_picture(*bytes)) return r;
  if (auto r = decode_heif(*bytes)) return r;
  auto r = sips::read_with_libraries(path, *bytes, opaque);
  if (!r) return std::unexpected(path + ": not a picture sips can read (" + r.error() + ")");
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  // The count is compared first, so the indexing after it stays in range. a[6] and a[8] go
  // unchecked because they are IN and OUT.
  const bool to_jpeg = a.size() == 9 && a[0] == "-s" && a[1] == "format" && a[2] == "jpeg" && a[3] == "-s" &&
                       a[4] == "formatOptions" && a[5] == "best" && a[7] == "--out";
  const bool to_heif = a.size() == 6 && a[0] == "-s" && a[1] == "format" && (a[2] == "heic" || a[2] == "avif") &&
                       a[4] == "--out";
  if (!to_jpeg && !to_heif)
    return fail("usage: sips -s format jpeg -s formatOptions best IN --out OUT | sips -s format heic|avif IN --out OUT");

  const std::string& in = to_jpeg ? a[6] : a[3];
  const std::string& out = to_jpeg ? a[8] : a[5];
  // JPEG has no alpha, so it asks for an opaque picture. Only the library readers take that flag;
  // the other decoders may still return alpha, which is flattened below.
  auto picture = read_any(in, to_jpeg);
  if (!picture) return fail(picture.error());
  // A picture read opaque is RGB already: no second copy of a large one.
  if (to_jpeg && picture->layout != Layout::Rgb8) *picture = flatten_rgb(*picture);
  auto encoded = to_jpeg ? encode_jpeg(*picture, 100)
                         : encode_heif(*picture, a[2] == "heic" ? heif_compression_HEVC : heif_compression_AV1);
  if (!encoded) return fail(in + ": " + encoded.error());
  // Created only once the encoded bytes are complete in memory, so a read or encode failure never
  // touches the output folder. commit() must come last, as it renames the file into place.
  tw::standin::PendingOutput pending(out);
  pending.write(*encoded);
  pending.commit();
  return 0;
}
