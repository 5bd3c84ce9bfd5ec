// X displays for the tests of the panel app: whether a compositing manager runs, and a busy
// desktop to put behind windows.
#pragma once

#include <memory>
#include <string>

namespace twtest {

// A compositing manager owns the screen's compositing selection.
bool compositing(const std::string& display);

// A window over the whole screen, below every other, painted as a checkerboard of 8-pixel black
// and white squares (the square at the top left black); `flip` swaps the two colours.
class Checkerboard {
 public:
  explicit Checkerboard(const std::string& display);
  ~Checkerboard();
  Checkerboard(const Checkerboard&) = delete;
  Checkerboard& operator=(const Checkerboard&) = delete;
  bool ok() const;
  void flip();
  // Whether it paints the screen point white.
  bool whiteAt(long x, long y) const;

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace twtest
