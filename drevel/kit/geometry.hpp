// Points and rectangles in screen points: origin at the lower left of the main screen, y up.
#pragma once

namespace kit {

struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  double minX() const { return x; }
  double minY() const { return y; }
  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  // Inside as the pointer counts it: the left and top edges belong, the right and bottom do not.
  bool holds(Point p) const { return p.x >= minX() && p.x < maxX() && p.y > minY() && p.y <= maxY(); }
  bool operator==(const Rect&) const = default;
};

}  // namespace kit
