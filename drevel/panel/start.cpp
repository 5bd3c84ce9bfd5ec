/*
 * Starts the program and chooses its mode from the first argument. drevelMain fills the shared
 * globals through startUp, then runs one mode: a single native conversion, a printed list of
 * options, a self-check of the gestures, one tool window, or the panel itself. The two window
 * modes install their exit handlers before entering the main loop. The rest of the program reads
 * the converter's path and the debug flag from here.
 */
#include "panel/start.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <semaphore>
#include <string_view>

#include "engine/paths.hpp"
#include "kit/kit.hpp"
#include "kit/screen.hpp"
#include "kit/desktop.hpp"
#include "pane/pane.hpp"
#include "engine/system.hpp"
#include "panel/drevel.hpp"
#include "panel/drops.hpp"
#include "panel/gesture.hpp"
#include "panel/log.hpp"
#include "panel/native.hpp"
#include "panel/update.hpp"

namespace drevel {

std::string tw;
bool debug = false;
const std::set<std::string> webOnly = {"webm", "mkv", "avi", "wmv", "flv", "ogg", "opus", "wma",
                                       "csv",  "tsv", "ods", "txt", "md",  "markdown", "epub"};
std::vector<std::string> args;
int me = 0;

namespace {

void say(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::vector<std::string> fileList(size_t from) {
  std::vector<std::string> files;
  for (size_t i = from; i < args.size(); ++i) files.push_back(fileArgument(args[i]));
  return files;
}

// The callback refers to locals of this function, so acquire must wait for it before they go. A
// failure is shown only by the printed prefix; the exit status stays 0.
int nativeMode() {
  std::binary_semaphore finished(0);
  Native::run(args[1], fileList(2), [&](bool ok, std::string text) {
    say(ok ? text : "failed: " + text);
    finished.release();
  });
  finished.acquire();
  return 0;
}

int optionsMode() {
  auto files = fileList(1);
  size_t taken = 0;
  for (const auto& f : files) taken += convertible(f);
  if (taken == 0) {
    say("(not a file drag Drevel Split takes)");
    return 0;
  }
  std::vector<Drop> list;
  // As in a real drag, one file that cannot be taken leaves no options for the others.
  if (taken == files.size()) list = drops(files, targets(files));
  if (list.empty()) say("(nothing they can all become)");
  for (size_t i = 0; i < list.size(); ++i) {
    const Drop& d = list[i];
    // Marks the entries the rehearsal also treats as hidden: from index 4 on, once there are at
    // least six.
    std::string line = i >= 4 && list.size() >= 6 ? "  more: " : "";
    if (!d.sub.empty()) line += d.sub + " ";
    line += d.label + "\t";
    if (d.open) {
      line += "opens " + *d.open;
    } else {
      line += "tw-convert ";
      for (size_t a = 0; a < d.args.size(); ++a) {
        if (a) line += ' ';
        line += d.args[a].find(' ') == std::string::npos ? d.args[a] : "\"" + d.args[a] + "\"";
      }
      line += " <files>";
    }
    say(line);
  }
  return 0;
}

// Feeds the positions to a fresh Gesture as if sampled 60 times a second, with y fixed at 0. xs
// must not be empty, as the first value is the starting point.
std::vector<std::string> trace(const std::vector<double>& xs) {
  Gesture g({xs[0], 0}, 0);
  std::vector<std::string> reports;
  for (size_t i = 0; i < xs.size(); ++i)
    if (auto r = g.step({xs[i], 0}, static_cast<double>(i) * 1000 / 60)) reports.push_back(*r);
  return reports;
}

std::vector<double> ramp(int count, double from, double by) {
  std::vector<double> xs;
  for (int i = 0; i < count; ++i) xs.push_back(from + by * i);
  return xs;
}

std::vector<double> then(std::vector<double> xs, const std::vector<double>& more) {
  xs.insert(xs.end(), more.begin(), more.end());
  return xs;
}

// Four full swings in one second. At amplitude 30 the peak speed is about 0.75 units a
// millisecond, above the 0.3 that step asks for; at amplitude 5 it is about 0.13, so no turn is
// counted.
std::vector<double> wave(double amplitude) {
  std::vector<double> xs;
  for (int k = 0; k < 60; ++k) xs.push_back(100 + amplitude * std::sin(8 * std::numbers::pi * k / 60));
  return xs;
}

int checkMode() {
  auto first = [](const std::vector<std::string>& r, const char* what) { return !r.empty() && r[0] == what; };
  auto has = [](const std::vector<std::string>& r, const char* what) {
    return std::find(r.begin(), r.end(), what) != r.end();
  };
  std::vector<double> jitter;
  // Cycles through 38, 39.5 and 41, which stays within the 6 units a rest allows.
  for (int k = 0; k < 40; ++k) jitter.push_back(38 + 1.5 * (k % 3));
  // In the first two cases the pointer comes to rest at sample 18, or 300 ms. With 40 more samples
  // the 450 ms run out and a pause is due; with 20 more the trace ends at 650 ms, too early.
  const bool held[] = {
      first(trace(then(ramp(20, 0, 2), ramp(40, 38, 0))), "pause"),
      trace(then(ramp(20, 0, 2), ramp(20, 38, 0))).empty(),
      trace(then(ramp(10, 0, 1), ramp(60, 9, 0))).empty(),
      !has(trace(ramp(120, 0, 1.5)), "pause"),
      first(trace(then(ramp(20, 0, 2), jitter)), "pause"),
      has(trace(wave(30)), "shake"),
      !has(trace(wave(5)), "shake"),
  };
  for (bool ok : held)
    if (!ok) std::_Exit(1);
  say("ok");
  return 0;
}

// Asked to end from outside (setup's Remove, a newer setup, the session's end): the tool windows
// go as their close button takes them, and the results they never kept with them.
void endWhenAsked() {
  kit::onTerminate([] {
    // The loop walks a copy, so a closing window can take itself out of Pane::open without
    // upsetting it.
    for (const auto& pane : std::vector(Pane::open)) pane->windowWillClose();
    std::fflush(stdout);
    _exit(0);
  });
}

int windowMode() {
  if (!kit::startWindows()) {
    std::fputs("Tarnwick Drevel needs an X11 display.\n", stderr);
    return 1;
  }
  Pane::closed = [] {
    std::fflush(stdout);
    _exit(0);
  };
  endWhenAsked();
  const std::string tool = args[1];
  const auto files = fileList(2);
  // Queued before the main loop starts, so the window is built once the loop runs.
  kit::onMain([tool, files] { Pane::init(tool, files, std::nullopt); });
  kit::runMain();
  return 0;
}

// A Wayland compositor shows no client the drags of other programs, and the panel, an X11
// client, hears only of presses and drags inside Xwayland.
const char* const waylandNotice =
    "In a Wayland session Tarnwick Drevel can't follow drags that start in Wayland programs; drags from X11 programs "
    "still show the drops.";

// A variable that is set but empty does not count as a Wayland display.
bool waylandSession() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return (display && *display) || (type && std::string_view(type) == "wayland");
}

int panelApp() {
  me = static_cast<int>(getpid());
  const bool trying = !args.empty() && args[0] == "--try";
  // A second panel ends quietly with status 0. A rehearsal skips the claim and can run beside a
  // panel that is already up.
  if (!trying && !kit::claimInstance("tarnwick-drevel")) return 0;
  auto screen = kit::openScreen();
  if (!screen) {
    std::fputs("Tarnwick Drevel needs an X11 display.\n", stderr);
    return 1;
  }
  endWhenAsked();
  if (!trying && waylandSession()) {
    writeLogLine(waylandNotice);
    kit::showNotice("Tarnwick Drevel", waylandNotice);
  }
  Drevel host(*screen, systemRunners());
  // Must be set before launch. The arguments are --try, the id of the drop, then the files; with
  // fewer, no rehearsal is set.
  if (trying && args.size() >= 3) host.rehearse = Drevel::Rehearsal{args[1], fileList(2)};
  host.launch(kit::resourcesPath() + "/drevel.html", scheduleUpdateChecks);
  kit::runMain();
  return 0;
}

}  // namespace

// Relative paths are resolved against the current folder. If that fails, the path is passed on as
// given.
std::string fileArgument(const std::string& path) {
  if (path.starts_with('/')) return path;
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.string();
}

void startUp(int argc, char** argv) {
  // The converter is expected in the folder that holds the bundle.
  tw = tw::path_parent(kit::bundlePath()) + "/tw-convert";
  debug = std::getenv("TW_DREVEL_DEBUG") != nullptr;
  // Leaves out the program name, so args[0] is the mode. The test on argc covers a start with no
  // arguments at all.
  args.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
}

int drevelMain(int argc, char** argv) {
  tw::use_platform_tools();
  startUp(argc, argv);
  const std::string mode = args.empty() ? "" : args[0];
  // Too few arguments for --native or --window fall through to the panel, so those modes can rely
  // on args[1] and at least one file.
  if (mode == "--native" && args.size() >= 3) return nativeMode();
  if (mode == "--options") return optionsMode();
  if (mode == "--check") return checkMode();
  if (mode == "--window" && args.size() >= 3) return windowMode();
  return panelApp();
}

}  // namespace drevel
