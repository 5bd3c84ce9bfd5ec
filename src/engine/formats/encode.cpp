// The in-memory encoders behind the picture targets and the compression.
#include <algorithm>
#include <bit>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <gif_lib.h>
#include <jpeglib.h>
#include <jerror.h>
#include <libimagequant.h>
#include <libdeflate.h>
#include <tiffio.h>
#include <webp/encode.h>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_set>
#include <vector>
#include <zlib.h>

#include "engine/batch.hpp"
#include "engine/codecs.hpp"
#include "engine/picture.hpp"

namespace tw {
namespace {

}  // namespace

namespace {

}  // namespace

namespace {

}  // namespace

namespace {
}  // namespace

Result<Bytes> encode_picture(const Raster& r, bool keep_transparency, std::uint8_t quality) {
  if (keep_transparency) return encode_png(convert_layout(r, Layout::Rgba8), true);
  return encode_jpeg(flatten_rgb(r), std::clamp<int>(quality, 1, 100));
}

}  // namespace tw
