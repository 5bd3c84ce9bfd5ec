/*
 * Puts the panel on screen at launch and then follows what its page reports. Loading starts the
 * page, its "ready" message sets the ready flag and may start a rehearsal, and later messages
 * update the hovered tile and return the phase to idle once the page has hidden itself. If the
 * page's process ends, the same load runs again and the flag waits for a new "ready".
 */
#include "panel/drevel.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cmath>

#include "panel/log.hpp"
#include "panel/start.hpp"

namespace drevel {

// The 90 gaps between frames are sorted before they are read, so index 45 is the median, 81 the
// 90th percentile and 89 the longest.
const char* const Drevel::probe =
    "(() => { const t0 = performance.now(); const gaps = []; let prev = 0;"
    " const post = (m) => window.webkit.messageHandlers.drevel.postMessage(m);"
    " const one = (d) => Math.round(d * 10) / 10;"
    " requestAnimationFrame((t) => { post({type: 'drawn', ms: Math.round(t - t0)}); prev = t;"
    " const next = (t2) => { gaps.push(t2 - prev); prev = t2;"
    " if (gaps.length < 90) { requestAnimationFrame(next); return; }"
    " gaps.sort((a, b) => a - b);"
    " post({type: 'frames', median: one(gaps[45]), p90: one(gaps[81]), worst: one(gaps[89])}); };"
    " requestAnimationFrame(next); }); })()";

// Without a precision, to_chars writes the shortest text that reads back as the same double. 3
// comes out as "3" and gains ".0", while 0.5, 1e+30 and infinity stay as written.
std::string number(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, ec == std::errc() ? end : buf);
  if (std::isfinite(v) && s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

double tryIdle(const char* text) {
  if (!text || !*text) return 0.5;
  std::string_view s(text);
  // from_chars takes no leading plus, so one is removed first. "+2" gives 2, but "2s" falls back
  // to 0.5 because the end isn't reached.
  if (s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || std::isnan(v)) return 0.5;
  return v;
}

Drevel::Drevel(kit::Screen& screen, Runners runners)
    : screen(screen), runners(std::move(runners)) {
  shownAt = screen.uptime();
}

void Drevel::js(const std::string& script) { screen.evaluate(script); }

void Drevel::load() {
  struct stat st;
  if (!page.empty() && stat(page.c_str(), &st) == 0) screen.loadPage(page);
}

void Drevel::launch(const std::string& pageFile, std::function<void()> updateChecks) {
  page = pageFile;
  // The callbacks hold a bare this, so the controller must outlive the screen's use of them.
  screen.makePanel(840, 840,
                   {.message = [this](const nlohmann::json& m) { message(m); },
                    .pageEnded = [this] { pageEnded(); },
                    .dragOver = [this] { return over(); },
                    .dragExited = [this] { cancel("drag left"); },
                    .dragDropped = [this](Point p) { return drop(p); }});
  load();
  if (!rehearse) {
    screen.watchPresses([this] { mouseDown(); });
    if (updateChecks) updateChecks();
  }
  log([] { return "watching; tw-convert at " + tw; });
}

void Drevel::message(const nlohmann::json& body) {
  if (!body.is_object()) return;
  auto type = body.find("type");
  if (type == body.end() || !type->is_string()) return;
  const std::string t = type->get<std::string>();
  log([&] {
    std::string line = "page: " + json(body);
    if (t == "drawn")
      line += " (first frame " + std::to_string(static_cast<long long>((screen.uptime() - shownAt) * 1000)) +
              " ms after show)";
    return line;
  });
  if (t == "ready") {
    ready = true;
    // The rehearsal is copied because it runs after the delay.
    if (rehearse && !rehearsed) {
      Rehearsal r = *rehearse;
      screen.after(tryIdle(std::getenv("TW_TRY_IDLE")), [this, r] { rehearsal(r.id, r.files); });
    }
  } else if (t == "hover") {
    auto id = body.find("id");
    // A hover without a string id clears the tile. A boolean "on" decides whether the mouse counts
    // as over the panel; without it, having an id does.
    hovered = id != body.end() && id->is_string() ? std::optional(id->get<std::string>()) : std::nullopt;
    if (phase == Phase::shown) {
      auto on = body.find("on");
      bool over = on != body.end() && on->is_boolean() ? on->get<bool>() : hovered.has_value();
      screen.ignoreMouse(!over);
    }
  } else if (t == "hidden") {
    // A "hidden" that arrives when the panel is already shown again must not take it away.
    if (phase == Phase::shown) return;
    screen.orderOut();
    phase = Phase::idle;
    if (rehearse) runners.finish(said.empty() ? "cancelled" : said);
  }
}

void Drevel::pageEnded() {
  log([] { return std::string("page process ended; loading it again"); });
  ready = false;
  // The ended page can't send "hidden" any more, so the phase is reset here.
  if (phase != Phase::idle) {
    screen.orderOut();
    phase = Phase::idle;
  }
  load();
}

}  // namespace drevel
