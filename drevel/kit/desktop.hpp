// The desktop the windows live on: starting GTK, the screens and the pointer in screen points,
// the motion setting and the default applications.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "kit/screen.hpp"

namespace kit {

// Starts GTK for windows; false when there is no display.
bool startWindows();
// The screens (main first) and the pointer, in screen points.
std::vector<Display> displaysNow();
Point pointerNow();
// A point of the X root window in screen points.
Point pointFromX(double x, double y);
// The top-left corner in X coordinates of a rectangle in screen points.
std::pair<int, int> topLeftInX(Rect r);
// The system asks for less motion (GTK's animation setting is off).
bool reduceMotion();
// Opens a file or folder with the desktop's default application; false when nothing started.
bool openWithDefault(const std::string& path);

}  // namespace kit
