// The drag panel in a real hand: a file drag from a GTK drag source moved by xdotool on Xvfb,
// with and without a compositor; the panel shown by a pause or a shake, then the pointer glides
// across the drops and lets go on one.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <set>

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

  // The labels of the panel on screen, once it has shown (after a byte offset of the log).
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
    std::vector<Label> out;
    for (const auto& l : layouts.back()["labels"])
      out.push_back({l[0].is_string() ? std::optional(l[0].get<std::string>()) : std::nullopt, ox + l[1].get<double>(),
                     oy + l[2].get<double>(), ox + l[3].get<double>(), oy + l[4].get<double>()});
    return out;
  }

  // Moves the pointer along the points in small steps and waits until the page reports the
  // label under the last one. Every hover reported on the way must keep the pointer over the
  // drops and name a label that the way crosses.
  void glide(const std::vector<Spot>& way, const std::vector<Label>& all, const std::string& what) {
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
    const size_t from = log().size();
    pointer(args);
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
  std::optional<Background> manager, panel, source;
  bool compositorUp = false;
};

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
    twtest::magick({"-size", "320x240", "gradient:red-blue", d / "a.jpg"});
    twtest::magick({"-size", "200x300", "plasma:fractal", d / "b.jpg"});
    files = {d / "a.jpg", d / "b.jpg"};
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

TEST(RealPointerShake, LeavingTheDropsCancelsAndAShakeShowsThemAgain) {
  TempDir d;
  twtest::magick({"-size", "320x240", "gradient:red-blue", d / "a.jpg"});
  twtest::magick({"-size", "200x300", "plasma:fractal", d / "b.jpg"});
  Hand hand(d, "1280x1024x24", false, {d / "a.jpg", d / "b.jpg"});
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

  // Out beyond the rightmost drop, still well within 500 points: the drag leaves the panel.
  auto all = hand.labels();
  ASSERT_EQ(all.size(), 14u) << hand.log();
  double right = 0;
  for (const auto& l : all) right = std::max(right, l.r);
  const Spot out{right + 40, 500};
  ASSERT_LT(out.x - 500, 400);
  std::vector<std::string> away;
  for (int step = 1; step <= 20; ++step)
    away.insert(away.end(), {"mousemove", std::to_string(std::lround(500 + (out.x - 500) * step / 20)), "500",
                             "sleep", "0.012"});
  hand.pointer(away);
  ASSERT_TRUE(hand.logged("cancel: drag left")) << hand.log();
  ASSERT_TRUE(hand.logged("page: {\"type\":\"hidden\"}")) << hand.log();

  // A shake shows them again where the pointer is; letting go on the first drop runs it.
  const size_t from = hand.log().size();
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
