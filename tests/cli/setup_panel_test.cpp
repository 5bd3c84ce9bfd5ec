// Setup and the real drag panel on Xvfb: setup starts the installed panel, a newer setup puts a
// fresh one in its place, and Remove stops that panel and no other.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "display.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path CONTENTS = fs::path(TW_CONVERT).parent_path().parent_path();
const std::string BUILT_PANEL = CONTENTS / "Helpers/Tarnwick.app/Contents/MacOS/Tarnwick Drevel";

struct Process {
  pid_t pid;
  std::vector<std::string> argv;
};

// The live processes whose program is `exe` (an ended one has no program any more).
std::vector<Process> running(const std::string& exe) {
  std::vector<Process> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (fs::read_symlink(e.path() / "exe", ec) != exe || ec) continue;
    Process p{static_cast<pid_t>(std::stoi(name)), {}};
    const std::string line = twtest::read_file(e.path() / "cmdline");
    for (size_t at = 0; at < line.size();) {
      size_t end = line.find('\0', at);
      p.argv.push_back(line.substr(at, end - at));
      at = end == std::string::npos ? line.size() : end + 1;
    }
    found.push_back(p);
  }
  return found;
}

// The panel apps among them: the program alone, as the autostart entry starts it.
std::vector<pid_t> panels(const std::string& exe) {
  std::vector<pid_t> pids;
  for (const auto& p : running(exe))
    if (p.argv.size() == 1) pids.push_back(p.pid);
  return pids;
}

// Some process holds the panel's instance lock for `display`.
bool lockHeld(const std::string& run, const std::string& display) {
  int fd = open((run + "/tarnwick-drevel-" + display + ".lock").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held;
}

}  // namespace

TEST(SetupPanel, SetupStartsTheInstalledPanelAndRemoveStopsThatOneAlone) {
  twtest::TempDir d;
  twtest::VirtualDisplay one, two;
  ASSERT_TRUE(one.ok() && two.ok());
  // A main bundle with the real panel app, a fake dialog that answers $ANSWER.
  const std::string app = d / "Tarnwick.app";
  fs::create_directories(app + "/Contents/MacOS");
  fs::create_directories(app + "/Contents/Helpers");
  fs::copy_file(TW_CONVERT, app + "/Contents/MacOS/tw-convert");
  fs::copy(CONTENTS / "Resources", app + "/Contents/Resources", fs::copy_options::recursive);
  fs::copy(CONTENTS / "Helpers/Tarnwick.app", app + "/Contents/Helpers/Tarnwick.app", fs::copy_options::recursive);
  fs::create_directories(d / "fake");
  twtest::write_script(d / "fake/osascript", "printf '%s\\n' \"$ANSWER\"");
  for (const char* f : {"run", "tmp", "home"}) fs::create_directories(d / f);
  fs::permissions(d / "run", fs::perms::owner_all);
  // The home folder behind a link, as some systems have it: the kernel names the panel's program
  // by its real path.
  fs::create_directory_symlink(d / "home", d / "linked home");
  twtest::magick({"-size", "64x48", "gradient:red-blue", d / "photo.jpg"});

  const std::string installed = d / "home/.local/share/tarnwick/Tarnwick.app/Contents/MacOS/Tarnwick Drevel";
  // Whatever of the installed panel still runs at the end goes with the test.
  struct Reaper {
    std::string exe;
    ~Reaper() {
      for (const auto& p : running(exe)) kill(p.pid, SIGKILL);
    }
  } reaper{installed};

  auto setup = [&](const std::vector<std::string>& args, const std::string& answer) {
    twtest::RunOptions o;
    o.env = {{"PATH", (d / "fake") + ":" + TW_PLATFORM + ":/usr/bin:/bin"},
             {"HOME", d / "linked home"},
             {"XDG_DATA_HOME", std::nullopt},
             {"XDG_CONFIG_HOME", std::nullopt},
             {"XDG_RUNTIME_DIR", d / "run"},
             {"TMPDIR", d / "tmp"},
             {"DISPLAY", one.name()},
             {"WAYLAND_DISPLAY", std::nullopt},
             {"TW_DREVEL_DEBUG", std::nullopt},
             {"ANSWER", answer}};
    return twtest::run(app + "/Contents/MacOS/tw-convert", args, o);
  };
  // The build's own panel app on the other display: not the installed one.
  twtest::Background elsewhere({"/usr/bin/env", "DISPLAY=" + two.name(), BUILT_PANEL},
                               {"XDG_RUNTIME_DIR=" + d / "run"}, d / "elsewhere.log");
  ASSERT_TRUE(twtest::waitFor([&] { return lockHeld(d / "run", two.name()); }, 60));

  auto r = setup({"--setup-quiet"}, "");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_TRUE(twtest::exists(d / "home/.config/autostart/tarnwick-drevel.desktop"));
  ASSERT_TRUE(twtest::waitFor([&] { return panels(installed).size() == 1 && lockHeld(d / "run", one.name()); }, 60));
  const pid_t first = panels(installed)[0];

  // A newer setup replaces the panel's files: the panel that ran them gives way to a new one.
  r = setup({"--setup-quiet"}, "");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(twtest::waitFor([&] {
    auto now = panels(installed);
    return now.size() == 1 && now[0] != first && lockHeld(d / "run", one.name());
  }, 60)) << panels(installed).size();

  // A tool window of the installed app is no panel: Remove leaves it open.
  twtest::Background window({"/usr/bin/env", "DISPLAY=" + one.name(), installed, "--window", "compress", d / "photo.jpg"},
                            {"TMPDIR=" + d / "tmp"}, d / "window.log");
  ASSERT_TRUE(twtest::waitFor([&] { return running(installed).size() == 2; }, 60));

  r = setup({}, "Remove");
  EXPECT_EQ(r.status, 0) << r.err;
  // The menu script waits for the panel to end before it returns.
  EXPECT_EQ(panels(installed), std::vector<pid_t>{});
  EXPECT_FALSE(lockHeld(d / "run", one.name()));
  EXPECT_FALSE(twtest::exists(d / "home/.config/autostart"));
  EXPECT_TRUE(window.running());
  EXPECT_TRUE(elsewhere.running());
  EXPECT_TRUE(lockHeld(d / "run", two.name()));
}
