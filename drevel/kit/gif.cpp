/*
 * Writes an animated GIF frame by frame to a file descriptor. GifWriter::open writes the header
 * and the loop request, add reduces an RGBA frame to its own palette and appends it, and finish
 * closes the file and tells whether the whole is usable. A failed frame marks the writer as failed
 * for good: later adds are refused and finish returns false. Destroying the writer without finish
 * still closes the file.
 */
#include <gif_lib.h>
#include <libimagequant.h>
#include <unistd.h>

#include <cstring>

#include "kit/media.hpp"

namespace kit {
namespace {

class GiflibWriter final : public GifWriter {
 public:
  GiflibWriter(GifFileType* gif, int w, int h, int delay) : gif_(gif), w_(w), h_(h), delay_(delay) {}
  ~GiflibWriter() override {
    if (gif_) EGifCloseFile(gif_, nullptr);
  }

  bool add(const Frame& frame) override {
    // Frames must match the screen size given at opening; a mismatch is refused without spoiling
    // the writer.
    if (!gif_ || failed_ || frame.width != w_ || frame.height != h_) return false;
    liq_attr* attr = liq_attr_create();
    liq_image* img = liq_image_create_rgba(attr, frame.rgba.data(), w_, h_, 0);
    liq_result* res = nullptr;
    bool ok = img && liq_image_quantize(img, attr, &res) == LIQ_OK;
    std::vector<GifByteType> pixels(static_cast<size_t>(w_) * h_);
    ColorMapObject* map = nullptr;
    if (ok) {
      liq_set_dithering_level(res, 1.0f);
      ok = liq_write_remapped_image(res, img, pixels.data(), pixels.size()) == LIQ_OK;
    }
    if (ok) {
      const liq_palette* pal = liq_get_palette(res);
      // giflib takes colour maps whose size is a power of two: 5 colours grow 2, 4, 8, and the 3
      // spare entries stay black.
      int size = 2;
      while (size < static_cast<int>(pal->count)) size *= 2;
      std::vector<GifColorType> colors(static_cast<size_t>(size), GifColorType{0, 0, 0});
      for (unsigned i = 0; i < pal->count; ++i) colors[i] = {pal->entries[i].r, pal->entries[i].g, pal->entries[i].b};
      map = GifMakeMapObject(size, colors.data());
      GraphicsControlBlock gcb{};
      // Frames cover the whole picture and are opaque, so nothing has to be cleared between them.
      gcb.DisposalMode = DISPOSE_DO_NOT;
      gcb.DelayTime = delay_;
      gcb.TransparentColor = NO_TRANSPARENT_COLOR;
      GifByteType ext[4];
      EGifGCBToExtension(&gcb, ext);
      // The graphics control block applies to the image that follows it, so it must be written
      // before the descriptor.
      ok = map && EGifPutExtension(gif_, GRAPHICS_EXT_FUNC_CODE, 4, ext) == GIF_OK &&
           EGifPutImageDesc(gif_, 0, 0, w_, h_, false, map) == GIF_OK &&
           EGifPutLine(gif_, pixels.data(), w_ * h_) == GIF_OK;
    }
    // giflib keeps its own copy of the map, so this one is freed after success and failure alike.
    if (map) GifFreeMapObject(map);
    if (res) liq_result_destroy(res);
    if (img) liq_image_destroy(img);
    liq_attr_destroy(attr);
    if (ok) ++frames_;
    else failed_ = true;
    return ok;
  }

  bool finish() override {
    if (!gif_) return false;
    bool ok = EGifCloseFile(gif_, nullptr) == GIF_OK;
    // Cleared so that the destructor does not close the file a second time and later adds are
    // refused.
    gif_ = nullptr;
    return ok && !failed_ && frames_ > 0;
  }

 private:
  GifFileType* gif_;
  int w_, h_, delay_, frames_ = 0;
  bool failed_ = false;
};

}  // namespace

std::unique_ptr<GifWriter> GifWriter::open(int fd, int width, int height, int delayCentiseconds) {
  int err = 0;
  GifFileType* gif = EGifOpenFileHandle(fd, &err);
  if (!gif) {
    // The writer takes over the descriptor even when opening fails, so the caller must not close
    // it.
    close(fd);
    return nullptr;
  }
  // Extensions need the 89a format, and the version goes out with the screen descriptor, so it is
  // set first.
  EGifSetGifVersion(gif, true);
  // The application block that asks players to loop for ever (loop count 0).
  static const GifByteType app[] = "NETSCAPE2.0";
  static const GifByteType loop[] = {1, 0, 0};
  if (EGifPutScreenDesc(gif, width, height, 8, 0, nullptr) != GIF_OK ||
      EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) != GIF_OK ||
      EGifPutExtensionBlock(gif, 11, app) != GIF_OK || EGifPutExtensionBlock(gif, 3, loop) != GIF_OK ||
      EGifPutExtensionTrailer(gif) != GIF_OK) {
    EGifCloseFile(gif, nullptr);
    return nullptr;
  }
  return std::make_unique<GiflibWriter>(gif, width, height, delayCentiseconds);
}

}  // namespace kit
