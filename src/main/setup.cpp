/*
 * Installs the program's own copies into a per-user support folder and runs the script that adds
 * the right-click menu. setup() derives the bundle from the running executable and hands it to
 * Setup, whose steps stop at the first fatal failure and leave its text for the dialog. The tools
 * folder and the small text files are built under hidden names and then renamed into place. The
 * menu is added last, and the older support folder is cleared only after every required step has
 * succeeded.
 */
#include "main/setup.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>

#include "engine/paths.hpp"
#include "engine/process.hpp"
#include "engine/system.hpp"
#include "engine/copy.hpp"
#include "engine/child.hpp"
#include "main/text.hpp"

namespace tw {
namespace {

namespace fs = std::filesystem;

// The running program as the system reports it; empty when it cannot be had.
std::string executable_path() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

// The third ancestor of the executable: the bundle for Contents/MacOS/tw-convert.
std::string bundle_of(const std::string& executable) {
  fs::path p = executable;
  for (int i = 0; i < 3; ++i) {
    // A path too short for three steps up, an empty one included, ends at "/". For
    // /opt/T.app/Contents/MacOS/tw-convert the steps give MacOS, Contents and then /opt/T.app.
    if (!p.has_relative_path() || !p.has_parent_path()) return "/";
    p = p.parent_path();
  }
  return p.empty() ? "/" : p.string();
}

bool can_stat(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Compares device and inode, so links and different spellings of one file match. A path that is
// missing matches nothing, which makes a target not yet installed count as different and get
// copied.
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Writes the text whole under a hidden name, then moves it over `path`: an older file is
// replaced, a reader never sees half of it.
Result<void> replace_file(const std::string& path, std::string_view text) {
  // For "version" and process 4242 this gives ".version.tw-4242-XXXXXX" in the same folder, which
  // keeps the later rename on one file system. mkstemp fills in the X's in place, so they must
  // stay at the end.
  std::string hidden = path_with_name(path, fmt::format(".{}.tw-{}-XXXXXX", to_text(path_file_name(path).value_or("")), getpid()));
  int fd = mkstemp(hidden.data());
  if (fd < 0) return std::unexpected(os_error_text(errno));
  // The mask can only be read by setting it, hence the second call that puts it back. mkstemp
  // creates the file for its owner alone; with a mask of 022 the file ends up 0644, like one
  // created normally.
  mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  auto written = write_and_close(fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (written && rename(hidden.c_str(), path.c_str()) != 0) written = std::unexpected(os_error_text(errno));
  if (!written) unlink(hidden.c_str());
  return written;
}

// A copy of the folder `from` at `to`, files with their modes and attributes, put in place whole:
// it is made under a hidden name beside `to` and replaces the older copy only once complete.
Result<void> replace_folder(const std::string& from, const std::string& to) {
  std::string staging = path_with_name(to, fmt::format(".{}.tw-{}-XXXXXX", to_text(path_file_name(to).value_or("")), getpid()));
  if (!mkdtemp(staging.data())) return std::unexpected(fmt::format("{}: {}", to_text(from), os_error_text(errno)));
  std::error_code ec;
  Result<void> copied;
  // A folder is visited before its contents, so each mkdir comes before the files that go inside.
  // A folder that cannot be opened sets `ec` and ends the loop at once; the check after the loop
  // reports it.
  for (auto it = fs::recursive_directory_iterator(from, ec); copied && !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string source = it->path().string();
    const std::string target = join_path(staging, fs::relative(it->path(), from).string());
    if (it->is_directory(ec)) {
      if (mkdir(target.c_str(), 0755) != 0) copied = std::unexpected(fmt::format("{}: {}", to_text(source), os_error_text(errno)));
    } else if (auto one = copy_file_keeping(source, target); !one) {
      copied = std::unexpected(fmt::format("{}: {}", to_text(source), one.error()));
    }
  }
  if (copied && ec) copied = std::unexpected(fmt::format("{}: {}", to_text(from), os_error_text(ec.value())));
  if (copied) {
    // rename does not replace a folder that still has entries, so the older copy has to go first.
    remove_all_quietly(to);
    if (rename(staging.c_str(), to.c_str()) != 0) copied = std::unexpected(fmt::format("{}: {}", to_text(from), os_error_text(errno)));
  }
  if (!copied) remove_all_quietly(staging);
  return copied;
}

// Where older versions kept the support folder; only what they wrote there is taken out.
void clear_old_support_folder(const std::string& old, const std::string& support) {
  // XDG_DATA_HOME can make both paths the same folder; clearing it then would delete what setup
  // has just installed.
  if (!can_stat(old) || same_file(old, support)) return;
  for (const char* file : {"tw-convert", "run.sh", "update.sh", "version", "app-path"}) unlink(join_path(old, file).c_str());
  for (const char* folder : {"Tarnwick.app", "Tarnwick Drevel.app", "Platform"}) remove_all_quietly(join_path(old, folder));
  // rmdir takes an empty folder only, so anything else kept there stays, and the folder with it.
  rmdir(old.c_str());
}

// `flag` is "-d" for a single file and "-dr" for a whole tree. The result is dropped, so a file
// without the attribute does not stop setup.
void clear_quarantine(const std::string& flag, const std::string& path) {
  (void)run_process("xattr", {flag, "com.apple.quarantine", path});
}

struct Setup {
  std::string app, icon, menu_script;
  std::string failure;

  // Always returns false, so that a step can record its message and end with one `return
  // stop(...)`.
  bool stop(std::string message) {
    failure = std::move(message);
    return false;
  }

  // Needs `app` and `menu_script` set beforehand. A failed step leaves the earlier ones in place,
  // and a new run goes through them all again.
  bool fill_support_folder(const std::string& support, const std::string& executable) {
    std::error_code ec;
    fs::create_directories(support, ec);
    if (ec) return stop(os_error_text(ec.value()));

    const std::string inner = join_path(app, "Contents/Helpers/tw-convert");
    const std::string resources = join_path(app, "Contents/Resources");
    const std::pair<std::string, std::string> copies[] = {
        {can_stat(inner) ? inner : executable, "tw-convert"},
        {join_path(resources, "run.sh"), "run.sh"},
        {join_path(resources, "update.sh"), "update.sh"},
    };
    for (const auto& [source, name] : copies) {
      const std::string target = join_path(support, name);
      // Started from the support folder's own copy: that copy is the only source, so it stays.
      if (!same_file(source, target)) {
        // Removing the name first lets a process still running the older copy keep its file, while
        // the new copy gets a file of its own.
        unlink(target.c_str());
        if (auto copied = copy_file_keeping(source, target); !copied)
          return stop(fmt::format("{}: {}", to_text(source), copied.error()));
      }
      clear_quarantine("-d", target);
    }

    // The helper tools and the QR reader go with the copy, so that it works once the build or the
    // downloaded app is gone.
    const std::string bundled = join_path(app, "Contents/Platform");
    const std::string tools = can_stat(bundled) ? bundled : platform_folder();
    const std::string placed_tools = join_path(support, "Platform");
    // Missing tools are skipped, not treated as a failure. platform_folder() may already be the
    // installed folder, which then needs no copy.
    if (can_stat(tools) && !same_file(tools, placed_tools)) {
      if (auto copied = replace_folder(tools, placed_tools); !copied) return stop(copied.error());
      clear_quarantine("-dr", placed_tools);
    }

    const std::string panel = join_path(app, "Contents/Helpers/Tarnwick.app");
    if (can_stat(panel)) {
      const std::string placed = join_path(support, "Tarnwick.app");
      remove_all_quietly(join_path(support, "Tarnwick Drevel.app"));
      remove_all_quietly(placed);
      auto ditto = run_sharing_output("ditto", {panel, placed});
      if (!ditto || *ditto != 0) return stop("Couldn't put Drevel Split in place.");
      clear_quarantine("-dr", placed);
    }

    // Written after the copies, so a run that fails on one of them does not record the new
    // version.
    if (auto written = replace_file(join_path(support, "version"), VERSION); !written) return stop(written.error());
    // Records the app's place only where it is likely to last: /Applications/T.app is written, but
    // /Volumes/T/T.app on a mounted disk is not. In that case an earlier app-path stays as it was,
    // and a failed write is ignored.
    const std::string app_text = to_text(app);
    if (app_text.ends_with(".app") && app_text.find("/AppTranslocation/") == std::string::npos &&
        !app_text.starts_with("/Volumes/"))
      (void)replace_file(join_path(support, "app-path"), app_text);

    if (!run_sh(menu_script, "")) return stop("Couldn't add Tarnwick to the right-click menu.");
    return true;
  }
};

}  // namespace

std::optional<std::string> support_folder() {
  auto home = home_folder();
  if (!home) return std::nullopt;
  // XDG: a relative XDG_DATA_HOME is invalid and ignored.
  const char* data = std::getenv("XDG_DATA_HOME");
  // With HOME=/home/u, a value of "/data" gives /data/tarnwick, while "data" or no value gives
  // /home/u/.local/share/tarnwick.
  return join_path(data && data[0] == '/' ? std::string(data) : join_path(*home, ".local/share"), "tarnwick");
}

// A HOME that is set but empty gives an empty string, not none.
std::optional<std::string> home_folder() {
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  return std::string(home);
}

bool run_sh(const std::string& script, const std::string& argument) {
  auto run = run_process("/bin/sh", {script, argument});
  return run && run->ok();
}

// `buttons` needs at least one name, since the script takes its labels from the third argument on.
// The last name is the default button: with {"Remove", "Done"} that is "Done".
std::string show_dialog(const std::string& message, const std::string& icon, const std::vector<std::string>& buttons) {
  std::vector<std::string> args;
  for (auto line : DIALOG_SCRIPT) {
    args.emplace_back("-e");
    args.emplace_back(line);
  }
  args.push_back(message);
  args.push_back(icon);
  args.insert(args.end(), buttons.begin(), buttons.end());
  auto run = run_process("osascript", args);
  return run ? trim_white(to_text(run->out)) : std::string();
}

int setup(bool dialogs) {
  Setup s;
  const std::string executable = executable_path();
  s.app = bundle_of(executable);
  s.icon = join_path(s.app, "Contents/Resources/AppIcon.icns");
  s.menu_script = join_path(s.app, "Contents/Resources/quick-actions.sh");

  auto support = support_folder();
  bool done = support ? s.fill_support_folder(*support, executable) : s.stop("no home folder");
  // `done` can be true only when support_folder() gave a path, which requires HOME, so both
  // optionals hold a value here.
  if (done) clear_old_support_folder(join_path(*home_folder(), "Library/Application Support/Tarnwick"), *support);
  if (!done) {
    // Without dialogs the failure text is not shown, and the exit status alone tells the caller.
    if (dialogs) show_dialog(s.failure, s.icon, {"OK"});
    return 1;
  }
  if (!dialogs) return 0;
  const std::string message =
      can_stat(join_path(s.app, "Contents/Helpers/Tarnwick.app"))
          ? "Tarnwick is in your right-click menu. You can also drag files, then hold still or give them a little shake."
          : "Tarnwick is in your right-click menu.";
  // An empty answer, as when no dialog could be shown, is not "Remove", so the menu stays. The
  // exit status is 0 either way.
  if (show_dialog(message, s.icon, {"Remove", "Done"}) == "Remove") {
    run_sh(s.menu_script, "remove");
    show_dialog("Tarnwick is out of your right-click menu.", s.icon, {"OK"});
  }
  return 0;
}

}  // namespace tw
