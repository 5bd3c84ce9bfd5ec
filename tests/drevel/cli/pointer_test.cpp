// The drag panel in a real hand: a file drag from a GTK drag source moved by xdotool on Xvfb,
// with and without a compositor; the panel shown by a pause or a shake, then the pointer glides
// across the drops and lets go on one.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <set>
#include <sstream>

#include "compositor.hpp"
#include "display.hpp"
#include "kit/kit.hpp"
#include "kit/screen.hpp"
#include "support.hpp"

using Json = nlohmann::json;
using twtest::Background;
using twtest::TempDir;
using twtest::waitFor;
namespace fs = std::filesystem;

namespace {

struct Spot {
  double x = 0, y = 0;
};

// A drop label where the page drew it, in X screen coordinates; the "more" tile has no id.
struct Label {
  std::optional<std::string> id;
  double l, t, r, b;
  Spot centre() const { return {(l + r) / 2, (t + b) / 2}; }
  bool holds(Spot p, double pad = 0) const { return p.x >= l - pad && p.x <= r + pad && p.y >= t - pad && p.y <= b + pad; }
  std::string name() const { return id ? *id : "More"; }
};

// Gives the root window a plain background of this colour (0xRRGGBB) and shows it.
bool paintRoot(const std::string& display, unsigned long rgb);
// Whether the panel's 840 x 840 window is shaped (none when there is no such window).
std::optional<bool> panelShaped(const std::string& display);
// Presses the left button and, once the server has the press, takes the drag pasteboard for a
// window of its own as a drag source does (kept until the process ends).
bool pressThenTakeDragPasteboard(const std::string& display);

// The panel app, a drag source and a pointer on one X server; everything the panel logs.
class Hand {
 public:
  Hand(const TempDir& d, const std::string& screen, bool compositor, const std::vector<std::string>& files)
      : d(d), x(screen) {
    if (!x.ok()) return;
    fs::create_directories(d / "run");
    fs::permissions(d / "run", fs::perms::owner_all);
    if (compositor)
      compositorUp = waitFor([&] {
        // Started again should it have ended without taking the screen.
        if (!manager || !manager->running())
          manager.emplace(std::vector<std::string>{twtest::on_path("xcompmgr")}, std::vector<std::string>{},
                          d / "xcompmgr.log");
        return twtest::compositing(x.name());
      }, 30);
    panel.emplace(std::vector<std::string>{TW_DREVEL},
                  std::vector<std::string>{"TW_DREVEL_DEBUG=1", "XDG_RUNTIME_DIR=" + d / "run"}, d / "panel.log");
    std::vector<std::string> argv{TW_DRAGSOURCE};
    argv.insert(argv.end(), files.begin(), files.end());
    source.emplace(argv, std::vector<std::string>{}, d / "source.log");
  }

  // Empty when the server, the compositor, the panel page and the drag source are all up.
  std::string ready() {
    if (!x.ok()) return "no Xvfb";
    if (manager && !compositorUp) return "no compositor: " + twtest::read_file(d / "xcompmgr.log");
    if (!waitFor([&] { return log().find("page: {\"type\":\"ready\"}") != std::string::npos; }, 60))
      return "no panel page: " + log();
    if (!waitFor([&] { return xdo({"search", "--onlyvisible", "--name", "^drag source$"}).status == 0; }, 30))
      return "no drag source: " + twtest::read_file(d / "source.log");
    return "";
  }

  twtest::Run xdo(const std::vector<std::string>& args) {
    return twtest::run(twtest::on_path("xdotool"), args, {.env = {{"DISPLAY", x.name()}}});
  }
  void pointer(const std::vector<std::string>& args) {
    auto r = xdo(args);
    EXPECT_EQ(r.status, 0) << r.err;
  }

  std::string log() { return twtest::read_file(d / "panel.log"); }
  bool logged(const std::string& text, double seconds = 30) {
    return waitFor([&] { return log().find(text) != std::string::npos; }, seconds);
  }

  // The page's messages of one type, in the order logged, from a byte offset of the log on.
  std::vector<Json> messages(const std::string& type, size_t from = 0) {
    std::vector<Json> out;
    const std::string all = log();
    for (size_t at = all.find("page: {", from); at != std::string::npos; at = all.find("page: {", at + 1)) {
      size_t end = all.find('\n', at);
      if (end == std::string::npos) break;
      Json m = Json::parse(all.substr(at + 6, end - at - 6), nullptr, false);
      if (m.is_object() && m.value("type", "") == type) out.push_back(m);
    }
    return out;
  }

  // Presses on the source and starts a drag; true once the panel has read the dragged files,
  // so that it saw the press where it was.
  bool press() {
    pointer({"mousemove", "180", "180", "mousedown", "1", "mousemove", "190", "190", "mousemove", "200", "200"});
    return logged("file drag: ");
  }
  // Drags on to `to` in one go; the panel shows when the pointer rests there.
  void dragTo(Spot to) {
    pointer({"mousemove", std::to_string(std::lround(to.x)), std::to_string(std::lround(to.y))});
  }

  // The labels of the panel on screen, once it has shown (after a byte offset of the log);
  // `view` becomes the panel's whole view on screen.
  std::vector<Label> labels(size_t from = 0) {
    std::vector<Json> layouts;
    if (!waitFor([&] { return !(layouts = messages("layout", from)).empty(); }, 30)) return {};
    twtest::Run g;
    if (!waitFor([&] {
          g = xdo({"search", "--onlyvisible", "--name", "^Tarnwick Drevel$", "getwindowgeometry", "--shell"});
          return g.status == 0;
        }, 30))
      return {};
    auto value = [&](const std::string& key) {
      size_t at = g.out.find(key + "=");
      return at == std::string::npos ? 0.0 : std::stod(g.out.substr(at + key.size() + 1));
    };
    const double ox = value("X"), oy = value("Y");
    view = {std::nullopt, ox, oy, ox + value("WIDTH"), oy + value("HEIGHT")};
    std::vector<Label> out;
    for (const auto& l : layouts.back()["labels"])
      out.push_back({l[0].is_string() ? std::optional(l[0].get<std::string>()) : std::nullopt, ox + l[1].get<double>(),
                     oy + l[2].get<double>(), ox + l[3].get<double>(), oy + l[4].get<double>()});
    return out;
  }

  // The page's last hover report from a byte offset of the log on, once `done` holds for it.
  std::optional<Json> hoverWhen(size_t from, const std::function<bool(const Json&)>& done) {
    std::optional<Json> last;
    waitFor([&] {
      auto hovers = messages("hover", from);
      if (hovers.empty()) return false;
      last = hovers.back();
      return done(*last);
    }, 20);
    return last;
  }

  // Moves the pointer along the points in steps of a few pixels; the points it went through.
  std::vector<Spot> sweep(const std::vector<Spot>& way) {
    std::vector<Spot> dense;
    std::vector<std::string> args;
    for (size_t i = 1; i < way.size(); ++i) {
      const double len = std::hypot(way[i].x - way[i - 1].x, way[i].y - way[i - 1].y);
      const int steps = std::max(1, static_cast<int>(std::ceil(len / 6)));
      for (int s = 1; s <= steps; ++s) {
        Spot p{way[i - 1].x + (way[i].x - way[i - 1].x) * s / steps, way[i - 1].y + (way[i].y - way[i - 1].y) * s / steps};
        // Whole pixels, as the pointer goes.
        p = {std::round(p.x), std::round(p.y)};
        dense.push_back(p);
        // Paced so that the panel's 60 Hz sampling sees the gaps too.
        args.insert(args.end(), {"mousemove", std::to_string(std::lround(p.x)), std::to_string(std::lround(p.y)),
                                 "sleep", "0.012"});
      }
    }
    pointer(args);
    return dense;
  }

  // Moves the pointer along the points in small steps and waits until the page reports the
  // label under the last one. Every hover reported on the way must keep the pointer over the
  // drops and name a label that the way crosses.
  void glide(const std::vector<Spot>& way, const std::vector<Label>& all, const std::string& what) {
    const size_t from = log().size();
    const std::vector<Spot> dense = sweep(way);
    const Label* end = nullptr;
    for (const auto& l : all)
      if (l.holds(way.back())) end = &l;
    ASSERT_NE(end, nullptr) << what << ": the way must end on a label";
    auto last = [&] {
      auto hovers = messages("hover", from);
      return hovers.empty() ? std::optional<Json>() : std::optional(hovers.back());
    };
    const bool arrived = waitFor([&] {
      auto h = last();
      if (!h) return false;
      return end->id ? h->value("id", "") == *end->id : !h->contains("id");
    }, 20);
    const std::string got = log().substr(std::min(from, log().size()));
    EXPECT_TRUE(arrived) << what << ": the page never reported " << end->name() << "\n" << got;
    for (const auto& h : messages("hover", from)) {
      EXPECT_EQ(h.value("on", false), true) << what << ": left the drops at " << h.dump();
      if (!h.contains("id")) continue;
      const std::string id = h["id"];
      bool crossed = false;
      for (const auto& l : all)
        if (l.id == id)
          for (const auto& p : dense) crossed = crossed || l.holds(p, 1);
      EXPECT_TRUE(crossed) << what << ": hovered " << id << " which the way does not cross";
    }
    EXPECT_EQ(got.find("cancel:"), std::string::npos) << what << "\n" << got;
  }

  const TempDir& d;
  twtest::VirtualDisplay x;
  Label view{std::nullopt, 0, 0, 0, 0};
  std::optional<Background> manager, panel, source;
  bool compositorUp = false;
};

// a.jpg and b.jpg, the two pictures the drags carry.
std::vector<std::string> twoPictures(const TempDir& d) {
  twtest::magick({"-size", "320x240", "gradient:red-blue", d / "a.jpg"});
  twtest::magick({"-size", "200x300", "plasma:fractal", d / "b.jpg"});
  return {d / "a.jpg", d / "b.jpg"};
}

double gapBetween(const Label& a, const Label& b) {
  const double dx = std::max({0.0, a.l - b.r, b.l - a.r}), dy = std::max({0.0, a.t - b.b, b.t - a.b});
  return std::max(dx, dy);
}

const Label* find(const std::vector<Label>& all, const std::string& name) {
  for (const auto& l : all)
    if (l.name() == name) return &l;
  return nullptr;
}

struct Case {
  const char* name;
  bool pdf;  // one PDF (sixteen drops), else two JPEGs (thirteen)
  const char* screen;
  Spot rest;  // where the drag rests for the pause
  bool compositor;
  const char* pick;
  std::vector<std::pair<std::string, std::string>> made;  // file and what identify reads
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RealPointer : public testing::TestWithParam<Case> {};

}  // namespace

TEST_P(RealPointer, GlideAcrossTheDropsAndLetGo) {
  const Case& c = GetParam();
  TempDir d;
  std::vector<std::string> files;
  if (c.pdf) {
    twtest::magick({"-size", "300x200", "xc:white", "-fill", "black", "-draw", "rectangle 20,20 120,90", d / "page.png"});
    ASSERT_EQ(twtest::tool("img2pdf", {d / "page.png", "-o", d / "doc.pdf"}).status, 0);
    fs::remove(d / "page.png");
    files = {d / "doc.pdf"};
  } else {
    files = twoPictures(d);
  }
  Hand hand(d, c.screen, c.compositor, files);
  ASSERT_EQ(hand.ready(), "");

  ASSERT_TRUE(hand.press()) << hand.log();
  hand.dragTo(c.rest);
  ASSERT_TRUE(hand.logged("pause → show " + std::string(c.pdf ? "16" : "13") + " drops")) << hand.log();
  const auto all = hand.labels();
  ASSERT_EQ(all.size(), c.pdf ? 17u : 14u) << hand.log();

  // Round the file pill, 80 px out, ending on the first drop.
  double cx = 0, cy = 0;
  for (int i = 0; i < 4; ++i) cx += all[i].centre().x / 4, cy += all[i].centre().y / 4;
  std::vector<Spot> circle;
  for (int deg = 0; deg <= 360; deg += 6)
    circle.push_back({cx + 80 * std::cos(deg * M_PI / 180), cy + 80 * std::sin(deg * M_PI / 180)});
  circle.push_back(all[0].centre());
  hand.glide(circle, all, "round the files");

  // From every drop to every neighbour (the "more" tile and its group among them).
  Spot at = all[0].centre();
  std::set<std::pair<size_t, size_t>> done;
  for (size_t i = 0; i < all.size(); ++i)
    for (size_t j = i + 1; j < all.size(); ++j) {
      if (gapBetween(all[i], all[j]) > 48) continue;
      hand.glide({at, all[i].centre(), all[j].centre()}, all, all[i].name() + " to " + all[j].name());
      at = all[j].centre();
      if (testing::Test::HasFailure()) return;
    }

  const Label* pick = find(all, c.pick);
  ASSERT_NE(pick, nullptr);
  hand.glide({at, find(all, "More")->centre(), pick->centre()}, all, std::string("to ") + c.pick);
  hand.pointer({"mouseup", "1"});
  for (const auto& [name, kind] : c.made) {
    EXPECT_TRUE(waitFor([&] { return twtest::exists(d / name); }, 60)) << name << "\n" << hand.log();
    EXPECT_TRUE(hand.logged("tw-convert: true", 60)) << hand.log();
    EXPECT_EQ(twtest::identify(d / name, "%m"), kind) << name;
  }
  EXPECT_EQ(hand.log().find("cancel:"), std::string::npos) << hand.log();
}

TEST(RealScreen, APressReadsTheDragCountAsItWasWhenItCame) {
  twtest::VirtualDisplay x;
  ASSERT_TRUE(x.ok());
  auto screen = kit::openScreen();
  ASSERT_TRUE(screen);
  const long before = screen->dragChanges();
  std::optional<long> atPress;
  screen->watchPresses([&] {
    atPress = screen->dragChanges();
    kit::quitMain();
  });
  screen->mouse();  // a round trip: the server has the press selection
  // Both the press and the drag's new owner are waiting before the main loop handles either.
  ASSERT_TRUE(pressThenTakeDragPasteboard(x.name()));
  kit::after(30, kit::quitMain);
  kit::runMain();
  EXPECT_EQ(atPress, before);
  EXPECT_EQ(screen->dragChanges(), before + 1);
  twtest::run(twtest::on_path("xdotool"), {"mouseup", "1"}, {.env = {{"DISPLAY", x.name()}}});
}

// Quick reversals about a point: the moves are the gesture, paced as a hand.
std::vector<std::string> shakeAt(Spot c) {
  std::vector<std::string> moves;
  const std::string y = std::to_string(std::lround(c.y));
  for (int k = 0; k < 12; ++k)
    moves.insert(moves.end(), {"mousemove", std::to_string(std::lround(c.x + (k % 2 ? -50 : 50))), y, "sleep", "0.06"});
  moves.insert(moves.end(), {"mousemove", std::to_string(std::lround(c.x)), y});
  return moves;
}

TEST(RealPointerShake, LeavingThePanelsViewCancelsAndAShakeShowsThemAgain) {
  TempDir d;
  Hand hand(d, "1280x1024x24", false, twoPictures(d));
  ASSERT_EQ(hand.ready(), "");
  ASSERT_TRUE(hand.press()) << hand.log();
  std::vector<std::string> moves;
  for (int step = 1; step <= 10; ++step)
    moves.insert(moves.end(), {"mousemove", std::to_string(200 + 30 * step), std::to_string(200 + 30 * step),
                               "sleep", "0.02"});
  auto shake = shakeAt({500, 500});
  moves.insert(moves.end(), shake.begin(), shake.end());
  hand.pointer(moves);
  ASSERT_TRUE(hand.logged("shake → show 13 drops")) << hand.log();
  EXPECT_NE(hand.log().find("file drag: [\"a.jpg\", \"b.jpg\"] → [\"All in one PDF\""), std::string::npos);

  // 40 px out beside a drop on the right, the drops stay with none under the pointer.
  auto all = hand.labels();
  ASSERT_EQ(all.size(), 14u) << hand.log();
  const Label* png = find(all, "png");
  ASSERT_NE(png, nullptr);
  hand.glide({{500, 500}, png->centre()}, all, "to png");
  const Spot beside{png->r + 40, png->centre().y};
  size_t from = hand.log().size();
  hand.sweep({png->centre(), beside});
  auto h = hand.hoverWhen(from, [](const Json& m) { return !m.contains("id"); });
  ASSERT_TRUE(h && !h->contains("id")) << hand.log();
  EXPECT_EQ(h->value("on", false), true) << h->dump();

  // On past the edge of the panel's view, still within 500 points of where it showed: the drag
  // leaves the panel.
  const Spot out{hand.view.r + 8, beside.y};
  const Spot anchor = hand.view.centre();
  ASSERT_LT(std::hypot(out.x - anchor.x, out.y - anchor.y), 480);
  from = hand.log().size();
  hand.sweep({beside, out});
  ASSERT_TRUE(hand.logged("cancel: drag left")) << hand.log();
  EXPECT_EQ(hand.log().find("cancel:"), hand.log().find("cancel: drag left")) << hand.log();
  EXPECT_GE(hand.log().find("cancel:"), from);
  ASSERT_TRUE(hand.logged("page: {\"type\":\"hidden\"}")) << hand.log();

  // A shake shows them again where the pointer is; letting go on the first drop runs it.
  from = hand.log().size();
  hand.pointer(shakeAt(out));
  ASSERT_TRUE(waitFor([&] { return hand.log().find("shake → show 13 drops", from) != std::string::npos; }, 30))
      << hand.log();
  all = hand.labels(from);
  ASSERT_EQ(all.size(), 14u) << hand.log();
  ASSERT_EQ(all[0].name(), "pdf-one");
  hand.glide({out, all[0].centre()}, all, "to the first drop");
  hand.pointer({"mouseup", "1"});
  ASSERT_TRUE(waitFor([&] { return twtest::exists(d / "a.pdf"); }, 60)) << hand.log();
  EXPECT_TRUE(hand.logged("tw-convert: true", 60)) << hand.log();
  auto info = twtest::tool("pdfinfo", {d / "a.pdf"});
  EXPECT_NE(info.out.find("Pages:           2"), std::string::npos) << info.out;
  EXPECT_TRUE(hand.panel->running());
}

// The screen's colours at the points, each 0xRRGGBB, from a capture of the whole screen that
// ImageMagick takes and reads; empty when either fails.
std::vector<unsigned long> colours(const TempDir& d, const std::string& display, const std::vector<Spot>& at) {
  const std::string shot = d / "screen.png";
  if (twtest::run("/usr/bin/import", {"-window", "root", shot}, {.env = {{"DISPLAY", display}}}).status != 0) return {};
  std::string format;
  for (const auto& p : at)
    format += "%[hex:p{" + std::to_string(std::lround(p.x)) + "," + std::to_string(std::lround(p.y)) + "}] ";
  auto r = twtest::run("/usr/bin/convert", {shot, "-format", format, "info:"});
  std::vector<unsigned long> out;
  std::istringstream words(r.out);
  for (std::string w; words >> w;) out.push_back(std::stoul(w.substr(0, 6), nullptr, 16));
  if (r.status != 0 || out.size() != at.size()) return {};
  return out;
}

bool near(unsigned long a, unsigned long b) {
  for (int shift : {0, 8, 16})
    if (std::abs(static_cast<long>((a >> shift) & 255) - static_cast<long>((b >> shift) & 255)) > 3) return false;
  return true;
}

std::string hex(unsigned long c) {
  char text[8];
  std::snprintf(text, sizeof text, "%06lX", c);
  return text;
}

TEST(RealPointerPlainX, OnlyWhatThePageDrawsCoversTheDesktop) {
  TempDir d;
  Hand hand(d, "1280x1024x24", false, twoPictures(d));
  ASSERT_EQ(hand.ready(), "");
  const unsigned long desktop = 0x2E8B57, tile = 0xF3F5F8;  // the page's tiles without a compositor
  ASSERT_TRUE(paintRoot(hand.x.name(), desktop));
  ASSERT_TRUE(hand.press()) << hand.log();
  hand.dragTo({640, 512});
  ASSERT_TRUE(hand.logged("pause → show 13 drops")) << hand.log();
  const auto all = hand.labels();
  ASSERT_EQ(all.size(), 14u) << hand.log();

  // Inside each of the first five tiles, beside its text: the page's colour. Between two tiles,
  // 40 px beside the outer ones, where the closed group lies and in the corners of the panel's
  // view: the desktop. The pointer and the drag's icon stay at the files in the middle.
  std::vector<Spot> inside, outside;
  for (size_t i = 0; i < 5; ++i) inside.push_back({all[i].l + 8, all[i].centre().y});
  const Label &pdf = all[0], &png = all[1];
  outside = {{(pdf.r + png.l) / 2, pdf.centre().y},
             {pdf.l - 40, pdf.centre().y},
             {png.r + 40, png.centre().y},
             all[8].centre(),
             {hand.view.r - 6, hand.view.t + 6},
             {hand.view.l + 6, hand.view.b - 6},
             {hand.view.r - 6, hand.view.b - 6}};
  std::vector<Spot> points = inside;
  points.insert(points.end(), outside.begin(), outside.end());
  std::vector<unsigned long> seen;
  const bool painted = waitFor([&] {
    seen = colours(d, hand.x.name(), points);
    return !seen.empty() && std::all_of(seen.begin(), seen.begin() + 5, [&](unsigned long c) { return near(c, tile); });
  }, 30);
  std::string got;
  for (size_t i = 0; i < seen.size(); ++i)
    got += hex(seen[i]) + " at " + std::to_string(std::lround(points[i].x)) + "," +
           std::to_string(std::lround(points[i].y)) + "\n";
  ASSERT_TRUE(painted) << (seen.empty() ? "no capture" : got) << hand.log();
  for (size_t i = 0; i < outside.size(); ++i)
    EXPECT_EQ(hex(seen[5 + i]), hex(desktop)) << "at " << outside[i].x << "," << outside[i].y;

  // Let go on the first drop: its result text is drawn alone, then nothing is.
  const size_t from = hand.log().size();
  hand.glide({{640, 512}, pdf.centre()}, all, "to the first drop");
  hand.pointer({"mouseup", "1"});
  ASSERT_TRUE(hand.logged("tw-convert: true", 60)) << hand.log();
  ASSERT_TRUE(hand.logged("page: {\"type\":\"hidden\"}")) << hand.log();
  const auto shapes = hand.messages("shape", from);
  ASSERT_FALSE(shapes.empty());
  EXPECT_TRUE(std::any_of(shapes.begin(), shapes.end(), [](const Json& m) {
    return m["rects"].size() == 1 && m["rects"][0][4] == 16;
  })) << hand.log();
  EXPECT_EQ(hand.messages("shape").back()["rects"], Json::array()) << hand.log();
  EXPECT_TRUE(twtest::exists(d / "a.pdf"));
}

TEST(RealPointerPlainX, ACompositorStartedLaterGetsTheWholeWindowBack) {
  TempDir d;
  Hand hand(d, "1280x1024x24", false, {});
  ASSERT_EQ(hand.ready(), "");
  // Nothing drawn yet: shaped to nothing.
  EXPECT_TRUE(waitFor([&] { return panelShaped(hand.x.name()) == true; }, 30));
  std::optional<Background> manager;
  ASSERT_TRUE(waitFor([&] {
    if (!manager || !manager->running())
      manager.emplace(std::vector<std::string>{twtest::on_path("xcompmgr")}, std::vector<std::string>{},
                      d / "xcompmgr.log");
    return twtest::compositing(hand.x.name());
  }, 30));
  EXPECT_TRUE(waitFor([&] { return panelShaped(hand.x.name()) == false; }, 30)) << hand.log();
}

// Where the hand goes after the drops showed, and how the panel ends.
struct Away {
  const char* name;
  bool compositor;
  enum Way { besideADrop, farDiagonally, pastTheViewsEdge } way;
  bool letGo;  // the button goes up at the end of the way
  const char* reason;
};

void PrintTo(const Away& a, std::ostream* os) { *os << a.name; }

class RealPointerAway : public testing::TestWithParam<Away> {};

TEST_P(RealPointerAway, OnlyLeavingTheViewOrGoingFarCancelsWhileTheButtonIsDown) {
  const Away& c = GetParam();
  TempDir d;
  Hand hand(d, "1280x1024x24", c.compositor, twoPictures(d));
  ASSERT_EQ(hand.ready(), "");
  ASSERT_TRUE(hand.press()) << hand.log();
  hand.dragTo({640, 512});
  ASSERT_TRUE(hand.logged("pause → show 13 drops")) << hand.log();
  const auto all = hand.labels();
  ASSERT_EQ(all.size(), 14u) << hand.log();
  const Spot anchor = hand.view.centre();
  // The top right drop first, so that the page has a hover to take back.
  const Label* png = find(all, "png");
  ASSERT_NE(png, nullptr);
  hand.glide({{640, 512}, png->centre()}, all, "to png");

  const size_t from = hand.log().size();
  if (c.way == Away::besideADrop) {
    hand.sweep({png->centre(), {png->r + 40, png->centre().y}});
    auto h = hand.hoverWhen(from, [](const Json& m) { return !m.contains("id"); });
    ASSERT_TRUE(h && !h->contains("id")) << hand.log();
    EXPECT_EQ(h->value("on", false), true) << h->dump();
  } else if (c.way == Away::farDiagonally) {
    // Inside the view all the way, and past 500 points from where the drops showed.
    const Spot far{anchor.x + 380, anchor.y + 380};
    ASSERT_GT(std::hypot(far.x - anchor.x, far.y - anchor.y), 500);
    ASSERT_TRUE(hand.view.holds(far, -10));
    hand.sweep({png->centre(), far});
  } else {
    const Spot out{hand.view.r + 8, png->centre().y};
    ASSERT_LT(std::hypot(out.x - anchor.x, out.y - anchor.y), 480);
    hand.sweep({png->centre(), out});
  }
  if (c.letGo) hand.pointer({"mouseup", "1"});
  const std::string reason = std::string("cancel: ") + c.reason;
  ASSERT_TRUE(hand.logged(reason)) << hand.log();
  ASSERT_TRUE(hand.logged("page: {\"type\":\"hidden\"}")) << hand.log();
  if (!c.letGo) hand.pointer({"mouseup", "1"});
  const std::string log = hand.log();
  EXPECT_GE(log.find(reason), from);
  EXPECT_EQ(log.find("cancel:"), log.find(reason)) << log;
  EXPECT_EQ(log.find("cancel:", log.find(reason) + 1), std::string::npos) << log;
  // Nothing ran: no outcome, nothing beside the pictures but the test's own logs.
  EXPECT_EQ(log.find("tw-convert: "), std::string::npos) << log;
  std::vector<std::string> made;
  for (const auto& name : twtest::list_dir(d.path()))
    if (!name.ends_with(".log") && name != "run") made.push_back(name);
  EXPECT_EQ(made, (std::vector<std::string>{"a.jpg", "b.jpg"}));
}

INSTANTIATE_TEST_SUITE_P(
    Panel, RealPointerAway,
    testing::Values(Away{"LetGoBesideADrop", false, Away::besideADrop, true, "let go off the drops"},
                    Away{"LetGoBesideADropComposited", true, Away::besideADrop, true, "let go off the drops"},
                    Away{"FarAwayInsideTheView", false, Away::farDiagonally, false, "moved away"},
                    Away{"PastTheViewsEdgeComposited", true, Away::pastTheViewsEdge, false, "drag left"}),
    [](const testing::TestParamInfo<Away>& i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Panel, RealPointer,
    testing::Values(Case{"TwoJpegsInTheMiddle", false, "1440x900x24", {720, 450}, false, "tiff",
                         {{"a.tiff", "TIFF"}, {"b.tiff", "TIFF"}}},
                    Case{"TwoJpegsInACornerComposited", false, "1440x900x24", {1400, 870}, true, "bmp",
                         {{"a.bmp", "BMP"}, {"b.bmp", "BMP"}}},
                    Case{"PdfNearTheTopComposited", true, "1440x900x24", {700, 40}, true, "png", {{"doc.png", "PNG"}}},
                    Case{"PdfAtTheRightEdgeOfASmallScreen", true, "1024x768x24", {1015, 400}, false, "jpg",
                         {{"doc.jpg", "JPEG"}}}),
    [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// Xlib last: its macros clash with the test framework's names.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

namespace {

std::optional<bool> panelShaped(const std::string& display) {
  ::Display* x = XOpenDisplay(display.c_str());
  if (!x) return std::nullopt;
  std::optional<bool> shaped;
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count);
  for (unsigned i = 0; i < count && !shaped; ++i) {
    char* name = nullptr;
    XWindowAttributes a;
    if (XFetchName(x, children[i], &name) && name && std::string(name) == "Tarnwick Drevel" &&
        XGetWindowAttributes(x, children[i], &a) && a.width == 840 && a.c_class == InputOutput) {
      Bool bounding = False, clip = False;
      int bx, by, cx, cy;
      unsigned bw, bh, cw, ch;
      XShapeQueryExtents(x, children[i], &bounding, &bx, &by, &bw, &bh, &clip, &cx, &cy, &cw, &ch);
      shaped = bounding != False;
    }
    if (name) XFree(name);
  }
  if (children) XFree(children);
  XCloseDisplay(x);
  return shaped;
}

bool paintRoot(const std::string& display, unsigned long rgb) {
  ::Display* x = XOpenDisplay(display.c_str());
  if (!x) return false;
  const Window root = DefaultRootWindow(x);
  XSetWindowBackground(x, root, rgb);
  XClearWindow(x, root);
  XSync(x, False);
  XCloseDisplay(x);
  return true;
}

}  // namespace

namespace {

bool pressThenTakeDragPasteboard(const std::string& display) {
  if (twtest::run(twtest::on_path("xdotool"), {"mousedown", "1"}, {.env = {{"DISPLAY", display}}}).status != 0)
    return false;
  static ::Display* x = XOpenDisplay(display.c_str());
  if (!x) return false;
  const Window root = DefaultRootWindow(x);
  const bool down = waitFor([&] {
    Window r, c;
    int rx, ry, wx, wy;
    unsigned mask = 0;
    XQueryPointer(x, root, &r, &c, &rx, &ry, &wx, &wy, &mask);
    return (mask & Button1Mask) != 0;
  }, 30);
  if (!down) return false;
  const Window w = XCreateSimpleWindow(x, root, 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(x, XInternAtom(x, "XdndSelection", False), w, CurrentTime);
  XSync(x, False);
  return XGetSelectionOwner(x, XInternAtom(x, "XdndSelection", False)) == w;
}

}  // namespace
