// Separable resampling in float: weights per axis computed once, a horizontal pass into a small
// ring of filtered rows, then a vertical pass per output row. Bands of output rows run on threads.
#include "engine/resize.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <thread>
#include <vector>


namespace tw {
namespace {

float lanczos3(float x) {
  x = std::fabs(x);
  if (x < 1e-6f) return 1.0f;
  if (x >= 3.0f) return 0.0f;
  const float px = std::numbers::pi_v<float> * x;
  return 3.0f * std::sin(px) * std::sin(px / 3.0f) / (px * px);
}
float triangle(float x) {
  x = std::fabs(x);
  return x < 1.0f ? 1.0f - x : 0.0f;
}

// For each output position: the first input sample and `taps` weights (zero-padded), so every
// output reads the same number of inputs and never past the edge.
struct Axis {
  int taps = 0;
  std::vector<int> first;
  std::vector<float> w;
};

Axis make_axis(std::uint32_t in, std::uint32_t out, Filter filter) {
  const double scale = double(in) / out;
  const double widen = std::max(scale, 1.0);  // downscaling stretches the kernel
  const double support = (filter == Filter::Lanczos3 ? 3.0 : 1.0) * widen;
  auto kernel = filter == Filter::Lanczos3 ? lanczos3 : triangle;

  Axis ax;
  ax.taps = std::min<int>(static_cast<int>(std::ceil(2 * support)) + 1, static_cast<int>(in));
  ax.first.resize(out);
  ax.w.assign(static_cast<size_t>(out) * ax.taps, 0.0f);
  std::vector<double> local;
  for (std::uint32_t o = 0; o < out; ++o) {
    const double centre = (o + 0.5) * scale;
    int lo = std::max(0, static_cast<int>(std::floor(centre - support)));
    int hi = std::min(static_cast<int>(in), static_cast<int>(std::ceil(centre + support)));
    local.assign(static_cast<size_t>(hi - lo), 0.0);
    double sum = 0;
    for (int i = lo; i < hi; ++i) sum += local[i - lo] = kernel(static_cast<float>((i + 0.5 - centre) / widen));
    // Drop zero weights at both ends so the taps fit.
    while (hi - lo > 1 && local[hi - lo - 1] == 0.0) --hi, local.pop_back();
    int skip = 0;
    while (hi - lo - skip > 1 && local[skip] == 0.0) ++skip;
    lo += skip;
    if (sum == 0.0) {  // cannot happen with these kernels; keep the nearest sample
      const int nearest = std::clamp(static_cast<int>(centre), 0, static_cast<int>(in) - 1);
      lo = nearest, hi = nearest + 1, skip = 0, local.assign(1, 1.0), sum = 1.0;
    }
    const int n = std::min(hi - lo, ax.taps);
    const int first = std::min(lo, static_cast<int>(in) - ax.taps);
    ax.first[o] = first;
    float* w = &ax.w[static_cast<size_t>(o) * ax.taps];
    for (int k = 0; k < n; ++k) w[lo - first + k] = static_cast<float>(local[skip + k] / sum);
  }
  return ax;
}

template <class T>
constexpr float max_of() {
  if constexpr (sizeof(T) == 1) return 255.0f;
  else if constexpr (sizeof(T) == 2) return 65535.0f;
  else return 1.0f;
}

template <class T>
T load(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T, int CH>
struct Pass {
  static constexpr bool alpha = CH == 2 || CH == 4;
  static constexpr float max = max_of<T>();
  // Filtered rows have three channels padded to four, so each tap is one vector operation; input
  // rows stay unpadded and the fourth lane reads the next pixel's first sample, which is ignored.
  static constexpr int P = CH == 3 ? 4 : CH;

  const Raster& in;
  Raster& out;
  const Axis& h;
  const Axis& v;

  // One input row to floats, colour premultiplied by alpha (in the samples' own units).
  void load_row(std::uint32_t y, float* __restrict dst) const {
    const std::uint8_t* __restrict s = in.samples.data() + in.row_bytes() * y;
    const size_t n = static_cast<size_t>(in.width) * CH;
    if constexpr (!alpha) {
      for (size_t i = 0; i < n; ++i) dst[i] = static_cast<float>(load<T>(s + i * sizeof(T)));
    } else {
      for (size_t i = 0; i < n; i += CH) {
        const float a = static_cast<float>(load<T>(s + (i + CH - 1) * sizeof(T))) * (1.0f / max);
        for (int c = 0; c < CH - 1; ++c) dst[i + c] = static_cast<float>(load<T>(s + (i + c) * sizeof(T))) * a;
        dst[i + CH - 1] = a * max;
      }
    }
  }

  void horizontal(const float* __restrict src, float* __restrict dst) const {
    const int taps = h.taps;
    for (std::uint32_t o = 0; o < out.width; ++o, dst += P) {
      const float* __restrict w = &h.w[static_cast<size_t>(o) * taps];
      const float* __restrict p = src + static_cast<size_t>(h.first[o]) * CH;
      // Two sums shorten the chain of dependent additions.
      float a0[P] = {}, a1[P] = {};
      int k = 0;
      for (; k + 1 < taps; k += 2, p += 2 * CH)
        for (int c = 0; c < P; ++c) a0[c] += w[k] * p[c], a1[c] += w[k + 1] * p[CH + c];
      if (k < taps)
        for (int c = 0; c < P; ++c) a0[c] += w[k] * p[c];
      for (int c = 0; c < P; ++c) dst[c] = a0[c] + a1[c];
    }
  }

  void store_row(const float* acc, std::uint32_t y) const {
    std::uint8_t* d = out.samples.data() + out.row_bytes() * y;
    for (std::uint32_t x = 0; x < out.width; ++x, acc += P, d += CH * sizeof(T)) {
      float px[CH];
      for (int c = 0; c < CH; ++c) px[c] = acc[c];
      if constexpr (alpha) {
        const float a = px[CH - 1];
        const float undo = a > 0.0f ? max / a : 0.0f;
        for (int c = 0; c < CH - 1; ++c) px[c] *= undo;
      }
      // The negative lobes overshoot; every layout, floats too, stays within 0..max.
      for (int c = 0; c < CH; ++c) {
        T s;
        if constexpr (sizeof(T) == 4) {
          s = std::clamp(px[c], 0.0f, max);
        } else {
          s = static_cast<T>(std::clamp(px[c], 0.0f, max) + 0.5f);
        }
        std::memcpy(d + c * sizeof(T), &s, sizeof s);
      }
    }
  }

  void band(std::uint32_t y0, std::uint32_t y1) const {
    const size_t row_in = static_cast<size_t>(in.width) * CH + (P - CH), row_out = static_cast<size_t>(out.width) * P;
    const int cap = v.taps;
    std::vector<float> src(row_in), ring(row_out * cap), acc(row_out);
    std::int64_t next = v.first[y0];
    for (std::uint32_t y = y0; y < y1; ++y) {
      const std::int64_t first = v.first[y];
      next = std::max(next, first);
      for (; next < first + cap; ++next) {
        load_row(static_cast<std::uint32_t>(next), src.data());
        horizontal(src.data(), &ring[row_out * static_cast<size_t>(next % cap)]);
      }
      const float* w = &v.w[static_cast<size_t>(y) * cap];
      std::fill(acc.begin(), acc.end(), 0.0f);
      for (int k = 0; k < cap; ++k) {
        if (w[k] == 0.0f) continue;
        const float wk = w[k];
        const float* __restrict r = &ring[row_out * static_cast<size_t>((first + k) % cap)];
        float* __restrict a = acc.data();
        for (size_t i = 0; i < row_out; ++i) a[i] += wk * r[i];
      }
      store_row(acc.data(), y);
    }
  }
};

// The passes compiled a second time for AVX2, taken where the processor has it: the same
// operations in the same order on wider vectors, so the same results. (No fused multiply-add:
// ISO C++ mode keeps products and sums apart.)
#if defined(__x86_64__) && !defined(__clang__)
#define TW_ALSO_AVX2 __attribute__((target_clones("avx2", "default")))
#else
#define TW_ALSO_AVX2
#endif
template <class T, int CH>
TW_ALSO_AVX2 void run_band(const Pass<T, CH>& pass, std::uint32_t y0, std::uint32_t y1) {
  pass.band(y0, y1);
}

template <class T, int CH>
void run(const Raster& in, Raster& out, const Axis& h, const Axis& v) {
  const Pass<T, CH> pass{in, out, h, v};
  // Threads pay off only for large pictures; each band costs a few duplicated input rows.
  const std::uint64_t work = std::uint64_t(in.width) * in.height + std::uint64_t(out.width) * out.height;
  unsigned threads = work < (1u << 20) ? 1u : std::clamp(cores_for_one(), 1u, 16u);
  threads = std::min<unsigned>(threads, std::max<std::uint32_t>(1, out.height / 16));
  if (threads <= 1) {
    run_band(pass, 0, out.height);
    return;
  }
  std::vector<std::thread> pool;
  const std::uint32_t step = (out.height + threads - 1) / threads;
  for (std::uint32_t y = 0; y < out.height; y += step)
    pool.emplace_back([&pass, y, end = std::min(out.height, y + step)] { run_band(pass, y, end); });
  for (auto& t : pool) t.join();
}

template <class T>
void run_channels(const Raster& in, Raster& out, const Axis& h, const Axis& v) {
  switch (channels_of(in.layout)) {
    case 1: return run<T, 1>(in, out, h, v);
    case 2: return run<T, 2>(in, out, h, v);
    case 3: return run<T, 3>(in, out, h, v);
    default: return run<T, 4>(in, out, h, v);
  }
}

}  // namespace

Size fit_inside(Size picture, Size box) {
  if (picture.width == 0 || picture.height == 0) return picture;
  const double scale = std::min(double(box.width) / picture.width, double(box.height) / picture.height);
  auto side = [scale](std::uint32_t s) {
    return static_cast<std::uint32_t>(std::max(1.0, std::min(4294967295.0, std::round(s * scale))));
  };
  return {side(picture.width), side(picture.height)};
}

Raster resize(const Raster& r, std::uint32_t width, std::uint32_t height, Filter filter) {
  if (width == r.width && height == r.height) return r;
  Raster out;
  out.width = width;
  out.height = height;
  out.layout = r.layout;
  out.samples.assign(out.row_bytes() * height, 0);
  if (width == 0 || height == 0 || r.width == 0 || r.height == 0) return out;
  const Axis h = make_axis(r.width, width, filter);
  const Axis v = make_axis(r.height, height, filter);
  switch (sample_bytes_of(r.layout)) {
    case 1: run_channels<std::uint8_t>(r, out, h, v); break;
    case 2: run_channels<std::uint16_t>(r, out, h, v); break;
    default: run_channels<float>(r, out, h, v);
  }
  return out;
}

Raster fitted(const Raster& rgba, Size box) {
  Size to = fit_inside({rgba.width, rgba.height}, box);
  if (to == Size{rgba.width, rgba.height}) return rgba;
  return resize(rgba, to.width, to.height, Filter::Lanczos3);
}

void overlay(Raster& canvas, const Raster& top_in, std::int64_t x, std::int64_t y) {
  if (canvas.layout != Layout::Rgba8) canvas = convert_layout(canvas, Layout::Rgba8);
  const Raster converted = top_in.layout == Layout::Rgba8 ? Raster{} : convert_layout(top_in, Layout::Rgba8);
  const Raster& top = top_in.layout == Layout::Rgba8 ? top_in : converted;
  const std::int64_t x0 = std::max<std::int64_t>(x, 0), y0 = std::max<std::int64_t>(y, 0);
  const std::int64_t x1 = std::min<std::int64_t>(x + top.width, canvas.width);
  const std::int64_t y1 = std::min<std::int64_t>(y + top.height, canvas.height);
  if (x0 >= x1 || y0 >= y1) return;
  const size_t n = static_cast<size_t>(x1 - x0) * 4;
  for (std::int64_t row = y0; row < y1; ++row)
    std::memcpy(canvas.samples.data() + (static_cast<size_t>(row) * canvas.width + x0) * 4,
                top.samples.data() + (static_cast<size_t>(row - y) * top.width + (x0 - x)) * 4, n);
}

}  // namespace tw
