// The panel controller, the drag follower, the pick and the report, against a scripted screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "kit/screen.hpp"
#include "panel/drevel.hpp"
#include "panel/start.hpp"
#include "support.hpp"

using drevel::Drevel;
using Json = nlohmann::json;
using kit::Point;
using kit::Rect;

namespace {

// A screen whose clock, pointer, buttons and drag pasteboard the test sets, which records what
// the controller does to the panel and its page, and which answers page scripts as told.
class ScriptedScreen : public kit::Screen {
 public:
  // Each display is its frame, then its work area. Here y grows upward, so the 25 points missing
  // from the work area's height lie at the top.
  std::vector<kit::Display> screens = {{{0, 0, 1440, 900}, {0, 0, 1440, 875}}};
  Point pointer;
  std::function<Point(double)> path;  // when set, the pointer as a function of the time
  unsigned pressed = 0;
  double now = 100;
  // A plain click leaves this alone; pressAndDrag raises it, and that is how the controller tells
  // a drag from a click.
  long changes = 0;
  DragItems items;
  // The default reply is an engaged optional holding JSON null, which is not the same as nullopt.
  std::function<std::optional<Json>(const std::string&)> answer = [](const std::string&) { return Json(); };

  std::function<void()> press;
  kit::PanelEvents events;
  std::vector<std::string> scripts;  // every script evaluated, in order
  std::vector<std::string> loads;
  Rect frame;
  bool front = false, ignoring = true;
  int outs = 0;

  std::vector<kit::Display> displays() override { return screens; }
  Point mouse() override { return path ? path(now) : pointer; }
  unsigned buttons() override { return pressed; }
  double uptime() override { return now; }
  void watchPresses(std::function<void()> p) override { press = std::move(p); }
  long dragChanges() override { return changes; }
  DragItems dragItems() override { return items; }
  void after(double seconds, std::function<void()> work) override {
    // Timers are keyed by their absolute due time. A negative delay counts as zero, so it fires on
    // the next advance and not in the past.
    timers.emplace(now + std::max(seconds, 0.0), std::move(work));
  }
  void post(std::function<void()> work) override {
    // Work may be posted from another thread, so the queue is locked. Nothing runs here; flush
    // runs it on the test's thread.
    std::lock_guard lock(posted);
    queue.push_back(std::move(work));
  }
  unsigned repeat(double seconds, std::function<void()> work) override {
    // Ids start at 1, which lets advance use 0 for "no tick is due".
    repeats[++lastId] = {seconds, now + seconds, std::move(work)};
    return lastId;
  }
  void stopRepeating(unsigned id) override { repeats.erase(id); }
  void makePanel(double, double, kit::PanelEvents e) override { events = std::move(e); }
  void loadPage(const std::string& file) override { loads.push_back(file); }
  void evaluate(const std::string& script) override { scripts.push_back(script); }
  void evaluate(const std::string& script, std::function<void(std::optional<Json>)> done) override {
    scripts.push_back(script);
    // The reply is held back until flush, so a test can look at the state between asking the page
    // and hearing from it.
    replies.push_back({script, std::move(done)});
  }
  Rect panelFrame() override { return frame; }
  void setPanelFrame(Rect f) override { frame = f; }
  void orderFront() override { front = true; }
  void orderOut() override {
    front = false;
    ++outs;
  }
  void ignoreMouse(bool ignore) override { ignoring = ignore; }
  bool ignoresMouse() override { return ignoring; }
  long panelNumber() override { return 7; }

  bool sampling() const { return !repeats.empty(); }

  // Answers the page scripts waiting for a reply and runs posted work.
  void flush() {
    // Work and replies can queue more of both, so passes repeat until one finds nothing waiting.
    for (;;) {
      std::vector<std::function<void()>> work;
      {
        // The lock covers only the swap. Work that posts again while it runs would otherwise lock
        // the same mutex twice.
        std::lock_guard lock(posted);
        work.swap(queue);
      }
      // Taken out before any callback runs, because a callback may evaluate another script and
      // grow replies during the loop.
      auto waiting = std::move(replies);
      replies.clear();
      if (work.empty() && waiting.empty()) return;
      for (auto& w : work) w();
      // The answer is looked up now, not when the script was sent, so a test may set it after the
      // call that asks.
      for (auto& [script, done] : waiting) done(answer(script));
    }
  }

  // Lets `seconds` pass, firing timers and the repeating ticks in time order.
  void advance(double seconds) {
    const double end = now + seconds;
    flush();
    for (;;) {
      // Starts beyond the end, so with no timer and no tick the loop stops at once.
      double next = end + 1;
      auto t = timers.begin();
      if (t != timers.end()) next = t->first;
      unsigned tick = 0;
      // Ticks are compared with a strict less-than: a timer due at the same moment goes first, and
      // among equal ticks the lowest id.
      for (auto& [id, r] : repeats)
        if (r.next < next) next = r.next, tick = id;
      // The tolerance admits a tick whose due time, summed from many periods of 1/60, lands a
      // rounding error past the end.
      if (next > end + 1e-9) break;
      // Tests also set the clock by hand. Something overdue then runs at the present time and the
      // clock doesn't step back.
      now = std::max(now, next);
      if (tick) {
        // The next due time is set before the work runs and counts from the last due time, so
        // ticks don't drift.
        repeats[tick].next += repeats[tick].period;
        // A copy, because the work may call stopRepeating on its own id, which would destroy the
        // function while it runs.
        auto work = repeats[tick].work;
        work();
      } else {
        // The timer leaves the map before it runs, so it fires once even if its work adds others.
        auto work = std::move(t->second);
        timers.erase(t);
        work();
      }
      // Flushing after each callback delivers replies and posted work at the same clock time as
      // the callback that caused them.
      flush();
    }
    now = end;
  }

  // Matches on the start of the script. Include the opening bracket in the prefix to keep out
  // longer names that begin alike.
  size_t count(const std::string& prefix) const {
    return std::count_if(scripts.begin(), scripts.end(), [&](const std::string& s) { return s.starts_with(prefix); });
  }
  std::string lastOf(const std::string& prefix) const {
    for (auto it = scripts.rbegin(); it != scripts.rend(); ++it)
      if (it->starts_with(prefix)) return *it;
    return "";
  }

 private:
  struct Repeat {
    double period = 0, next = 0;
    std::function<void()> work;
  };
  std::multimap<double, std::function<void()>> timers;
  std::map<unsigned, Repeat> repeats;
  unsigned lastId = 0;
  // Guards queue alone; the other members belong to the test's thread.
  std::mutex posted;
  std::vector<std::function<void()>> queue;
  std::vector<std::pair<std::string, std::function<void(std::optional<Json>)>>> replies;
};

// What the replaced runners were asked to do. The reports are kept so that a test can finish a job
// later, at a moment it chooses.
struct Ran {
  std::vector<std::string> convert;  // "args | files"
  std::vector<std::string> panes;    // "tool auto|visible"
  std::vector<std::string> natives;
  std::vector<std::string> finished;
  drevel::Report paneDone, nativeDone, convertDone;
};

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (auto& e : v) s += (s.empty() ? "" : " ") + e;
  return s;
}

// A controller on a scripted screen with tw-convert replaced by a script printing picture targets.
class Panel : public ::testing::Test {
 protected:
  void SetUp() override {
    twtest::write_script(dir / "tw-convert",
                         "printf 'PDF\\nPNG\\nWebP\\nHEIC\\nAVIF\\nGIF\\nTIFF\\nBMP\\nICO\\nICNS\\n'\n");
    // A variable outside the fixture, so TearDown clears it to keep this test's path from reaching
    // the next one.
    drevel::tw = dir / "tw-convert";
    twtest::write_file(dir / "drevel.html", "<p>");
    host.launch(dir / "drevel.html", [this] { ++updateChecks; });
    // Without this message the controller isn't ready and trigger shows nothing.
    host.message({{"type", "ready"}});
  }
  void TearDown() override { drevel::tw.clear(); }

  drevel::Runners runners() {
    drevel::Runners r;
    r.convert = [this](const std::vector<std::string>& args, const drevel::Files& files, drevel::Report done) {
      ran.convert.push_back(joined(args) + " | " + joined(files));
      ran.convertDone = std::move(done);
    };
    r.native = [this](const std::string& op, const drevel::Files&, drevel::Report done) {
      ran.natives.push_back(op);
      ran.nativeDone = std::move(done);
    };
    r.pane = [this](const std::string& tool, const drevel::Files&, std::optional<drevel::Report> done) {
      // The presence of a report marks a hidden window that does the job by itself; a visible one
      // gets none. paneDone keeps the last report given.
      ran.panes.push_back(tool + (done ? " auto" : " visible"));
      if (done) ran.paneDone = *done;
    };
    r.finish = [this](const std::string& line) { ran.finished.push_back(line); };
    return r;
  }

  // A press at `at` that becomes a drag of `files`.
  void pressAndDrag(Point at, std::vector<std::string> files) {
    screen.pointer = at;
    screen.pressed = 1;
    // Calls the watcher that launch registered, so the host must have been launched. The press
    // comes before the pasteboard changes, as in a real drag.
    screen.press();
    screen.items = {std::move(files), true};
    ++screen.changes;
  }

  // Moves away from the press and holds still until the pause shows the panel.
  void dragAndPause(Point to = {700, 450}) {
    pressAndDrag({600, 450}, {dir / "a.jpg", dir / "b.jpg"});
    screen.pointer = to;
    screen.advance(0.6);
    // A failed ASSERT in a helper leaves only the helper; the calling test goes on.
    ASSERT_EQ(host.phase, Drevel::Phase::shown);
  }

  void hover(std::optional<std::string> id) {
    Json m = {{"type", "hover"}};
    // With no id the key is left out altogether, which the controller takes as nothing hovered.
    if (id) m["id"] = *id;
    host.message(m);
  }

  twtest::TempDir dir;
  ScriptedScreen screen;
  Ran ran;
  // Declared after screen and ran because it holds the one and its runners write to the other; it
  // is also destroyed before them.
  Drevel host{screen, runners()};
  int updateChecks = 0;
};

}  // namespace

TEST_F(Panel, LaunchLoadsThePageAndWatchesPresses) {
  EXPECT_EQ(screen.loads, std::vector<std::string>{dir / "drevel.html"});
  EXPECT_TRUE(screen.press != nullptr);
  EXPECT_EQ(updateChecks, 1);
  EXPECT_TRUE(host.ready);
}

TEST_F(Panel, APlainClickShowsNothingAndStopsAtTheRelease) {
  screen.pointer = {600, 450};
  screen.pressed = 1;
  screen.press();
  // The button is held but the pasteboard hasn't changed, so sampling goes on without reading
  // files. The release is then noticed within the next three ticks.
  screen.advance(0.2);
  EXPECT_TRUE(screen.sampling());
  screen.pressed = 0;
  screen.advance(0.05);
  EXPECT_FALSE(screen.sampling());
  EXPECT_FALSE(host.files);
  EXPECT_TRUE(screen.scripts.empty());
}

TEST_F(Panel, PauseShowsOncePerDragAndAShakeAtAnyTime) {
  dragAndPause();
  EXPECT_EQ(host.shows, 1);
  EXPECT_TRUE(screen.front);
  EXPECT_TRUE(screen.ignoring);
  EXPECT_EQ(host.anchor, (Point{700, 450}));
  // The gather hint came first, at the rest point; the show took the panel over without a call.
  EXPECT_EQ(screen.count("drevel.gather("), 1u);
  EXPECT_EQ(screen.count("drevel.ungather()"), 0u);
  EXPECT_FALSE(host.gathering);

  screen.pointer = {1210, 450};  // more than 500 points from the anchor
  screen.advance(1.0 / 60);
  EXPECT_EQ(host.phase, Drevel::Phase::hiding);
  EXPECT_EQ(screen.lastOf("drevel.cancel"), "drevel.cancel()");
  host.message({{"type", "hidden"}});
  EXPECT_EQ(host.phase, Drevel::Phase::idle);

  screen.advance(1.0);  // pausing again in the same drag shows nothing
  EXPECT_EQ(host.shows, 1);
  EXPECT_EQ(host.phase, Drevel::Phase::idle);

  const double from = screen.now;
  // A shake of 30 points either way, four times a second. The first turn comes after 0.0625 s and
  // the rest 0.125 s apart, so 0.6 s holds five. It starts at 1210, where the pointer already is.
  screen.path = [from](double t) { return Point{1210 + 30 * std::sin(8 * M_PI * (t - from)), 450}; };
  screen.advance(0.6);
  EXPECT_EQ(host.shows, 2);
  EXPECT_EQ(screen.count("drevel.show("), 2u);
}

TEST_F(Panel, GatherHintAfterMoreThan120msOfRest) {
  pressAndDrag({600, 450}, {dir / "a.jpg"});
  const double t0 = screen.now;
  // Sets the clock by hand and samples directly, past the 60 Hz ticks, so that a rest can be timed
  // to the millisecond.
  auto at = [&](double ms, Point p) {
    screen.now = t0 + ms / 1000;
    screen.pointer = p;
    host.sample();
  };
  at(16, {640, 450});  // reads the files; the rest point is taken here
  ASSERT_TRUE(host.gesture.rest);
  at(136, {640, 450});  // exactly 120 ms of rest
  EXPECT_FALSE(host.gathering);
  // Rest began at 16 ms, so this is 121 ms of it, the first whole millisecond over the limit.
  at(137, {640, 450});
  EXPECT_TRUE(host.gathering);
  EXPECT_TRUE(screen.front);
  // An 840-point square centred on the rest point: 640 - 420 = 220 and 450 - 420 = 30. The page is
  // told the same point from the panel's corner, (420, 420). The phase stays idle, as a hint is
  // not a show.
  EXPECT_EQ(screen.frame, (Rect{220, 30, 840, 840}));
  EXPECT_EQ(screen.lastOf("drevel.gather("), "drevel.gather(420.0, 420.0)");
  EXPECT_EQ(host.phase, Drevel::Phase::idle);
}

TEST_F(Panel, MovingWhileGatheringWithdrawsTheHintAndTheOrderOutWaits) {
  pressAndDrag({600, 450}, {dir / "a.jpg"});
  const double t0 = screen.now;
  auto at = [&](double ms, Point p) {
    screen.now = t0 + ms / 1000;
    screen.pointer = p;
    host.sample();
  };
  at(16, {640, 450});
  at(200, {640, 450});
  ASSERT_TRUE(host.gathering);
  at(216, {660, 450});  // a new rest point: the hint goes
  EXPECT_FALSE(host.gathering);
  EXPECT_EQ(screen.lastOf("drevel.ungather"), "drevel.ungather()");
  screen.pressed = 0;
  // With the ticks stopped, no sample of the resting pointer can bring the hint back during the
  // wait.
  host.stopSampling();
  // The panel stays in front for the page to play the hint out: still there after 0.39 s, gone
  // after 0.41 s.
  screen.advance(0.39);
  EXPECT_TRUE(screen.front);
  screen.advance(0.02);
  EXPECT_FALSE(screen.front);
}

TEST_F(Panel, ShowPayload) {
  twtest::write_file(dir / "b.PNG", "x");
  pressAndDrag({600, 450}, {dir / "a.jpg", dir / "b.PNG", dir / "notes"});
  screen.pointer = {700, 450};
  screen.advance(0.6);
  // "notes" has no type: the panel shows the files and no drops, and goes hiding at once.
  EXPECT_EQ(host.phase, Drevel::Phase::hiding);
  std::string call = screen.lastOf("drevel.show(");
  ASSERT_FALSE(call.empty());
  // Strips the 12 characters of "drevel.show(" and the closing bracket, leaving the JSON argument.
  Json p = Json::parse(call.substr(12, call.size() - 13));
  // The panel is centred on the anchor: page (420, 420); the press lies 100 points left of it.
  EXPECT_EQ(p["x"], 420.0);
  EXPECT_EQ(p["y"], 420.0);
  EXPECT_EQ(p["from"], (Json{{"x", 320.0}, {"y", 420.0}}));
  // The screen's work area (the frame less a 25-point bar at its top) in page coordinates.
  EXPECT_EQ(p["area"], (Json{{"x", -280.0}, {"y", -5.0}, {"width", 1440.0}, {"height", 875.0}}));
  EXPECT_EQ(p["files"], Json::parse(R"([{"name":"a.jpg","ext":"JPG"},{"name":"b.PNG","ext":"PNG"},
                                         {"name":"notes","ext":""}])"));
  EXPECT_EQ(p["options"], Json::array());
}

TEST_F(Panel, ShowPayloadCarriesTheDropsInOrder) {
  dragAndPause();
  std::string call = screen.lastOf("drevel.show(");
  Json p = Json::parse(call.substr(12, call.size() - 13));
  // The page must get the options in the host's own order, since the id it sends back is looked up
  // among them.
  ASSERT_EQ(p["options"].size(), host.options.size());
  EXPECT_EQ(p["options"][0], (Json{{"id", "pdf-one"}, {"label", "PDF"}, {"sub", "All in one"}}));
  EXPECT_EQ(p["options"][1]["id"], "png");
}

TEST_F(Panel, DragsOfNothingThePanelTakes) {
  twtest::write_file(dir / "archive.zip", "x");
  pressAndDrag({600, 450}, {dir / "archive.zip"});
  screen.advance(1.0 / 60);
  // An engaged but empty list means the drag was read and holds nothing to take; nullopt means it
  // hasn't been read yet. Only the former ends sampling.
  EXPECT_EQ(host.files, std::optional<drevel::Files>(drevel::Files{}));
  EXPECT_FALSE(screen.sampling());

  // A pasteboard that lists no type yet is waited for 30 ticks, then given up.
  pressAndDrag({600, 450}, {});
  // Set before any tick runs, so the first sample already sees a pasteboard without types.
  screen.items.anyType = false;
  screen.advance(30.0 / 60 + 0.001);
  EXPECT_FALSE(host.files);
  EXPECT_EQ(host.empty, 30);
  screen.advance(1.0 / 60);
  EXPECT_EQ(host.files, std::optional<drevel::Files>(drevel::Files{}));
}

TEST_F(Panel, MovedAwayOnlyPast500Points) {
  dragAndPause();
  // A 3-4-5 triangle, 300 and 400 from the anchor. In page coordinates it is 1000 - 280 = 720 and
  // 870 - 850 = 20. Half a point more to the right makes about 500.3 and hides the panel.
  screen.pointer = {700 + 300, 450 + 400};  // exactly 500
  screen.advance(1.0 / 60);
  EXPECT_EQ(host.phase, Drevel::Phase::shown);
  EXPECT_EQ(screen.lastOf("drevel.move("), "drevel.move(720.0, 20.0)");
  screen.pointer = {1000.5, 850};
  screen.advance(1.0 / 60);
  EXPECT_EQ(host.phase, Drevel::Phase::hiding);
}

TEST_F(Panel, LetGoElsewhereAfterAThirdOfASecond) {
  dragAndPause();
  screen.pressed = 0;
  // One tick sees the release and stops sampling; the wait is counted from there. The panel is
  // still up 0.28 s later and hiding by 0.31 s, and the page is never asked for a pick.
  screen.advance(1.0 / 60);
  EXPECT_FALSE(screen.sampling());
  screen.advance(0.28);
  EXPECT_EQ(host.phase, Drevel::Phase::shown);
  screen.advance(0.03);
  EXPECT_EQ(host.phase, Drevel::Phase::hiding);
  EXPECT_EQ(screen.count("drevel.cancel()"), 1u);
  EXPECT_EQ(screen.count("drevel.pick("), 0u);
}

TEST_F(Panel, HoverDecidesWhetherThePanelTakesTheMouse) {
  hover("png");  // idle: only the id changes
  EXPECT_EQ(host.hovered, "png");
  EXPECT_TRUE(screen.ignoring);
  dragAndPause();
  hover("png");
  EXPECT_FALSE(screen.ignoring);
  EXPECT_EQ(host.over(), kit::DragOp::copy);
  hover(std::nullopt);
  EXPECT_TRUE(screen.ignoring);
  EXPECT_EQ(host.over(), kit::DragOp::generic);
  // When "on" is present it decides whether the panel takes the mouse; otherwise having an id
  // does. The hovered id follows "id" alone, so the two can disagree, as here and in the next
  // message.
  host.message({{"type", "hover"}, {"id", "png"}, {"on", false}});
  EXPECT_EQ(host.hovered, "png");
  EXPECT_TRUE(screen.ignoring);
  host.message({{"type", "hover"}, {"on", true}});
  EXPECT_FALSE(host.hovered);
  EXPECT_FALSE(screen.ignoring);
}

TEST_F(Panel, ReleaseOverTheDropsPicksOnceThoughTickAndCatcherBothLetGo) {
  dragAndPause();
  hover("png");
  screen.pressed = 0;
  screen.answer = [](const std::string&) { return Json("png"); };
  screen.pointer = {710, 440};
  // The tick's release moves the phase to picked at once, before the page replies. That is what
  // makes the second release, by drop, return false.
  host.sample();
  EXPECT_FALSE(host.drop({710, 440}));  // the Catcher comes second and finds the phase picked
  EXPECT_EQ(screen.count("drevel.pick("), 1u);
  // The panel is at (280, 30) with its top at 870, so the pointer is at 710 - 280 = 430 and 870 -
  // 440 = 430.
  EXPECT_EQ(screen.lastOf("drevel.pick("), "drevel.pick(430.0, 430.0)");
  EXPECT_EQ(host.phase, Drevel::Phase::picked);
  // The page's reply arrives here and starts the conversion.
  screen.flush();
  EXPECT_EQ(ran.convert, std::vector<std::string>{"--to png | " + dir / "a.jpg " + dir / "b.jpg"});

  // The outcome arrives from a worker; the page shows it and hides.
  ran.convertDone(true, "a.png · 40% smaller");
  screen.flush();
  EXPECT_EQ(host.said, "ok: a.png · 40% smaller");
  EXPECT_EQ(screen.lastOf("drevel.result("), "drevel.result(true, \"a.png · 40% smaller\")");
  EXPECT_EQ(host.phase, Drevel::Phase::picked);
  EXPECT_EQ(host.over(), kit::DragOp::none);
  host.message({{"type", "hidden"}});
  EXPECT_EQ(host.phase, Drevel::Phase::idle);
  EXPECT_FALSE(screen.front);
  // The finish runner is for rehearsals; an ordinary drag leaves it alone.
  EXPECT_TRUE(ran.finished.empty());
}

TEST_F(Panel, CatcherDropLetsGoWhenTheTickHasNot) {
  EXPECT_FALSE(host.drop({1, 1}));  // not shown
  dragAndPause();
  hover("webp");
  screen.answer = [](const std::string&) { return Json("webp"); };
  // The button still reads as pressed, so no tick has let go and drop does it itself. The reply
  // isn't delivered before "hidden" arrives.
  EXPECT_TRUE(host.drop({700, 450}));
  EXPECT_EQ(screen.count("drevel.pick("), 1u);
  host.message({{"type", "hidden"}});  // picked: the panel leaves
  EXPECT_EQ(host.phase, Drevel::Phase::idle);
  EXPECT_EQ(host.over(), kit::DragOp::none);
}

TEST_F(Panel, PickRepliesThatNameNoDropCancel) {
  // Null, a number, an unknown id and a known id in the wrong case: ids are matched exactly.
  for (Json reply : {Json(), Json(3), Json("nope"), Json("PNG")}) {
    dragAndPause();
    screen.answer = [reply](const std::string&) { return reply; };
    host.letGo({700, 450});
    screen.flush();
    EXPECT_EQ(host.phase, Drevel::Phase::hiding) << reply;
    // The bare prefix fits every call to the page, so this checks that cancel was the very last
    // one.
    EXPECT_EQ(screen.lastOf("drevel."), "drevel.cancel()") << reply;
    host.message({{"type", "hidden"}});
    // With the button up, the ticks see the release and end, so the next round's press starts a
    // fresh drag.
    screen.pressed = 0;
    screen.advance(0.1);
  }
  EXPECT_TRUE(ran.convert.empty());
  EXPECT_EQ(screen.count("drevel.result("), 0u);
}

TEST_F(Panel, RoutesOfThePickedDrop) {
  dragAndPause();
  // A marker: opening a window tells the page something but must leave said untouched, because the
  // job has no outcome yet.
  host.said = "ok: earlier";
  struct Case {
    std::optional<std::string> open;
    std::string pane;   // what opened, "" for none
    std::string text;   // the panel text right away, "" for none
  };
  const std::vector<Case> cases = {
      {"edit", "edit visible", "Opening the editor"},
      {"edit:trim", "edit:trim visible", "Opening the editor"},
      {"pdf:split", "pdf:split visible", "Opening"},
      {"compress", "compress visible", "Opening it to look over"},
      {"convert:docx", "convert:docx auto", ""},
      {"native:gif", "", ""},
  };
  for (const auto& c : cases) {
    // One drop whose last field is the route under test. The phase is set by hand below because
    // pick is called without letGo.
    host.options = {{"x", "X", "", {}, c.open}};
    ran.panes.clear();
    host.phase = Drevel::Phase::picked;
    // Counted beforehand, so the silent routes can show that they added no result.
    const size_t results = screen.count("drevel.result(");
    host.pick(Json("x"), {dir / "a.jpg"});
    EXPECT_EQ(joined(ran.panes), c.pane) << *c.open;
    if (c.text.empty())
      EXPECT_EQ(screen.count("drevel.result("), results) << *c.open;
    else
      EXPECT_EQ(screen.lastOf("drevel.result("), "drevel.result(true, \"" + c.text + "\")");
    EXPECT_EQ(host.said, "ok: earlier");
    EXPECT_EQ(host.phase, Drevel::Phase::picked);
  }
  EXPECT_EQ(ran.natives, std::vector<std::string>{"gif"});
  // A hidden window's and the GIF maker's outcomes are reported like a conversion's.
  ran.paneDone(false, "It couldn't be made.");
  EXPECT_EQ(host.said, "failed: It couldn't be made.");
  ran.nativeDone(true, "Saved as a.gif");
  EXPECT_EQ(host.said, "failed: It couldn't be made.");  // moves to the main queue first
  screen.flush();
  EXPECT_EQ(host.said, "ok: Saved as a.gif");
}

TEST_F(Panel, HiddenMessageAndPageEnd) {
  dragAndPause();
  host.message({{"type", "hidden"}});  // shown: ignored
  EXPECT_EQ(host.phase, Drevel::Phase::shown);
  EXPECT_TRUE(screen.front);
  // An unknown type, a list in place of an object and a type that isn't a string must all be
  // passed over without a throw or a change of phase.
  host.message({{"type", "frames"}, {"median", 16.7}});
  host.message(Json::array({"type", "hidden"}));
  host.message({{"type", 3}});
  EXPECT_EQ(host.phase, Drevel::Phase::shown);

  // The end of the page resets the phase, takes the panel down and loads the page again, hence two
  // loads.
  host.pageEnded();
  EXPECT_EQ(host.phase, Drevel::Phase::idle);
  EXPECT_FALSE(host.ready);
  EXPECT_FALSE(screen.front);
  EXPECT_EQ(screen.loads.size(), 2u);
  // Until the page is ready again nothing shows.
  host.trigger("shake", Point{700, 450});
  EXPECT_EQ(host.phase, Drevel::Phase::idle);
  host.message({{"type", "ready"}});
  host.trigger("shake", Point{700, 450});
  EXPECT_EQ(host.phase, Drevel::Phase::shown);
}

TEST_F(Panel, PlaceKeepsThePanelOnItsScreen) {
  struct Case {
    Point p;
    Rect frame;
  };
  // The panel is centred on the point, then pushed inside the screen's whole frame, not its work
  // area. For (1439, 899) the corner (1019, 479) is held to 1440 - 840 = 600 and 900 - 840 = 60;
  // the work area would have given 35. For (2000, 500) the x of 1580 fits, and the y is the top
  // less the height, 500 - 840 = -340.
  const std::vector<Case> cases = {
      {{10, 10}, {0, 0, 840, 840}},
      {{1439, 899}, {600, 60, 840, 840}},
      {{720, 450}, {300, 30, 840, 840}},
      {{1440, 700}, {600, 60, 840, 840}},     // on no screen: the main screen's
      {{2000, 500}, {1580, -340, 840, 840}},  // the second screen, lower than the panel
  };
  screen.screens.push_back({{1440, -100, 1000, 600}, {1440, -100, 1000, 600}});
  for (const auto& c : cases) {
    host.place(c.p);
    EXPECT_EQ(screen.frame, c.frame) << c.p.x << "," << c.p.y;
  }
  // A screen lower than the panel: the top edges meet and the rest sticks out below.
  screen.screens = {{{0, 0, 1000, 600}, {0, 0, 1000, 600}}};
  // x is 500 - 420 = 80 and y is 600 - 840 = -240.
  host.place({500, 300});
  EXPECT_EQ(screen.frame, (Rect{80, -240, 840, 840}));
}

TEST_F(Panel, RehearsalPrintsWhatWasSaid) {
  // A second controller on the same screen; the fixture's host has already had its launch, hence
  // the one update check.
  Drevel trial(screen, runners());
  trial.rehearse = Drevel::Rehearsal{"png", {dir / "a.jpg"}};
  trial.launch(dir / "drevel.html", [this] { ++updateChecks; });
  EXPECT_EQ(updateChecks, 1);  // the rehearsal sets up no update checks
  // In a rehearsal "hidden" hands the outcome to the finish runner: what was said, or "cancelled"
  // if nothing was.
  trial.message({{"type", "hidden"}});
  EXPECT_EQ(ran.finished, std::vector<std::string>{"cancelled"});
  trial.said = "failed: a.jpg: not a picture";
  trial.message({{"type", "hidden"}});
  EXPECT_EQ(ran.finished.back(), "failed: a.jpg: not a picture");
}

TEST_F(Panel, RehearsalGlidesIntoTheMoreGroup) {
  // Centres of the labels as the page would answer: label i at (100 + 10 i, 50).
  screen.answer = [](const std::string& script) -> std::optional<Json> {
    // The pick and the label request both wait for a reply, so the answer depends on the script.
    if (script.starts_with("drevel.pick(")) return Json("heic");
    Json centres = Json::array();
    for (int i = 0; i < 14; ++i) centres.push_back({100 + 10 * i, 50});
    return centres;
  };
  Drevel trial(screen, runners());
  trial.rehearse = Drevel::Rehearsal{"heic", {dir / "a.jpg", dir / "b.jpg"}};
  trial.launch(dir / "drevel.html");
  // Read while the "ready" message is handled, so it can be removed straight afterwards and not
  // reach other tests.
  setenv("TW_TRY_IDLE", "2", 1);
  trial.message({{"type", "ready"}});
  unsetenv("TW_TRY_IDLE");
  screen.advance(1.99);
  EXPECT_EQ(screen.count("drevel.show("), 0u);
  screen.advance(0.02);
  ASSERT_EQ(screen.count("drevel.show("), 1u);
  // The show was due at 2 s and the clock now stands at 2.01 s. The times below count from the
  // show.
  const double shown = screen.now - 0.01;
  // Show point (1100, 330) on a 1440 x 900 screen whose visible frame starts at 0, 0.
  EXPECT_EQ(trial.anchor, (Point{1100, 330}));
  EXPECT_EQ(trial.start, (Point{1060, 230}));
  // Centring would give (680, -90); the screen's edges hold it to 1440 - 840 = 600 and 0.
  EXPECT_EQ(screen.frame, (Rect{600, 0, 840, 840}));
  auto it = std::find_if(trial.options.begin(), trial.options.end(), [](auto& d) { return d.id == "heic"; });
  // The group's own label takes index 4 on the page, so the drop at option 5 has label 6, which is
  // at 100 + 60 = 160.
  ASSERT_EQ(it - trial.options.begin(), 5);

  screen.advance(0.7);  // the first label request, for the group at index 4: (140, 50)
  EXPECT_EQ(screen.count("[...document.querySelectorAll('.drop-label')]"), 1u);
  // Now 1.03 s after the show: the first glide has ended on the group, after 20 moves.
  screen.advance(0.32);
  EXPECT_EQ(screen.lastOf("drevel.move("), "drevel.move(140.0, 50.0)");
  EXPECT_EQ(screen.count("drevel.move("), 20u);
  // Now 2.38 s after the show. The second request is due at 0.7 + 1.7 = 2.4 s, between this step
  // and the next.
  screen.advance(1.35);
  EXPECT_EQ(screen.count("[...document.querySelectorAll('.drop-label')]"), 1u);
  screen.advance(0.04);  // 1.7 s after the first glide began: index 6
  EXPECT_EQ(screen.count("[...document.querySelectorAll('.drop-label')]"), 2u);
  // Now 3.32 s after the show; the pick was due at 2.4 + 0.9 = 3.3 s, where the second glide ends.
  screen.advance(0.9);
  EXPECT_EQ(screen.lastOf("drevel.move("), "drevel.move(160.0, 50.0)");
  EXPECT_EQ(screen.lastOf("drevel.pick("), "drevel.pick(160.0, 50.0)");
  EXPECT_NEAR(screen.now - shown, 0.7 + 1.7 + 0.9, 0.05);
  EXPECT_EQ(ran.convert, std::vector<std::string>{"--to heic | " + dir / "a.jpg " + dir / "b.jpg"});
}

TEST_F(Panel, RehearsalOfAnUnknownDropGlidesToTheFallback) {
  screen.answer = [](const std::string& script) -> std::optional<Json> {
    if (script.starts_with("drevel.pick(")) return Json();
    return Json("not a list");
  };
  Drevel trial(screen, runners());
  // Set directly, since this controller is neither launched nor sent "ready".
  trial.ready = true;
  trial.rehearsal("t-nothing", {dir / "a.jpg"});
  screen.advance(0.7 + 0.9 + 0.01);
  // The anchor moved 200 right and 200 down, in page coordinates of the panel at (600, 0).
  EXPECT_EQ(screen.lastOf("drevel.pick("), "drevel.pick(700.0, 710.0)");
  EXPECT_EQ(trial.phase, Drevel::Phase::hiding);
}

TEST(PanelText, ConvertOutcome) {
  const drevel::Files files = {"/Users/u/a.jpg", "/Users/u/b.jpg"};
  struct Case {
    std::optional<std::string> printed;
    int status;
    bool ok;
    std::string text;
  };
  // The text is the last line that isn't blank, with each path from files cut to its name wherever
  // it occurs. With no text, status 0 reads "Done" and a failure gets a general sentence. A byte
  // that isn't valid UTF-8 becomes the replacement character, so the text can go into JSON.
  const std::vector<Case> cases = {
      {"a.pdf · 40% smaller\n", 0, true, "a.pdf · 40% smaller"},
      {"/Users/u/a.jpg: not a picture, or it is damaged\n", 1, false, "a.jpg: not a picture, or it is damaged"},
      {"x\n/Users/u/b.jpg and /Users/u/b.jpg\n\n\n", 1, false, "b.jpg and b.jpg"},
      {"", 0, true, "Done"},
      {"\n\n", 1, false, "Something went wrong."},
      {std::nullopt, -1, false, "Something went wrong."},
      {"bad \xff byte", 0, true, "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    auto [ok, text] = drevel::convertOutcome(c.printed, c.status, files);
    EXPECT_EQ(ok, c.ok) << c.text;
    EXPECT_EQ(text, c.text);
  }
}

TEST(PanelText, NumbersAndTheIdleDelay) {
  EXPECT_EQ(drevel::number(420), "420.0");
  // Numbers go into page scripts, so whole ones keep a ".0" and others get the fewest digits that
  // read back as the same double; 0.1 + 0.2 needs 17.
  EXPECT_EQ(drevel::number(-0.5), "-0.5");
  EXPECT_EQ(drevel::number(87.16751), "87.16751");
  EXPECT_EQ(drevel::number(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(drevel::tryIdle("2"), 2);
  EXPECT_EQ(drevel::tryIdle("0.25"), 0.25);
  // The whole text must be a number: a leading space, a trailing unit, a word or null all give
  // 0.5. The cast gives the null the same type as the other elements, which the braced list needs.
  for (const char* bad : {" 2", "soon", "2s", "", static_cast<const char*>(nullptr)})
    EXPECT_EQ(drevel::tryIdle(bad), 0.5) << (bad ? bad : "absent");
}
