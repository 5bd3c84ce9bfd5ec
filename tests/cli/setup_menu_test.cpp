#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "support.hpp"

using twtest::exists;
using twtest::read_file;
using twtest::TempDir;

namespace {

namespace fs = std::filesystem;

const std::string RESOURCES = fs::path(TW_CONVERT).parent_path().parent_path() / "Resources";

twtest::Run script(const std::string& name, const std::vector<std::string>& args, const std::string& home) {
  std::vector<std::string> all = {RESOURCES + "/" + name};
  all.insert(all.end(), args.begin(), args.end());
  twtest::RunOptions o;
  o.env["HOME"] = home;
  o.env["XDG_DATA_HOME"] = std::nullopt;
  o.env["XDG_CONFIG_HOME"] = std::nullopt;
  o.env["DISPLAY"] = std::nullopt;
  o.env["WAYLAND_DISPLAY"] = std::nullopt;
  return twtest::run("/bin/sh", all, o);
}

// The key file's string escapes first (a doubled backslash is one), then the desktop entry rules
// for Exec, which are a POSIX shell's for double quotes: the command a launcher runs.
std::string exec_command(const std::string& exec) {
  std::string command;
  for (size_t i = 0; i < exec.size(); ++i) command += exec[i] == '\\' && i + 1 < exec.size() ? exec[++i] : exec[i];
  return command;
}

// Every file and folder under `root`, relative, sorted.
std::vector<std::string> tree(const std::string& root) {
  std::vector<std::string> all;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    all.push_back(fs::relative(it->path(), root).string());
  std::sort(all.begin(), all.end());
  return all;
}

std::string line_of(const std::string& text, const std::string& key) {
  auto at = text.find("\n" + key);
  if (at == std::string::npos) return "";
  at += 1 + key.size();
  return text.substr(at, text.find('\n', at) - at);
}

TEST(QuickActions, InstallsEveryFormatAndRemoveTakesOutExactlyThat) {
  TempDir d;
  const std::string home = d / "it's a home";
  fs::create_directories(home + "/.local/share/nemo/actions");
  twtest::write_file(home + "/.local/share/nemo/actions/mine.nemo_action", "[Nemo Action]\n");
  fs::create_directories(home + "/.config");
  const auto before = tree(d.path());

  auto r = script("quick-actions.sh", {""}, home);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string share = home + "/.local/share";
  const char* ids[] = {"to-pdf", "to-jpg", "to-png", "compress", "compress-1080", "strip", "scan-qr"};
  for (const char* id : ids) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(exists(share + "/nemo/actions/tarnwick-" + std::string(id) + ".nemo_action"));
    EXPECT_TRUE(exists(share + "/file-manager/actions/tarnwick-" + std::string(id) + ".desktop"));
    const std::string dolphin = share + "/kio/servicemenus/tarnwick-" + std::string(id) + ".desktop";
    struct stat st;
    ASSERT_EQ(stat(dolphin.c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR) << "Dolphin runs only executable service menus";
  }
  EXPECT_EQ(twtest::list_dir(share + "/nautilus/scripts/Tarnwick"),
            (std::vector<std::string>{"Compress", "Compress to 1080", "Read QR code", "Remove photo info", "To JPG",
                                      "To PDF", "To PNG"}));
  EXPECT_EQ(read_file(share + "/nemo/actions/mine.nemo_action"), "[Nemo Action]\n");
  EXPECT_EQ(twtest::list_dir(home + "/.config/autostart"), std::vector<std::string>{"tarnwick-drevel.desktop"});

  // A second install changes nothing more; remove leaves the tree as it was before the first.
  ASSERT_EQ(script("quick-actions.sh", {""}, home).status, 0);
  r = script("quick-actions.sh", {"remove"}, home);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tree(d.path()), before);
  // Removing again, with nothing there, is fine.
  EXPECT_EQ(script("quick-actions.sh", {"remove"}, home).status, 0);
  EXPECT_EQ(script("quick-actions.sh", {"other"}, home).status, 2);
}

TEST(QuickActions, EveryActionReachesTwConvertWithTheFilesWhole) {
  TempDir d;
  const std::string home = d / "h $o`me'\"";
  const std::string support = home + "/.local/share/tarnwick";
  fs::create_directories(support);
  fs::copy_file(RESOURCES + "/run.sh", support + "/run.sh");
  // A stand-in tw-convert that reports its arguments, each in brackets, as its last line.
  twtest::write_script(support + "/tw-convert", "echo first line\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done\necho");
  ASSERT_EQ(script("quick-actions.sh", {""}, home).status, 0);

  const std::string file = d / "a file 'with' $(quotes).jpg";
  twtest::write_file(file, "x");
  const std::string dolphin = read_file(home + "/.local/share/kio/servicemenus/tarnwick-strip.desktop");
  const std::string nemo = read_file(home + "/.local/share/nemo/actions/tarnwick-scan-qr.nemo_action");
  const std::string fma = read_file(home + "/.local/share/file-manager/actions/tarnwick-compress-1080.desktop");
  struct Case {
    std::string exec, expected;
  } cases[] = {
      {line_of(dolphin, "Exec="), "[--strip][" + file + "]\n"},
      {line_of(nemo, "Exec="), "[--scan-qr][" + file + "]\n"},
      {line_of(fma, "Exec="), "[--compress][1080][" + file + "]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exec);
    ASSERT_NE(c.exec.find(" %F"), std::string::npos);
    // The file managers put the quoted paths for %F.
    std::string command = exec_command(c.exec.substr(0, c.exec.find(" %F"))) + " \"$1\"";
    twtest::RunOptions o;
    o.env["HOME"] = home;
    o.env["DISPLAY"] = std::nullopt;
    o.env["WAYLAND_DISPLAY"] = std::nullopt;
    auto r = twtest::run("/bin/sh", {"-c", command, "sh", file}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.expected);
  }
}

TEST(QuickActions, MenuFilesAreValidForTheirFileManagers) {
  TempDir d;
  const std::string home = d / "h $o`me'\"\\";
  ASSERT_EQ(script("quick-actions.sh", {""}, home).status, 0);
  const std::string share = home + "/.local/share";
  for (const auto& name : twtest::list_dir(share + "/kio/servicemenus")) {
    auto r = twtest::tool("desktop-file-validate", {share + "/kio/servicemenus/" + name});
    EXPECT_EQ(r.status, 0) << name;
    EXPECT_EQ(r.out + r.err, "") << name;
  }
  // FileManager-Actions adds its own keys to the desktop entry format (Type=Action, Profiles);
  // those are all the validator may object to.
  for (const auto& name : twtest::list_dir(share + "/file-manager/actions")) {
    std::string out = twtest::tool("desktop-file-validate", {share + "/file-manager/actions/" + name}).out;
    for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
      std::string line = out.substr(at, nl - at);
      EXPECT_TRUE(line.find("value \"Action\" for key \"Type\"") != std::string::npos ||
                  line.find("contains key \"Profiles\" in group \"Desktop Entry\"") != std::string::npos)
          << line;
    }
  }
  // Nemo filters by MIME type alone: an Extensions key would show every action on every file.
  for (const auto& name : twtest::list_dir(share + "/nemo/actions")) {
    std::string text = read_file(share + "/nemo/actions/" + name);
    EXPECT_EQ(text.find("Extensions="), std::string::npos) << name;
    EXPECT_NE(line_of(text, "Mimetypes="), "") << name;
  }
}

// The install writes an autostart entry that starts the support folder's panel app at login (here
// there is no display, so it starts nothing now); remove takes the entry out and nothing else.
// Exec lines take % for their field codes, so a folder with a % in its path cannot be named there:
// the script says so and writes nothing, whichever folder holds it.
TEST(QuickActions, AFolderWithAPercentInItsPathIsRefusedAndNothingWritten) {
  for (auto [home, data] : {std::pair{"h%ome", ""}, {"home", "/da%ta"}}) {
    SCOPED_TRACE(std::string(home) + " " + data);
    TempDir d;
    fs::create_directories(d / home);
    const auto before = tree(d.path());
    twtest::RunOptions o;
    o.env = {{"HOME", d / home}, {"XDG_CONFIG_HOME", std::nullopt}, {"DISPLAY", std::nullopt},
             {"WAYLAND_DISPLAY", std::nullopt}};
    o.env["XDG_DATA_HOME"] = *data ? std::optional(d.path() + data) : std::nullopt;
    auto r = twtest::run("/bin/sh", {RESOURCES + "/quick-actions.sh", ""}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "quick-actions.sh: the home or data folder's path holds a % or a line break, which action files "
              "cannot carry\n");
    EXPECT_EQ(tree(d.path()), before);
  }
}

TEST(QuickActions, TheAutostartEntryStartsTheSupportFoldersPanel) {
  struct Case {
    const char* what;
    std::optional<std::string> config;  // XDG_CONFIG_HOME, relative to the test folder when it is a path
    std::string folder;                 // where the entry goes, relative to the test folder
    bool own_entry;                     // the user has an autostart entry of their own there
  } cases[] = {
      {"default", std::nullopt, "h $o`me'\"\\/.config/autostart", false},
      {"XDG_CONFIG_HOME", "/conf ig", "conf ig/autostart", true},
      {"a relative XDG_CONFIG_HOME is ignored", "conf", "h $o`me'\"\\/.config/autostart", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    const std::string home = d / "h $o`me'\"\\";
    const std::string panel = home + "/.local/share/tarnwick/Tarnwick.app/Contents/MacOS/Tarnwick Drevel";
    fs::create_directories(fs::path(panel).parent_path());
    twtest::write_script(panel, "printf '%s|%s\\n' \"$0\" \"$#\" >> \"$MARKER\"");
    const std::string folder = d / c.folder;
    if (c.own_entry) {
      fs::create_directories(folder);
      twtest::write_file(folder + "/mine.desktop", "[Desktop Entry]\n");
    }
    const auto before = tree(d.path());
    twtest::RunOptions o;
    o.env = {{"HOME", home}, {"XDG_DATA_HOME", std::nullopt}, {"DISPLAY", std::nullopt},
             {"WAYLAND_DISPLAY", std::nullopt}, {"MARKER", d / "started"}};
    o.env["XDG_CONFIG_HOME"] = c.config ? std::optional(c.config->starts_with('/') ? d.path() + *c.config : *c.config)
                                        : std::nullopt;
    auto r = twtest::run("/bin/sh", {RESOURCES + "/quick-actions.sh", ""}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(exists(d / "started")) << "started without a display";

    const std::string entry = folder + "/tarnwick-drevel.desktop";
    ASSERT_TRUE(exists(entry));
    auto valid = twtest::tool("desktop-file-validate", {entry});
    EXPECT_EQ(valid.status, 0);
    EXPECT_EQ(valid.out + valid.err, "");
    const std::string text = read_file(entry);
    EXPECT_TRUE(text.starts_with("[Desktop Entry]\n")) << text;
    EXPECT_EQ(line_of(text, "Type="), "Application");
    EXPECT_EQ(line_of(text, "Name="), "Tarnwick Drevel");
    // What a session runs at login: the panel app alone, with no argument.
    twtest::RunOptions login;
    login.env = {{"MARKER", d / "started"}};
    r = twtest::run("/bin/sh", {"-c", exec_command(line_of(text, "Exec="))}, login);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(d / "started"), panel + "|0\n");
    fs::remove(d / "started");

    r = twtest::run("/bin/sh", {RESOURCES + "/quick-actions.sh", "remove"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tree(d.path()), before);
  }
}

TEST(QuickActions, RunShPassesTheStatusAndUpdateShDoesNothing) {
  TempDir d;
  twtest::write_file(d / "run.sh", read_file(RESOURCES + "/run.sh"));
  twtest::write_script(d / "tw-convert", "echo 'a.jpg: not a JPEG' >&2\necho\necho '   '\nexit 1");
  auto r = twtest::run("/bin/sh", {d / "run.sh", "--strip", "a.jpg"}, {.env = {{"DISPLAY", std::nullopt}}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "a.jpg: not a JPEG\n");

  r = script("update.sh", {}, d.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(twtest::list_dir(d.path()).size(), 2u);
}

}  // namespace
