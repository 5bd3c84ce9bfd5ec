// Recognises a shake (quick left-right reversals) and a pause (holding still away from the start).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kit/geometry.hpp"

namespace drevel {

using Point = kit::Point;

struct Gesture {
  struct Sample {
    Point p;
    double t = 0;
  };
  struct Segment {
    int sign = 0;
    double x = 0;
  };

  Point start;
  Sample last;
  std::optional<Segment> seg;
  std::vector<double> turns;
  std::optional<Sample> rest;

  Gesture(Point p, double t) : start(p), last{p, t} {}
  // "shake", "pause" or nothing.
  std::optional<std::string> step(Point p, double t);
};

}  // namespace drevel
