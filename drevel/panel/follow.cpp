// The drag follower: from a left-button press to its release, and the drop catcher's answers.
#include <algorithm>
#include <cmath>

#include "panel/drevel.hpp"
#include "panel/kinds.hpp"
#include "panel/drops.hpp"
#include "panel/log.hpp"

namespace drevel {
namespace {

// Straight-line distance; sample uses it to tell how far the pointer has gone from the anchor.
double distance(Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); }

std::string extOf(const std::string& path) {
  std::string name = fileName(path);
  size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || dot == 0) return "";
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return ext;
}

}  // namespace

void Drevel::mouseDown() {
  if (gathering) ungather();
  start = screen.mouse();
  count0 = screen.dragChanges();
  files.reset();
  shows = 0;
  empty = 0;
  gesture = Gesture(start, screen.uptime() * 1000);
  busy = true;
  // The old timer is stopped first, since overwriting its id would leave it running with no way to
  // stop it.
  if (timer) screen.stopRepeating(*timer);
  timer = screen.repeat(1.0 / 60, [this] { sample(); });
}

void Drevel::stopSampling() {
  if (timer) screen.stopRepeating(*timer);
  timer.reset();
  busy = false;
}

void Drevel::sample() {
  const Point p = screen.mouse();
  const double t = screen.uptime();
  if (!(screen.buttons() & 1)) {
    stopSampling();
    if (gathering) ungather();
    if (phase != Phase::shown) return;
    // While the panel ignores the mouse, the release is not taken as a pick here. The wait leaves
    // time for drop() to move the phase on; only a panel still shown is then cancelled.
    if (screen.ignoresMouse()) {
      screen.after(0.3, [this] {
        if (phase == Phase::shown) cancel("let go elsewhere");
      });
      return;
    }
    letGo(p);
    return;
  }
  if (!files) {
    if (screen.dragChanges() == count0) return;
    auto items = screen.dragItems();
    // The file list may lag behind the change count, so up to 30 empty ticks, about half a second,
    // pass before the drag counts as having no files.
    if (items.files.empty() && !items.anyType && empty <= 29) {
      ++empty;
      return;
    }
    const size_t taken = std::count_if(items.files.begin(), items.files.end(), convertible);
    if (taken == 0) {
      // An empty list, unlike an unset one, means the drag was looked at and refused; trigger and
      // gather both turn it down.
      files = Files{};
      stopSampling();
      return;
    }
    files = items.files;
    // targets runs a program, so this is done once per drag. One file that cannot be taken empties
    // the options for the whole drag.
    options = taken == items.files.size() ? drops(items.files, targets(items.files)) : std::vector<Drop>{};
    log([&] {
      std::vector<std::string> names, labels;
      for (const auto& f : *files) names.push_back(fileName(f));
      for (const auto& d : options) labels.push_back(d.sub + " " + d.label);
      return "file drag: " + textList(names) + " → " + textList(labels);
    });
  }
  // Read before step, which overwrites gesture.last; otherwise p would equal prev on every tick
  // and no move would reach the page.
  const Point prev = gesture.last.p;
  auto ev = gesture.step(p, t * 1000);
  // A pause opens the panel only when it has not yet shown during this press, but a shake can
  // bring it back after a cancel.
  if (ev && (*ev == "shake" || shows == 0)) trigger(*ev, screen.mouse());
  // Gathering starts after 120 ms of rest, ahead of the pause at 450 ms. Moving more than 6 units
  // restarts gesture.rest, so the branch below then undoes it.
  if (phase == Phase::idle && shows == 0 && gesture.rest && t * 1000 - gesture.rest->t > 120) {
    if (!gathering) gather(gesture.rest->p);
  } else if (phase == Phase::idle && gathering) {
    ungather();
  }
  if (phase == Phase::shown && !(p == prev)) {
    Point l = local(p);
    js("drevel.move(" + number(l.x) + ", " + number(l.y) + ")");
    if (distance(anchor, p) > 500) cancel("moved away");
  }
}

void Drevel::trigger(const std::string& why, std::optional<Point> at) {
  if (!(phase == Phase::idle || phase == Phase::hiding) || !ready || !files || files->empty()) return;
  const Point p = at ? *at : screen.mouse();
  ++shows;
  anchor = p;
  if (!gathering) place(p);
  gathering = false;
  screen.ignoreMouse(true);
  screen.orderFront();
  phase = Phase::shown;
  hovered.reset();
  // Kept apart from files, which the next press resets, so letGo hands on the files the panel was
  // shown for.
  showing = *files;
  shownAt = screen.uptime();
  auto payload = showPayload();
  log([&] { return why + " → show " + std::to_string(options.size()) + " drops"; });
  js("drevel.show(" + json(payload) + ")");
  if (debug) js(probe);
  // With nothing to offer, the show is still sent but the phase moves on at once: letGo and drop
  // then refuse, while a later shake can trigger again.
  if (options.empty()) {
    phase = Phase::hiding;
    screen.ignoreMouse(true);
  }
}

nlohmann::json Drevel::showPayload() {
  Point a = local(anchor), s = local(start);
  nlohmann::json fs = nlohmann::json::array(), os = nlohmann::json::array();
  for (const auto& f : *files) fs.push_back({{"name", fileName(f)}, {"ext", extOf(f)}});
  for (const auto& d : options) os.push_back({{"id", d.id}, {"label", d.label}, {"sub", d.sub}});
  nlohmann::json payload = {{"x", a.x}, {"y", a.y}, {"from", {{"x", s.x}, {"y", s.y}}}, {"files", fs}, {"options", os}};
  // The work area of the anchor's screen, so that the page lays the drops out where they can be seen.
  if (auto on = displayOf(anchor)) {
    const kit::Rect v = on->visible;
    Point tl = local({v.minX(), v.maxY()});
    payload["area"] = {{"x", tl.x}, {"y", tl.y}, {"width", v.width}, {"height", v.height}};
  }
  return payload;
}

void Drevel::gather(Point p) {
  if (!ready || !files || files->empty() || options.empty()) return;
  gathering = true;
  place(p);
  screen.ignoreMouse(true);
  screen.orderFront();
  Point l = local(p);
  js("drevel.gather(" + number(l.x) + ", " + number(l.y) + ")");
}

void Drevel::ungather() {
  gathering = false;
  js("drevel.ungather()");
  screen.after(0.4, [this] {
    if (!gathering && phase == Phase::idle) screen.orderOut();
  });
}

std::optional<kit::Display> Drevel::displayOf(Point p) {
  auto all = screen.displays();
  if (all.empty()) return std::nullopt;
  for (const auto& d : all)
    if (d.frame.holds(p)) return d;
  return all.front();
}

// Centres the 840 square on p, then clamps it to the display. On one 1920 wide from 0, p.x = 100
// gives 0 and p.x = 1900 gives 1080. On a display narrower than 840 the right edge wins and the
// left overhangs.
void Drevel::place(Point p) {
  auto on = displayOf(p);
  if (!on) return;
  const kit::Rect f = on->frame;
  double x = std::min(std::max(f.minX(), p.x - 420), f.maxX() - 840);
  double y = std::min(std::max(f.minY(), p.y - 420), f.maxY() - 840);
  screen.setPanelFrame({x, y, 840, 840});
}

// Screen y grows upwards and page y downwards, so y is measured from the panel's top. With an 840
// square panel at 100, 200, the point 150, 1000 becomes 50, 40.
Point Drevel::local(Point p) {
  kit::Rect f = screen.panelFrame();
  return {p.x - f.minX(), f.maxY() - p.y};
}

void Drevel::letGo(Point p) {
  if (phase != Phase::shown) return;
  Files list = showing;
  Point l = local(p);
  // Set before the page is asked: sample and drop can both report the same release, and the second
  // call then returns at the top.
  phase = Phase::picked;
  screen.ignoreMouse(true);
  screen.evaluate("drevel.pick(" + number(l.x) + ", " + number(l.y) + ")",
                  [this, list](std::optional<nlohmann::json> reply) { pick(reply, list); });
}

void Drevel::cancel(const std::string& reason) {
  if (phase != Phase::shown) return;
  log([&] { return "cancel: " + reason; });
  phase = Phase::hiding;
  screen.ignoreMouse(true);
  js("drevel.cancel()");
}

kit::DragOp Drevel::over() {
  if (phase != Phase::shown) return kit::DragOp::none;
  return hovered ? kit::DragOp::copy : kit::DragOp::generic;
}

bool Drevel::drop(Point p) {
  if (phase != Phase::shown) return false;
  letGo(p);
  return hovered.has_value();
}

}  // namespace drevel
