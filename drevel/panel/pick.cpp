// Running the drop the user let go on: the pick reply, the routes, tw-convert and the report.
#include <cstdio>
#include <unistd.h>

#include "engine/paths.hpp"
#include "kit/kit.hpp"
#include "panel/drevel.hpp"
#include "panel/log.hpp"
#include "panel/native.hpp"
#include "panel/start.hpp"
#include "pane/pane.hpp"
#include "panel/kinds.hpp"

namespace drevel {
// The user sees the last non-empty line the converter printed, with full paths cut to file names:
// "/home/a/clip.mov: no sound" becomes "clip.mov: no sound". Success needs both readable output
// and status 0.
std::pair<bool, std::string> convertOutcome(std::optional<std::string> printed, int status, const Files& files) {
  bool ok = printed && status == 0;
  std::string text;
  if (printed) {
    const std::string all = tw::to_text(*printed);
    for (size_t begin = 0; begin < all.size();) {
      size_t end = all.find('\n', begin);
      if (end == std::string::npos) end = all.size();
      if (end > begin) text = all.substr(begin, end - begin);
      begin = end + 1;
    }
  }
  for (const auto& f : files) {
    // An empty path would match at every position.
    if (f.empty()) continue;
    const std::string name = fileName(f);
    // The search resumes behind the inserted name. Starting at the same place would loop for ever
    // when a path is already a bare name.
    for (size_t at = text.find(f); at != std::string::npos; at = text.find(f, at + name.size()))
      text.replace(at, f.size(), name);
  }
  if (text.empty()) text = ok ? "Done" : "Something went wrong.";
  return {ok, text};
}

void Drevel::pick(const std::optional<nlohmann::json>& reply, const Files& list) {
  const Drop* chosen = nullptr;
  if (reply && reply->is_string())
    for (const auto& d : options)
      if (d.id == reply->get<std::string>()) {
        chosen = &d;
        break;
      }
  if (!chosen) {
    // cancel acts only on a shown panel, and letGo has already set the phase to picked.
    phase = Phase::shown;
    cancel("let go off the drops");
    return;
  }
  // A copy, because chosen points into options, which the next drag replaces.
  const Drop d = *chosen;
  if (rehearse) rehearsed = true;
  // Native work finishes on a background queue, so its report is posted to the screen instead of
  // touching the page from there.
  auto back = [this](bool ok, std::string text) {
    screen.post([this, ok, text = std::move(text)] { report(ok, text); });
  };
  // The open text picks the route. None means tw-convert; "native:gif" runs gif, with the 7
  // letters of the prefix cut off; "convert:" opens a pane that reports back. Anything else opens
  // a pane without a report, so the page is told of success at once.
  if (!d.open) {
    convert(d, list);
  } else if (d.open->starts_with("native:")) {
    runners.native(d.open->substr(7), list, back);
  } else if (d.open->starts_with("convert:")) {
    runners.pane(*d.open, list, Report([this](bool ok, std::string text) { report(ok, text); }));
  } else {
    const char* text = d.open->starts_with("edit")                  ? "Opening the editor"
                       : d.open->find(':') != std::string::npos ? "Opening"
                                                                  : "Opening it to look over";
    js("drevel.result(true, " + json(text) + ")");
    runners.pane(*d.open, list, std::nullopt);
  }
}

void Drevel::convert(const Drop& d, const Files& list) {
  log([&] {
    std::vector<std::string> names;
    for (const auto& f : list) names.push_back(fileName(f));
    return "tw-convert " + textList(d.args) + " " + textList(names);
  });
  // The outcome arrives on a background queue in the system runner, hence the post before the log
  // and the page are touched.
  runners.convert(d.args, list, [this](bool ok, std::string text) {
    screen.post([this, ok, text = std::move(text)] {
      log([&] { return std::string("tw-convert: ") + (ok ? "true " : "false ") + text; });
      report(ok, text);
    });
  });
}

void Drevel::report(bool ok, const std::string& text) {
  said = std::string(ok ? "ok" : "failed") + ": " + text;
  js(std::string("drevel.result(") + (ok ? "true" : "false") + ", " + json(text) + ")");
}

// Drevel reaches the converter, the panes and the process exit only through these functions, so a
// caller can supply others.
Runners systemRunners() {
  Runners r;
  r.convert = [](const std::vector<std::string>& args, const Files& list, Report done) {
    kit::onGlobal([program = tw, args, list, done = std::move(done)] {
      std::vector<std::string> argv = args;
      argv.insert(argv.end(), list.begin(), list.end());
      // Stays -1 if the program never sets a status, which convertOutcome counts as failure.
      int status = -1;
      auto printed = kit::runReading(program, argv, true, &status);
      auto [ok, text] = convertOutcome(printed, status, list);
      done(ok, text);
    });
  };
  r.native = [](const std::string& op, const Files& list, Report done) { Native::run(op, list, std::move(done)); };
  r.pane = [](const std::string& tool, const Files& list, std::optional<Report> done) {
    openPane(tool, list, std::move(done));
  };
  // The flush is needed because _exit does not empty the stdio buffers, and the line would be lost
  // when output goes to a pipe.
  r.finish = [](const std::string& line) {
    std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    // The page's web process and GTK need no orderly teardown here.
    _exit(0);
  };
  return r;
}

}  // namespace drevel
