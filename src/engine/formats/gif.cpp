// GIF: the first frame read through giflib (and through our own LZW decoder for the wide codes
// giflib refuses); one frame written, its palette made by libimagequant.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include <gif_lib.h>
#include <libimagequant.h>

#include "engine/codecs.hpp"
#include "engine/formats/support.hpp"
#include "engine/picture.hpp"

namespace tw {
namespace codec {
namespace {

struct GifSource {
  In b;
  size_t at = 0;
};

int gif_source_read(GifFileType* g, GifByteType* data, int n) {
  auto* src = static_cast<GifSource*>(g->UserData);
  const size_t k = std::min(static_cast<size_t>(std::max(n, 0)), src->b.size() - src->at);
  std::memcpy(data, src->b.data() + src->at, k);
  src->at += k;
  return static_cast<int>(k);
}

std::string gif_error(int code) {
  if (code == D_GIF_ERR_READ_FAILED) return "the gif data is cut short";
  const char* s = GifErrorString(code);
  return s ? lower_first(s) : "the gif data is damaged";
}

// A frame whose LZW code size is above 8 bits (up to 11, as the 12-bit codes allow) is more than
// giflib takes; it is decoded here, its indices beyond the colour table left transparent.
// Sub-blocks from `at` on, the codes packed from the lowest bit. Data that ends before the last
// pixel is damage, as in every other picture.
Result<std::vector<std::uint16_t>> gif_lzw(In b, size_t at, int code_size, size_t pixels) {
  std::vector<std::uint16_t> out;
  out.reserve(pixels);
  const int clear = 1 << code_size, end = clear + 1;
  std::vector<std::uint16_t> prefix(4096), suffix(4096), length(4096);
  std::vector<std::uint16_t> stack;
  int width = code_size + 1, next = end + 1, previous = -1;
  std::uint32_t bits = 0;
  int held = 0;
  size_t block = 0;  // bytes left in the current sub-block
  auto emit = [&](int code) {
    stack.clear();
    for (int c = code;; c = prefix[c]) {
      stack.push_back(suffix[c]);
      if (c < clear) break;
    }
    for (auto it = stack.rbegin(); it != stack.rend() && out.size() < pixels; ++it) out.push_back(*it);
  };
  for (int c = 0; c < clear; ++c) suffix[c] = static_cast<std::uint16_t>(c), length[c] = 1;
  while (out.size() < pixels) {
    while (held < width) {
      if (block == 0) {
        if (at >= b.size() || b[at] == 0) return std::unexpected(std::string("the gif data is cut short"));
        block = b[at++];
      }
      if (at >= b.size()) return std::unexpected(std::string("the gif data is cut short"));
      bits |= static_cast<std::uint32_t>(b[at++]) << held;
      held += 8;
      --block;
    }
    const int code = static_cast<int>(bits & ((1u << width) - 1));
    bits >>= width, held -= width;
    if (code == clear) {
      width = code_size + 1, next = end + 1, previous = -1;
      continue;
    }
    if (code == end) return std::unexpected(std::string("the gif data is cut short"));
    if (previous < 0) {
      if (code >= clear) return std::unexpected(std::string("the gif data is damaged"));
      emit(code);
      previous = code;
      continue;
    }
    std::uint16_t first;
    if (code < next) {
      int c = code;
      while (c >= clear) c = prefix[c];
      first = suffix[c];
    } else if (code == next) {
      int c = previous;
      while (c >= clear) c = prefix[c];
      first = suffix[c];
    } else {
      return std::unexpected(std::string("the gif data is damaged"));  // a code that cannot be there yet
    }
    if (next < 4096) {
      prefix[next] = static_cast<std::uint16_t>(previous), suffix[next] = first;
      ++next;
      if (next == (1 << width) && width < 12) ++width;
    }
    emit(code);
    previous = code;
  }
  return out;
}

}  // namespace

Result<Raster> decode_gif(In b) {
  GifSource src{b};
  int code = 0;
  GifFileType* g = DGifOpen(&src, gif_source_read, &code);
  if (!g) return std::unexpected(gif_error(code));
  struct Close {
    GifFileType* g;
    ~Close() { int e; DGifCloseFile(g, &e); }
  } close{g};

  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(g, &type) == GIF_ERROR) return std::unexpected(gif_error(g->Error));
    if (type == TERMINATE_RECORD_TYPE) return std::unexpected(std::string("the gif holds no picture"));
    if (type == IMAGE_DESC_RECORD_TYPE) break;
    if (type != EXTENSION_RECORD_TYPE) continue;
    int ext_code;
    GifByteType* ext = nullptr;
    if (DGifGetExtension(g, &ext_code, &ext) == GIF_ERROR) return std::unexpected(gif_error(g->Error));
    // Only the graphic control before the first frame matters: it names the transparent index.
    if (ext_code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) transparent = (ext[1] & 1) ? ext[4] : -1;
    while (ext)
      if (DGifGetExtensionNext(g, &ext) == GIF_ERROR) return std::unexpected(gif_error(g->Error));
  }
  // The frame's descriptor starts here: position, size, flags, its own colours, then the LZW
  // code size.
  const size_t desc = src.at;
  if (desc + 9 > b.size()) return std::unexpected(std::string("the gif data is cut short"));
  const std::uint8_t flags = b[desc + 8];
  const size_t data_at = desc + 9 + ((flags & 0x80) ? 3u << ((flags & 7) + 1) : 0);
  const int code_size = data_at < b.size() ? b[data_at] : 0;
  const bool wide_codes = code_size > 8 && code_size < 12;

  GifImageDesc d{};
  ColorMapObject* own_map = nullptr;
  struct FreeMap {
    ColorMapObject*& m;
    ~FreeMap() { if (m) GifFreeMapObject(m); }
  } free_map{own_map};
  if (wide_codes) {
    d.Left = le16(&b[desc]), d.Top = le16(&b[desc + 2]), d.Width = le16(&b[desc + 4]), d.Height = le16(&b[desc + 6]);
    d.Interlace = (flags & 0x40) != 0;
    if (flags & 0x80) {
      const int n = 2 << (flags & 7);
      std::vector<GifColorType> colours(static_cast<size_t>(n));
      std::memcpy(colours.data(), &b[desc + 9], static_cast<size_t>(n) * 3);
      d.ColorMap = own_map = GifMakeMapObject(n, colours.data());
    }
  } else {
    if (DGifGetImageDesc(g) == GIF_ERROR) return std::unexpected(gif_error(g->Error));
    d = g->Image;
  }
  const ColorMapObject* map = d.ColorMap ? d.ColorMap : g->SColorMap;
  if (!map) {
    // No colours at all: a gray ramp over as many entries as the screen descriptor names.
    const int n = 2 << (b.size() > 10 ? b[10] & 7 : 0);
    std::vector<GifColorType> ramp(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      const auto v = static_cast<GifByteType>(i * 255 / (n - 1));
      ramp[static_cast<size_t>(i)] = {v, v, v};
    }
    if (own_map) GifFreeMapObject(own_map);
    map = own_map = GifMakeMapObject(n, ramp.data());
  }
  if (!map || d.Width <= 0 || d.Height <= 0 || d.Left < 0 || d.Top < 0)
    return std::unexpected(std::string("the gif data is damaged"));
  std::uint32_t cw = static_cast<std::uint32_t>(g->SWidth), chh = static_cast<std::uint32_t>(g->SHeight);
  if (cw == 0 || chh == 0) cw = d.Left + d.Width, chh = d.Top + d.Height;  // no screen size: the frame's extent
  auto canvas = Raster::make(cw, chh, Layout::Rgba8);
  if (!canvas) return canvas;

  const size_t fw = static_cast<size_t>(d.Width);
  std::vector<std::uint16_t> wide;
  if (wide_codes) {
    const size_t pixels = fw * static_cast<size_t>(d.Height);
    if (auto ok = within_budget(cw, chh, canvas->samples.size() + pixels * 2); !ok) return std::unexpected(ok.error());
    auto decoded = gif_lzw(b, data_at + 1, code_size, pixels);
    if (!decoded) return std::unexpected(decoded.error());
    wide = std::move(*decoded);
  }
  std::vector<GifPixelType> line(fw);
  static constexpr int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
  const int passes = d.Interlace ? 4 : 1;
  size_t taken = 0;  // lines of the wide-code frame used so far
  for (int pass = 0; pass < passes; ++pass) {
    for (int fy = d.Interlace ? start[pass] : 0; fy < d.Height; fy += d.Interlace ? step[pass] : 1) {
      const std::uint16_t* wide_line = wide_codes ? wide.data() + fw * taken++ : nullptr;
      if (!wide_codes && DGifGetLine(g, line.data(), d.Width) == GIF_ERROR) return std::unexpected(gif_error(g->Error));
      const std::uint32_t y = static_cast<std::uint32_t>(d.Top + fy);
      if (y >= chh) continue;
      std::uint8_t* row = canvas->samples.data() + y * canvas->row_bytes();
      for (int fx = 0; fx < d.Width; ++fx) {
        const std::uint32_t x = static_cast<std::uint32_t>(d.Left + fx);
        const int idx = wide_codes ? wide_line[fx] : line[fx];
        if (x >= cw || idx == transparent || idx >= map->ColorCount) continue;
        const GifColorType& c = map->Colors[idx];
        std::uint8_t* p = row + x * 4;
        p[0] = c.Red, p[1] = c.Green, p[2] = c.Blue, p[3] = 255;
      }
    }
  }
  return canvas;
}

namespace {

// libimagequant 2.17 loses row buffers of pictures above 4,194,304 pixels, where it keeps no
// whole copy of its own (each later pass allocates the buffer anew over the last one). Its blocks
// are counted here, and whatever it still holds once every object of it is destroyed is freed.
class LiqHeap {
 public:
  LiqHeap() : section_(section_mutex()) {}
  ~LiqHeap() {
    std::scoped_lock lock(mutex());
    for (void* p : live()) std::free(p);
    live().clear();
  }
  static void* allocate(size_t n) {
    void* p = std::malloc(n);
    if (p) {
      std::scoped_lock lock(mutex());
      live().insert(p);
    }
    return p;
  }
  static void release(void* p) {
    if (!p) return;
    {
      std::scoped_lock lock(mutex());
      live().erase(p);
    }
    std::free(p);
  }

 private:
  // One quantisation at a time owns the count; the quantiser's own threads allocate inside it.
  static std::mutex& section_mutex() {
    static std::mutex m;
    return m;
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::unordered_set<void*>& live() {
    static std::unordered_set<void*> blocks;
    return blocks;
  }
  std::scoped_lock<std::mutex> section_;
};

}  // namespace
}  // namespace codec

Result<Bytes> encode_gif(const Raster& in) {
  if (auto ok = check_sides(in, 65535, "GIF"); !ok) return std::unexpected(ok.error());
  Raster r = convert_layout(in, Layout::Rgba8);
  // GIF has one fully transparent index and no partial alpha: threshold at half.
  bool any_clear = false;
  for (size_t i = 3; i < r.samples.size(); i += 4) {
    if (r.samples[i] < 128) {
      std::memset(&r.samples[i - 3], 0, 4);
      any_clear = true;
    } else {
      r.samples[i] = 255;
    }
  }

  std::vector<std::uint8_t> indices(static_cast<size_t>(r.width) * r.height);
  liq_palette pal{};
  liq_error qerr = LIQ_OUT_OF_MEMORY;
  {
    codec::LiqHeap heap;
    liq_attr* attr = liq_attr_create_with_allocator(codec::LiqHeap::allocate, codec::LiqHeap::release);
    if (!attr) return fail("out of memory");
    liq_image* img = liq_image_create_rgba(attr, r.samples.data(), static_cast<int>(r.width),
                                           static_cast<int>(r.height), 0);
    liq_result* res = nullptr;
    qerr = img ? liq_image_quantize(img, attr, &res) : LIQ_OUT_OF_MEMORY;
    if (qerr == LIQ_OK) qerr = liq_write_remapped_image(res, img, indices.data(), indices.size());
    if (qerr == LIQ_OK) pal = *liq_get_palette(res);
    if (res) liq_result_destroy(res);
    if (img) liq_image_destroy(img);
    liq_attr_destroy(attr);
  }
  if (qerr != LIQ_OK) return fail(fmt::format("the GIF palette could not be made (error {})", int(qerr)));

  int clear_index = -1;
  if (any_clear) {
    for (unsigned i = 0; i < pal.count; ++i)
      if (pal.entries[i].a < 128) {
        clear_index = static_cast<int>(i);
        break;
      }
    if (clear_index >= 0)
      for (auto& ix : indices)
        if (pal.entries[ix].a < 128) ix = static_cast<std::uint8_t>(clear_index);
  }

  int map_size = 2;
  while (map_size < static_cast<int>(pal.count)) map_size *= 2;
  std::vector<GifColorType> colors(map_size, GifColorType{0, 0, 0});
  for (unsigned i = 0; i < pal.count; ++i) colors[i] = {pal.entries[i].r, pal.entries[i].g, pal.entries[i].b};

  Bytes out;
  int gerr = 0;
  GifFileType* gif = EGifOpen(
      &out,
      [](GifFileType* g, const GifByteType* data, int n) {
        auto* o = static_cast<Bytes*>(g->UserData);
        o->insert(o->end(), data, data + n);
        return n;
      },
      &gerr);
  if (!gif) return fail(fmt::format("the GIF encoder failed: {}", GifErrorString(gerr)));
  ColorMapObject* cmap = GifMakeMapObject(map_size, colors.data());
  bool ok = cmap != nullptr;
  EGifSetGifVersion(gif, true);
  ok = ok && EGifPutScreenDesc(gif, static_cast<int>(r.width), static_cast<int>(r.height), 8, 0, cmap) == GIF_OK;
  if (ok && clear_index >= 0) {
    GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 0, clear_index};
    GifByteType ext[4];
    const size_t len = EGifGCBToExtension(&gcb, ext);
    ok = EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(len), ext) == GIF_OK;
  }
  ok = ok && EGifPutImageDesc(gif, 0, 0, static_cast<int>(r.width), static_cast<int>(r.height), false, nullptr) ==
                 GIF_OK;
  for (std::uint32_t y = 0; ok && y < r.height; ++y)
    ok = EGifPutLine(gif, indices.data() + static_cast<size_t>(y) * r.width, static_cast<int>(r.width)) == GIF_OK;
  int werr = ok ? 0 : gif->Error;
  int cerr = 0;
  if (EGifCloseFile(gif, &cerr) != GIF_OK && ok) ok = false, werr = cerr;  // frees gif either way
  GifFreeMapObject(cmap);
  if (!ok) {
    const char* text = GifErrorString(werr);
    return fail(fmt::format("the GIF encoder failed: {}", text ? text : "unknown error"));
  }
  return out;
}

}  // namespace tw
