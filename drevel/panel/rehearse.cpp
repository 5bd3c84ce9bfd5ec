// The rehearsal: a whole drop played without a real drag, from the panel's show to its outcome.
#include <algorithm>
#include <memory>

#include "panel/drevel.hpp"
#include "panel/drops.hpp"
#include "panel/log.hpp"

namespace drevel {

// Sets files, options and start by hand, as a press and its samples would, then calls trigger and
// moves a pretend pointer to the drop with this id. The steps are chained by delays and page
// replies, so the method returns long before the drop is let go.
void Drevel::rehearsal(const std::string& id, const Files& list) {
  if (debug) {
    auto count = std::make_shared<long>(0);
    const double began = screen.uptime();
    // Counts how often a 60 a second timer really fires within one second; about 60 is expected.
    unsigned probeTimer = screen.repeat(1.0 / 60, [count] { ++*count; });
    screen.after(1.0, [this, count, began, probeTimer] {
      screen.stopRepeating(probeTimer);
      writeLogLine("sampling timer: " + std::to_string(*count) + " fires in " +
                   std::to_string(static_cast<long long>((screen.uptime() - began) * 1000)) + " ms");
    });
  }
  auto all = screen.displays();
  // Without a display a plain 840 square stands in, so the points below can still be worked out.
  const kit::Rect vf = all.empty() ? kit::Rect{0, 0, 840, 840} : all.front().visible;
  files = list;
  options = std::all_of(list.begin(), list.end(), convertible) ? drops(list, targets(list)) : std::vector<Drop>{};
  start = {vf.maxX() - 380, vf.minY() + 230};
  trigger("try", Point{vf.maxX() - 340, vf.minY() + 330});
  log([&] { return "panel window " + std::to_string(screen.panelNumber()); });
  if (options.empty()) return;

  std::optional<size_t> idx;
  for (size_t i = 0; i < options.size(); ++i)
    if (options[i].id == id) {
      idx = i;
      break;
    }
  // With six or more options, those from index 4 on sit behind a further label. Option 5 of 7 is
  // reached by gliding to label 4 first and then to label 6, since that extra label shifts the
  // rest by one. With five options nothing is hidden.
  const bool inMore = idx && *idx >= 4 && options.size() >= 6;
  const Point fallback{anchor.x + 200, anchor.y - 200};
  screen.after(0.7, [this, idx, inMore, fallback] {
    // An unknown id leaves idx empty; spot then gives no point and the fallback, 200 right of and
    // 200 below the anchor, is used.
    spot(inMore ? std::optional<size_t>(4) : idx, [this, idx, inMore, fallback](std::optional<Point> p) {
      const Point one = p ? *p : fallback;
      glide(anchor, one, [this, idx, inMore, fallback, one] {
        if (!inMore) {
          letGo(one);
          return;
        }
        screen.after(0.8, [this, idx, fallback, one] {
          spot(*idx + 1, [this, fallback, one](std::optional<Point> q) {
            const Point two = q ? *q : fallback;
            glide(one, two, [this, two] { letGo(two); });
          });
        });
      });
    });
  });
}

// Asks the page for the centre of each drop label and turns the chosen one into screen
// coordinates, the reverse of local. No index, or one past the last label, gives no point.
void Drevel::spot(std::optional<size_t> index, std::function<void(std::optional<Point>)> done) {
  screen.evaluate(
      "[...document.querySelectorAll('.drop-label')].map((e) => { const r = e.getBoundingClientRect(); "
      "return [r.x + r.width / 2, r.y + r.height / 2]; })",
      [this, index, done = std::move(done)](std::optional<nlohmann::json> result) {
        std::vector<Point> centres;
        bool pairs = result && result->is_array();
        if (pairs)
          for (const auto& e : *result) {
            if (!e.is_array() || e.size() != 2 || !e[0].is_number() || !e[1].is_number()) {
              pairs = false;
              break;
            }
            centres.push_back({e[0].get<double>(), e[1].get<double>()});
          }
        // One malformed entry discards the whole list, since the indexes after it could no longer
        // be relied on.
        if (!pairs) centres.clear();
        if (!index || *index >= centres.size()) {
          done(std::nullopt);
          return;
        }
        const kit::Rect f = screen.panelFrame();
        done(Point{f.minX() + centres[*index].x, f.maxY() - centres[*index].y});
      });
}

// Tells the page of 20 even steps along a straight line without moving the real pointer. The last
// step falls at 0.32 s and then runs at 0.9 s, which leaves the page time to react before the next
// action.
void Drevel::glide(Point a, Point b, std::function<void()> then) {
  for (int i = 1; i <= 20; ++i)
    screen.after(i * 0.016, [this, a, b, i] {
      const Point p{a.x + (b.x - a.x) * i / 20, a.y + (b.y - a.y) * i / 20};
      const Point l = local(p);
      js("drevel.move(" + number(l.x) + ", " + number(l.y) + ")");
    });
  screen.after(0.9, std::move(then));
}

}  // namespace drevel
