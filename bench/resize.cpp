// Resampling speed on a photo-sized picture. With --write-ppm FILE it writes the same picture for
// the peer tools and exits.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "engine/resize.hpp"

namespace {

// Smooth gradients with fine noise and edges, closer to a photograph than a flat fill.
tw::Raster photo(tw::Layout layout) {
  // The picture is generated as Rgb8 whatever layout is asked for and converted at the end, so the
  // layouts are measured on the same content.
  tw::Raster r = *tw::Raster::make(4000, 3000, tw::Layout::Rgb8);
  // The fixed seed repeats the same noise from run to run, which keeps timings comparable.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> noise(-12, 12);
  std::uint8_t* p = r.samples.data();
  for (std::uint32_t y = 0; y < r.height; ++y)
    for (std::uint32_t x = 0; x < r.width; ++x, p += 3) {
      // Blocks of 97 by 61 pixels, one in five along a row being bright: x = 388, y = 61 gives (4
      // + 1) % 5 == 0, an edge block.
      const bool edge = ((x / 97) + (y / 61)) % 5 == 0;
      const int base[3] = {int(x * 255 / r.width), int(y * 255 / r.height), edge ? 230 : 40};
      // Noise can leave the byte range, so it is clamped before the cast: 250 + 12 becomes 255,
      // where a bare cast would wrap to 6.
      for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(std::clamp(base[c] + noise(rng), 0, 255));
    }
  return layout == tw::Layout::Rgb8 ? r : tw::convert_layout(r, layout);
}

void fit1080(benchmark::State& state, tw::Layout layout, tw::Filter filter) {
  const tw::Raster in = photo(layout);
  const tw::Size to = tw::fit_inside({in.width, in.height}, {1080, 1080});
  for (auto _ : state) {
    tw::Raster out = tw::resize(in, to.width, to.height, filter);
    benchmark::DoNotOptimize(out.samples.data());
  }
  // Items are source pixels, 12,000,000 an iteration, so the rate does not depend on the output
  // size.
  state.SetItemsProcessed(state.iterations() * std::int64_t(in.width) * in.height);
}

BENCHMARK_CAPTURE(fit1080, Rgb8/Lanczos3, tw::Layout::Rgb8, tw::Filter::Lanczos3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(fit1080, Rgb8/Triangle, tw::Layout::Rgb8, tw::Filter::Triangle)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(fit1080, Rgba8/Lanczos3, tw::Layout::Rgba8, tw::Filter::Lanczos3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(fit1080, Rgb16/Lanczos3, tw::Layout::Rgb16, tw::Filter::Lanczos3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--write-ppm") == 0) {
    const tw::Raster r = photo(tw::Layout::Rgb8);
    // The "x" makes fopen fail on an existing file, so nothing is overwritten and the exit status
    // is 1.
    FILE* f = std::fopen(argv[2], "wbx");
    if (!f) return 1;
    std::fprintf(f, "P6\n%u %u\n255\n", r.width, r.height);
    const bool ok = std::fwrite(r.samples.data(), 1, r.samples.size(), f) == r.samples.size();
    // fclose comes first in the condition so that it runs even after a short write; buffered data
    // may also fail to reach the disk only here.
    return std::fclose(f) == 0 && ok ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
