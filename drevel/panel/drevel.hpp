// The panel controller: the floating drop panel and its page, the drag follower, the pick and
// the report of a drop, and the rehearsal.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kit/screen.hpp"
#include "panel/gesture.hpp"
#include "panel/kinds.hpp"

namespace drevel {

using Files = std::vector<std::string>;
using Report = std::function<void(bool ok, std::string text)>;

// What running a drop starts; the defaults start tw-convert, the GIF maker and tool windows.
struct Runners {
  // Runs tw-convert with `args` and the files; `done` may run on any thread.
  std::function<void(const std::vector<std::string>& args, const Files& files, Report done)> convert;
  std::function<void(const std::string& op, const Files& files, Report done)> native;
  // Opens a tool window; `done` present makes it a hidden automatic one.
  std::function<void(const std::string& tool, const Files& files, std::optional<Report> done)> pane;
  // Prints the rehearsal's line and ends the process.
  std::function<void(const std::string& line)> finish;
};
Runners systemRunners();

// A finished tw-convert run as the panel shows it: the last non-empty line with the inputs'
// paths turned into their names, "Done" or "Something went wrong." when it printed nothing.
std::pair<bool, std::string> convertOutcome(std::optional<std::string> printed, int status, const Files& files);

// A 64-bit float as the page calls write it: shortest exact form, whole numbers with ".0".
std::string number(double v);

class Drevel {
 public:
  enum class Phase { idle, shown, picked, hiding };
  struct Rehearsal {
    std::string id;
    Files files;
  };

  Drevel(kit::Screen& screen, Runners runners);

  // Builds the panel and its page; arms the press monitor and update checks unless rehearsing.
  void launch(const std::string& page, std::function<void()> updateChecks = {});
  void message(const nlohmann::json& body);
  void pageEnded();

  void mouseDown();
  void sample();
  void stopSampling();
  void trigger(const std::string& why, std::optional<Point> at = std::nullopt);
  void gather(Point p);
  void ungather();
  void place(Point p);
  Point local(Point p);
  void letGo(Point p);
  void cancel(const std::string& reason);
  kit::DragOp over();
  bool drop(Point p);
  void pick(const std::optional<nlohmann::json>& reply, const Files& files);
  void convert(const Drop& d, const Files& files);
  void report(bool ok, const std::string& text);

  void rehearsal(const std::string& id, const Files& files);
  void spot(std::optional<size_t> index, std::function<void(std::optional<Point>)> done);
  void glide(Point a, Point b, std::function<void()> then);

  // The page calls without a completion.
  void js(const std::string& script);

  // The fields, in the order the controller keeps them.
  bool ready = false;
  Phase phase = Phase::idle;
  Point start;
  long count0 = 0;
  long empty = 0;
  std::optional<Files> files;
  std::vector<Drop> options;
  long shows = 0;
  Gesture gesture{{0, 0}, 0};
  bool busy = false;
  std::optional<unsigned> timer;
  Point anchor;
  std::optional<std::string> hovered;
  Files showing;
  bool gathering = false;
  std::optional<Rehearsal> rehearse;
  // Set once the rehearsal's drop was taken: a page loaded again afterwards must not play it twice.
  bool rehearsed = false;
  std::string said;
  double shownAt = 0;

  // Frame timing of the page, evaluated after every show when debugging.
  static const char* const probe;

 private:
  void load();
  nlohmann::json showPayload();
  // The screen whose frame holds p, else the main one.
  std::optional<kit::Display> displayOf(Point p);
  kit::Screen& screen;
  Runners runners;
  std::string page;
};

// The delay before a rehearsal, from TW_TRY_IDLE's text: 0.5 when absent or not a number whole.
double tryIdle(const char* text);

}  // namespace drevel
