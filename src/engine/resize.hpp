// Resampling: separable Lanczos3 and Triangle filters, fitting inside a box, overlays.
#pragma once

#include <cstdint>

#include "engine/raster.hpp"

namespace tw {

enum class Filter : std::uint8_t { Triangle, Lanczos3 };

struct Size {
  std::uint32_t width, height;
  friend bool operator==(const Size&, const Size&) = default;
};

// The old size times the smaller of box_w / width and box_h / height, each side taken to the
// nearest integer and at least 1.
Size fit_inside(Size picture, Size box);

// Resizes to exactly width x height in r's layout (8- and 16-bit layouts, and floats).
Raster resize(const Raster& r, std::uint32_t width, std::uint32_t height, Filter filter);

// The picture resized with Lanczos3 to its fit_inside `box`; as it is when that is its size.
Raster fitted(const Raster& rgba, Size box);

// Copies `top` onto `canvas` with its top left corner at (x, y), clipped to the canvas. Both are
// 8-bit RGBA; the pixels of `top` replace those below them.
void overlay(Raster& canvas, const Raster& top, std::int64_t x, std::int64_t y);

}  // namespace tw
