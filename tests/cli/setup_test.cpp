/*
 * Runs the real tw-convert from a throwaway bundle and checks its setup: which copies land in the
 * support folder, what the dialogs say and which status comes back. The fixture lays out the
 * bundle and puts a fake osascript first on PATH, which logs each dialog and prints a prepared
 * answer. A test alters the bundle or the home folder, runs setup through the fixture's helpers,
 * then compares files, modes, extended attributes and the log. The log is only appended to, so a
 * test that wants one run's dialogs removes it before that run.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "support.hpp"

using twtest::exists;
using twtest::read_file;
using twtest::TempDir;
using twtest::write_file;

namespace {

namespace fs = std::filesystem;

// Two parents up from the executable: X/Contents/MacOS/tw-convert gives X/Contents, and the
// scripts lie in Resources beside MacOS.
const std::string RESOURCES = fs::path(TW_CONVERT).parent_path().parent_path() / "Resources";
// The message expected when the bundle brings a panel app; without one, setup shows only the first
// sentence.
const std::string LONG_DONE =
    "Tarnwick is in your right-click menu. You can also drag files, then hold still or give them a little shake.";
// What the fake osascript logs ahead of the message. The script takes the message as item 1, the
// icon path as item 2 and the button labels from item 3 on; the last label is the default button,
// so {"Remove", "Done"} defaults to Done.
const std::string DIALOG_LINES =
    "-e\non run argv\n-e\nset labels to items 3 thru -1 of argv\n-e\nreturn button returned of (display dialog "
    "(item 1 of argv) buttons labels default button (count of labels) with title \"Tarnwick\" with icon "
    "((POSIX file (item 2 of argv)) as alias))\n-e\nend run\n";

std::string xattr_of(const std::string& path, const std::string& name) {
  char buf[256];
  ssize_t n = lgetxattr(path.c_str(), name.c_str(), buf, sizeof buf);
  return n < 0 ? "<none>" : std::string(buf, static_cast<size_t>(n));
}
// A failed ASSERT leaves only this helper: the test is marked failed, but its caller carries on.
void set_xattr(const std::string& path, const std::string& name, const std::string& value) {
  ASSERT_EQ(lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0) << path;
}
// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. A path
// that stat cannot read gives 0.
mode_t mode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A main bundle laid out as the build lays it out, a home folder and a fake osascript that logs
// its arguments (one a line, each run after "--") and answers with $ANSWER.
class Setup : public testing::Test {
 public:
  // Must stay the first member: members are initialised in the order declared, and the paths below
  // are built from it.
  TempDir d;
  std::string app = d / "Tarnwick.app", home = d / "home", fake = d / "fake", log = d / "dialogs";
  std::string support = home + "/.local/share/tarnwick";
  // Worked out once, when the fixture is built. A test that moves the bundle has to set the paths
  // it goes on using.
  std::string res = app + "/Contents/Resources", helpers = app + "/Contents/Helpers";
  std::string panel = helpers + "/Tarnwick.app";

  // Also called by hand to lay the bundle out again, which needs an emptied test folder, because
  // copy_file and create_symlink throw when the target exists. The home folder is deliberately
  // left unmade, so setup has to cope without one.
  void SetUp() override {
    fs::create_directories(app + "/Contents/MacOS");
    fs::create_directories(res);
    fs::create_directories(panel + "/Contents/MacOS");
    fs::create_directories(fake);
    fs::copy_file(TW_CONVERT, app + "/Contents/MacOS/tw-convert");
    // Its text differs from the real executable, so the installed file's content shows which of
    // the two was copied.
    twtest::write_script(helpers + "/tw-convert", "echo inner copy");
    for (const char* s : {"quick-actions.sh", "run.sh", "update.sh"}) fs::copy_file(RESOURCES + "/" + s, res + "/" + s);
    write_file(res + "/AppIcon.icns", "icns");
    twtest::write_script(panel + "/Contents/MacOS/drevel", "exit 0");
    fs::create_symlink("MacOS/drevel", panel + "/Contents/link");
    // One attribute that the installed copy must lose and one that it must keep, so neither
    // dropping all nor keeping all would pass.
    set_xattr(panel + "/Contents/MacOS/drevel", "user.com.apple.quarantine", "q");
    set_xattr(panel + "/Contents/MacOS/drevel", "user.keep", "k");
    set_xattr(res + "/run.sh", "user.com.apple.quarantine", "q");
    // The log's path is written into the script now, while $ANSWER is read when the script runs,
    // so each run can answer differently.
    twtest::write_script(fake + "/osascript", "{ echo --; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } >> \"" +
                                                  log + "\"\nprintf '%s\\n' \"$ANSWER\"");
  }

  // The fake folder comes first on PATH, so a script placed there, such as a failing ditto, is
  // found before the platform's tool of that name. The exe parameter lets a test start the
  // installed copy instead of the bundle's.
  twtest::Run setup(const std::string& exe, std::vector<std::string> args, const std::string& answer = "Done",
                    bool with_home = true) {
    twtest::RunOptions o;
    o.env["PATH"] = fake + ":" + TW_PLATFORM + ":/usr/bin:/bin";
    o.env["HOME"] = with_home ? std::optional(home) : std::nullopt;
    o.env["XDG_DATA_HOME"] = std::nullopt;
    o.env["XDG_CONFIG_HOME"] = std::nullopt;
    o.env["ANSWER"] = answer;
    return twtest::run(exe, args, o);
  }
  twtest::Run setup_quiet() { return setup(app + "/Contents/MacOS/tw-convert", {"--setup-quiet"}); }
  twtest::Run setup_dialogs(const std::string& answer) { return setup(app + "/Contents/MacOS/tw-convert", {}, answer); }

  // The exact log text of one dialog. Tests compare the whole log with one or more of these
  // joined, so an extra dialog fails as surely as a missing one.
  std::string dialog(const std::string& message, const std::vector<std::string>& buttons) {
    std::string s = "--\n" + DIALOG_LINES + message + "\n" + res + "/AppIcon.icns\n";
    for (const auto& b : buttons) s += b + "\n";
    return s;
  }
  // One entry stands for the whole menu.
  bool menu_installed() { return exists(home + "/.local/share/nautilus/scripts/Tarnwick/To PDF"); }
};

TEST_F(Setup, QuietFillsTheSupportFolderAndInstallsTheMenu) {
  // Leftovers of an earlier install: a panel app under another name, a stray item inside the
  // current one and an outdated script.
  fs::create_directories(support + "/Tarnwick Drevel.app/Contents");
  fs::create_directories(support + "/Tarnwick.app/old");
  write_file(support + "/run.sh", "older");

  auto r = setup_quiet();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(exists(log)) << "a dialog was shown";

  EXPECT_EQ(read_file(support + "/tw-convert"), read_file(helpers + "/tw-convert"));
  for (const char* s : {"run.sh", "update.sh"}) {
    EXPECT_EQ(read_file(support + "/" + s), read_file(res + "/" + s)) << s;
    EXPECT_EQ(mode_of(support + "/" + s), 0755u) << s;
  }
  EXPECT_EQ(xattr_of(support + "/run.sh", "user.com.apple.quarantine"), "<none>");
  EXPECT_EQ(xattr_of(res + "/run.sh", "user.com.apple.quarantine"), "q") << "the bundle was changed";

  // The panel app: a fresh copy with its link and other attributes, without the quarantine.
  EXPECT_FALSE(exists(support + "/Tarnwick Drevel.app"));
  EXPECT_FALSE(exists(support + "/Tarnwick.app/old"));
  const std::string placed = support + "/Tarnwick.app/Contents";
  EXPECT_EQ(fs::read_symlink(placed + "/link"), "MacOS/drevel");
  EXPECT_EQ(mode_of(placed + "/MacOS/drevel"), 0755u);
  EXPECT_EQ(xattr_of(placed + "/MacOS/drevel", "user.com.apple.quarantine"), "<none>");
  EXPECT_EQ(xattr_of(placed + "/MacOS/drevel", "user.keep"), "k");

  // The whole file is compared, so a line break after the number would fail here.
  EXPECT_EQ(read_file(support + "/version"), "0.0.2");
  EXPECT_EQ(read_file(support + "/app-path"), app);
  EXPECT_TRUE(menu_installed());
  // The single quotes keep a support path with spaces in one piece, and "$@" hands on each chosen
  // file as one argument.
  EXPECT_EQ(read_file(home + "/.local/share/nautilus/scripts/Tarnwick/Read QR code"),
            "#!/bin/sh\n# Tarnwick: Read QR code\n"
            "exec /bin/sh '" + support + "/run.sh' --scan-qr \"$@\"\n");
  // The helper tools and the QR reader come along.
  EXPECT_EQ(twtest::list_dir(support + "/Platform"), twtest::list_dir(TW_PLATFORM));
  // Matching names say nothing about content, so one library is compared byte for byte and one
  // tool by its mode.
  EXPECT_EQ(read_file(support + "/Platform/libtwqr.so"), read_file(std::string(TW_PLATFORM) + "/libtwqr.so"));
  EXPECT_EQ(mode_of(support + "/Platform/sips"), mode_of(std::string(TW_PLATFORM) + "/sips"));

  // A second run replaces every copy.
  write_file(res + "/update.sh", "newer");
  EXPECT_EQ(setup_quiet().status, 0);
  EXPECT_EQ(read_file(support + "/update.sh"), "newer");
}

TEST_F(Setup, DoneEndsThereAndRemoveTakesTheMenuOut) {
  auto r = setup_dialogs("Done");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(read_file(log), dialog(LONG_DONE, {"Remove", "Done"}));
  EXPECT_TRUE(menu_installed());

  fs::remove(log);
  r = setup_dialogs(" Remove\n");  // the answer is trimmed
  EXPECT_EQ(r.status, 0);
  // Two dialogs, because a run without arguments installs first and asks afterwards; the menu is
  // taken out only once the answer is in.
  EXPECT_EQ(read_file(log), dialog(LONG_DONE, {"Remove", "Done"}) +
                                dialog("Tarnwick is out of your right-click menu.", {"OK"}));
  EXPECT_FALSE(menu_installed());
  EXPECT_FALSE(exists(home + "/.local/share/nautilus"));

  // An answer that is not exactly "Remove" (a dialog that could not show gives none) removes nothing.
  for (const char* answer : {"", "remove", "Removed"}) {
    fs::remove(log);
    EXPECT_EQ(setup_dialogs(answer).status, 0);
    // The first round also shows the menu coming back, since the run before the loop had removed
    // it.
    EXPECT_TRUE(menu_installed()) << answer;
    EXPECT_EQ(read_file(log), dialog(LONG_DONE, {"Remove", "Done"}));
  }
}

TEST_F(Setup, WithoutInnerCopyOrPanelTheExecutableIsCopiedAndTheShortMessageShown) {
  fs::remove(helpers + "/tw-convert");
  fs::remove_all(panel);
  fs::create_directories(support + "/Tarnwick.app");
  auto r = setup_dialogs("Done");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(support + "/tw-convert"), read_file(app + "/Contents/MacOS/tw-convert"));
  EXPECT_TRUE(exists(support + "/Tarnwick.app")) << "an older panel copy stays when there is no new one";
  EXPECT_EQ(read_file(log), dialog("Tarnwick is in your right-click menu.", {"Remove", "Done"}));
}

TEST_F(Setup, StopsShowTheirMessageWithOkAndExit1) {
  struct Case {
    const char* what;
    std::function<void(Setup&)> arrange;
    std::string message;
  } cases[] = {
      {"missing run.sh", [](Setup& s) { fs::remove(s.res + "/run.sh"); },
       "/run.sh: No such file or directory (os error 2)"},
      {"ditto fails", [](Setup& s) { twtest::write_script(s.fake + "/ditto", "exit 3"); },
       "Couldn't put Drevel Split in place."},
      {"menu script fails", [](Setup& s) { twtest::write_script(s.res + "/quick-actions.sh", "exit 1"); },
       "Couldn't add Tarnwick to the right-click menu."},
      {"support folder cannot be made", [](Setup& s) {
         // A plain file where a folder is needed makes creating the support folder fail with
         // ENOTDIR, which is error 20 on Linux.
         fs::create_directories(s.home);
         write_file(s.home + "/.local", "a file");
       },
       "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the previous case's bundle, home and log, so that SetUp can build afresh and each log
    // holds one case.
    for (const auto& e : fs::directory_iterator(d.path())) fs::remove_all(e.path());
    SetUp();
    c.arrange(*this);
    auto r = setup_dialogs("Remove");
    EXPECT_EQ(r.status, 1);
    std::string shown = read_file(log);
    // A message with a leading slash is a path inside the bundle, whose temporary location is
    // known only at run time.
    std::string message = c.message.starts_with('/') ? res + c.message : c.message;
    EXPECT_EQ(shown, dialog(message, {"OK"}));
    EXPECT_EQ(setup_quiet().status, 1);
    EXPECT_EQ(read_file(log), shown) << "--setup-quiet showed a dialog";
  }
  // The stop at run.sh left the earlier copy in place and made no later one.
  fs::remove_all(home);
  fs::remove(res + "/run.sh");
  EXPECT_EQ(setup_quiet().status, 1);
  // Shows the order of the copies: tw-convert goes before run.sh, update.sh and version after it.
  EXPECT_TRUE(exists(support + "/tw-convert"));
  EXPECT_FALSE(exists(support + "/update.sh"));
  EXPECT_FALSE(exists(support + "/version"));
}

TEST_F(Setup, NoHomeChangesNothing) {
  auto r = setup(app + "/Contents/MacOS/tw-convert", {}, "Remove", false);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(log), dialog("no home folder", {"OK"}));
  // SetUp never makes this folder, so its absence shows that setup created nothing there.
  EXPECT_FALSE(exists(home));
}

TEST_F(Setup, AppPathOnlyForAnOrdinaryBundle) {
  // Not named ".app", or translocated: every copy is made, app-path keeps what it had.
  for (const std::string where : {"plain/Tarnwick", "x/AppTranslocation/y/Tarnwick.app"}) {
    SCOPED_TRACE(where);
    const std::string moved = d / where;
    fs::create_directories(fs::path(moved).parent_path());
    fs::rename(app, moved);
    // The second round moves the bundle on from where the first left it, so both paths must
    // follow.
    app = moved, res = app + "/Contents/Resources";
    fs::create_directories(support);
    write_file(support + "/app-path", "kept");
    // Removed so that finding it again proves this round's run wrote it, not the one before.
    fs::remove(support + "/version");
    auto r = setup_quiet();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(support + "/version"), "0.0.2");
    EXPECT_EQ(read_file(support + "/app-path"), "kept");
  }
}

TEST_F(Setup, StartedFromTheSupportFolderCopyKeepsIt) {
  fs::remove(helpers + "/tw-convert");
  ASSERT_EQ(setup_quiet().status, 0);
  // For the bundle's program the third ancestor is the .app folder; for this path it is .local in
  // the home folder.
  const std::string copy = support + "/tw-convert";
  const std::string before = read_file(copy);
  ASSERT_EQ(before, read_file(app + "/Contents/MacOS/tw-convert"));
  // Its third ancestor holds no bundle: the only source is the copy itself, which must stay whole
  // (the stop comes later, at run.sh, which is not there).
  auto r = setup(copy, {"--setup-quiet"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(copy), before);
  EXPECT_EQ(mode_of(copy), mode_of(app + "/Contents/MacOS/tw-convert"));
}

TEST_F(Setup, XdgDataHomeHoldsTheSupportFolderAndTheOldPlaceLosesOnlyWhatSetupPutThere) {
  const std::string old = home + "/Library/Application Support/Tarnwick";
  fs::create_directories(old);
  // All but notes.txt are names that setup itself uses, so that one file plays the user's own.
  for (const char* f : {"tw-convert", "run.sh", "update.sh", "version", "app-path", "notes.txt"})
    write_file(old + "/" + f, "old");
  for (const char* f : {"Tarnwick.app/Contents", "Tarnwick Drevel.app", "Platform"}) fs::create_directories(old + "/" + f);
  // Built here because the fixture's setup helper gives XDG_DATA_HOME no value.
  twtest::RunOptions o;
  o.env = {{"PATH", fake + ":" + TW_PLATFORM + ":/usr/bin:/bin"}, {"HOME", home}, {"XDG_DATA_HOME", d / "data"},
           {"XDG_CONFIG_HOME", std::nullopt}};
  auto r = twtest::run(app + "/Contents/MacOS/tw-convert", {"--setup-quiet"}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(d / "data/tarnwick/version"), "0.0.2");
  EXPECT_TRUE(exists(d / "data/nautilus/scripts/Tarnwick/To PDF"));
  EXPECT_FALSE(exists(support)) << "XDG_DATA_HOME was not used";
  EXPECT_EQ(twtest::list_dir(old), std::vector<std::string>{"notes.txt"});

  // With nothing of the user's left there, the old folder goes; its parents stay.
  fs::remove(old + "/notes.txt");
  write_file(old + "/run.sh", "old");
  ASSERT_EQ(twtest::run(app + "/Contents/MacOS/tw-convert", {"--setup-quiet"}, o).status, 0);
  EXPECT_FALSE(exists(old));
  EXPECT_TRUE(exists(home + "/Library/Application Support"));
}

// The copy in the support folder runs on its own: with the bundle it came from gone and no helper
// tool on PATH, the right-click menu's run.sh still reads a HEIC and a QR code.
TEST_F(Setup, TheInstalledCopyWorksWithTheBundleItCameFromGone) {
  fs::copy(TW_PLATFORM, app + "/Contents/Platform");
  fs::copy_file(TW_CONVERT, helpers + "/tw-convert", fs::copy_options::overwrite_existing);
  ASSERT_EQ(setup_quiet().status, 0);
  fs::remove_all(app);
  // The installed clipboard tool, wrapped so that the run shows whose tools it used.
  fs::rename(support + "/Platform/pbcopy", support + "/Platform/pbcopy.real");
  // Records the text instead of passing it on. $(cat) strips trailing line breaks and echo adds
  // one, so the recorded line ends the same either way.
  twtest::write_script(support + "/Platform/pbcopy", "echo \"installed pbcopy: $(cat)\" > '" + (d / "clip") + "'");

  TempDir files;
  twtest::magick({"-size", "64x48", "gradient:red-blue", files / "photo.heic"});
  ASSERT_EQ(twtest::tool("qrencode", {"-o", files / "code.png", "hello tarnwick"}).status, 0);
  twtest::RunOptions o;
  // Neither the fake folder nor the platform folder is on this PATH, so the helper tools have to
  // be found from where the copy lies.
  o.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", home}, {"XDG_DATA_HOME", std::nullopt}, {"DISPLAY", std::nullopt},
           {"WAYLAND_DISPLAY", std::nullopt}, {"TMPDIR", files.path()}};
  auto r = twtest::run("/bin/sh", {support + "/run.sh", "--to", "png", files / "photo.heic"}, o);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(twtest::identify(files / "photo.png"), "PNG 64 48");
  r = twtest::run("/bin/sh", {support + "/run.sh", "--scan-qr", files / "code.png"}, o);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Copied: hello tarnwick\n");
  EXPECT_EQ(read_file(d / "clip"), "installed pbcopy: hello tarnwick\n");

  // A program inside the installed panel app's bundle finds the same tools.
  const std::string inside = support + "/Tarnwick.app/Contents/MacOS/probe";
  fs::copy_file(TW_CONVERT, inside);
  // Otherwise the check below could pass on the text the previous run recorded.
  fs::remove(d / "clip");
  r = twtest::run(inside, {"--scan-qr", files / "code.png"}, o);
  EXPECT_EQ(r.out, "Copied: hello tarnwick\n") << r.err;
  EXPECT_EQ(read_file(d / "clip"), "installed pbcopy: hello tarnwick\n");
}

}  // namespace
