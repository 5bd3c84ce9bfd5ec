/*
 * Turns a stream of timed pointer positions into shake and pause reports, keeping the last sample,
 * the current direction, recent turns and the resting point between calls.
 */
#include "panel/gesture.hpp"

#include <algorithm>
#include <cmath>

namespace drevel {
namespace {

double distance(Point a, Point b) { return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y)); }

}  // namespace

std::optional<std::string> Gesture::step(Point p, double t) {
  double dt = std::max(t - last.t, 4.0);
  double vx = (p.x - last.p.x) / dt;
  last = {p, t};

  if (std::abs(vx) > 0.3) {
    int sign = vx > 0 ? 1 : -1;
    // A reversal counts only after more than 14 units of travel. Turns at 100, 300 and 500 ms make
    // a shake; one 900 ms old no longer counts.
    if (seg && seg->sign != sign && std::abs(p.x - seg->x) > 14) turns.push_back(t);
    if (!seg || seg->sign != sign) seg = Segment{sign, p.x};
    std::erase_if(turns, [&](double time) { return !(t - time < 900); });
    if (turns.size() > 2) {
      turns.clear();
      return "shake";
    }
  }

  if (distance(start, p) <= 26) {
    rest.reset();
    return std::nullopt;
  }
  if (rest && distance(rest->p, p) <= 6) {
    // Repeats on each further step while the pointer rests, so the caller must ignore the extra
    // reports.
    if (t - rest->t > 450) return "pause";
    return std::nullopt;
  }
  rest = Sample{p, t};
  return std::nullopt;
}

}  // namespace drevel
