#include <gtest/gtest.h>

#include <filesystem>

#include "support.hpp"

using twtest::read_file;
using twtest::TempDir;

namespace {

namespace fs = std::filesystem;

// tw-convert with a pbcopy that appends what it is given, and a line after it, to `clip`, and
// chatters on both its streams.
struct Qr {
  TempDir d;
  std::string fake = d / "fake", clip = d / "clip", home = d / "home";
  Qr() {
    fs::create_directories(fake);
    fs::create_directories(home + "/Downloads");
    twtest::write_script(fake + "/pbcopy", "cat >> \"" + clip + "\"\necho '<end>' >> \"" + clip + "\"\n"
                                           "echo 'pbcopy: copied'; echo 'pbcopy: really' >&2");
  }
  twtest::Run tw(const std::vector<std::string>& args, std::optional<std::string> with_home = {}, std::string cwd = {}) {
    twtest::RunOptions o;
    o.env["PATH"] = fake + ":" + TW_PLATFORM + ":/usr/bin:/bin";
    o.env["HOME"] = with_home ? std::optional(*with_home == "-" ? home : *with_home) : std::nullopt;
    o.env["XDG_CONFIG_HOME"] = std::nullopt;
    o.cwd = cwd;
    return twtest::run(TW_CONVERT, args, o);
  }
  std::string code(const std::string& text, const std::string& name) {
    auto r = twtest::run("/usr/bin/qrencode", {"-l", "M", "-s", "5", "-o", d / name, text});
    EXPECT_EQ(r.status, 0) << r.err;
    return d / name;
  }
};

TEST(ScanQr, CopiesTheTextOfEachPictureInTurn) {
  Qr q;
  const std::string two_lines = "first line\nsecond line";
  twtest::magick({"-size", "1200x900", "plasma:fractal", "-attenuate", "0.3", "+noise", "Gaussian", "(",
                  q.code(two_lines, "c.png"), "-rotate", "-12", "-resize", "140%", ")", "-gravity", "center",
                  "-geometry", "-100+60", "-composite", q.d / "photo.jpg"});
  twtest::magick({"-size", "300x200", "xc:white", q.d / "blank.png"});
  twtest::write_file(q.d / "notes.txt", "hello");
  const std::string url = "https://example.com/x?y=1";

  auto r = q.tw({"--scan-qr", q.d / "photo.jpg", q.d / "blank.png", q.d / "notes.txt", q.code(url, "url.png")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Copied: " + two_lines + "\nCopied: " + url + "\n2 saved \u00B7 2 failed (blank.png: no QR code found)\n");
  EXPECT_TRUE(r.err.starts_with("blank.png: no QR code found\nnotes.txt: ")) << r.err;
  // Each text went to the clipboard whole, in order, without a line end added.
  EXPECT_EQ(read_file(q.clip), two_lines + "<end>\n" + url + "<end>\n");
}

TEST(ScanQr, ThroughThePbcopyStandIn) {
  Qr q;
  fs::remove(q.fake + "/pbcopy");
  const std::string c = q.code("to the clipboard", "c.png");
  const std::string not_copied = "c.png: not copied to the clipboard";
  // Without a clipboard the text still reaches standard output, whole, and the run succeeds;
  // the note on standard error says what is missing, and pbcopy's own line is not passed on.
  struct Case {
    std::string name;
    std::optional<std::string> display, wayland;
    std::string xclip;  // a fake xclip's script; none when empty
    std::string out, err;
  } cases[] = {
      {"no session", std::nullopt, std::nullopt, "", "to the clipboard\n",
       not_copied + " (no desktop session to hold the clipboard: neither WAYLAND_DISPLAY nor DISPLAY is set)\n"},
      {"no tool", ":99", std::nullopt, "", "to the clipboard\n",
       not_copied + " (no clipboard tool: install wl-clipboard, xclip or xsel)\n"},
      {"display gone", ":99", "", "/bin/cat > /dev/null; echo \"Error: Can't open display: :99\" >&2; exit 1",
       "to the clipboard\n", not_copied + " (xclip: exit status 1)\n"},
      // With a display it hands the text to xclip, whose output does not reach ours.
      {"xclip", ":99", std::nullopt, "echo \"$@\" > \"" + q.clip + "\"\n/bin/cat >> \"" + q.clip + "\"\necho noise",
       "Copied: to the clipboard\n", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove(q.fake + "/xclip");
    if (!k.xclip.empty()) twtest::write_script(q.fake + "/xclip", k.xclip);
    twtest::RunOptions o;
    // No other folder: a clipboard tool installed on this machine must not be found.
    o.env["PATH"] = q.fake + ":" + TW_PLATFORM;
    o.env["DISPLAY"] = k.display;
    o.env["WAYLAND_DISPLAY"] = k.wayland;
    auto r = twtest::run(TW_CONVERT, {"--scan-qr", c}, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, k.out);
    EXPECT_EQ(r.err, k.err);
  }
  EXPECT_EQ(read_file(q.clip), "-selection clipboard -in\nto the clipboard");
}

// Without its reader module tw-convert says so, for pictures and PDF pages alike, and does not
// claim that there is no code.
TEST(ScanQr, AMissingReaderIsNamed) {
  Qr q;
  const std::string bundle = q.d / "Copy.app/Contents";
  fs::create_directories(bundle + "/MacOS");
  fs::create_directories(bundle + "/Platform");
  fs::copy_file(TW_CONVERT, bundle + "/MacOS/tw-convert");
  for (const auto& tool : fs::directory_iterator(TW_PLATFORM))
    if (tool.path().filename() != "libtwqr.so")
      fs::create_symlink(tool.path(), bundle + "/Platform/" + tool.path().filename().string());
  const std::string c = q.code("a code", "c.png");
  ASSERT_EQ(twtest::run("/usr/bin/img2pdf", {c, "-o", q.d / "c.pdf"}).status, 0);
  twtest::RunOptions o;
  o.env["PATH"] = q.fake + ":/usr/bin:/bin";
  auto r = twtest::run(bundle + "/MacOS/tw-convert", {"--scan-qr", c, q.d / "c.pdf"}, o);
  EXPECT_EQ(r.status, 1);
  const std::string why = "the QR reader libtwqr.so can't be loaded: cannot open shared object file: No such file or directory";
  EXPECT_EQ(r.err, "c.png: " + why + "\nc.pdf: " + why + "\n");
  EXPECT_FALSE(twtest::exists(q.clip));
}

TEST(MakeQrCli, NamesAndPlaces) {
  Qr q;
  fs::create_directories(q.d / "docs/sub");
  const std::string text = "https://www.example.com/path?query=1";
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> home;
    std::string cwd, line, where;
  } cases[] = {
      {{"--qr", text, q.d / "docs/report.pdf"}, "-", "", "QR www.example.com.png saved next to report.pdf", q.d / "docs"},
      {{"--qr", text, q.d / "docs/report.pdf"}, "-", "", "QR www.example.com 2.png saved next to report.pdf", q.d / "docs"},
      // A folder given as the item is not entered.
      {{"--qr", "Hello, World!", q.d / "docs/sub"}, "-", "", "QR HelloWorld.png saved next to sub", q.d / "docs"},
      {{"--qr", "Hello, World!", "bare.txt"}, std::nullopt, q.d / "docs/sub", "QR HelloWorld.png saved next to bare.txt",
       q.d / "docs/sub"},
      {{"--qr", " ?! "}, "-", "", "QR code.png saved in Downloads", q.home + "/Downloads"},
      {{"--qr", "x", "/"}, "-", "", "QR x.png saved in Downloads", q.home + "/Downloads"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = q.tw(c.args, c.home, c.cwd);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.line + "\n");
    const std::string name = c.line.substr(0, c.line.find(" saved "));
    EXPECT_EQ(twtest::identify(c.where + "/" + name, "%m %w %h %[colorspace]").substr(0, 3), "PNG");
  }
  // The picture reads back as the trimmed text.
  auto r = q.tw({"--scan-qr", q.d / "docs/QR www.example.com 2.png"});
  EXPECT_EQ(r.out, "Copied: " + text + "\n");
}

TEST(MakeQrCli, WithoutAnItemThePictureGoesToTheDesktopsDownloadFolderMadeWhenMissing) {
  Qr q;
  fs::remove(q.home + "/Downloads");
  const std::string dirs = q.home + "/.config/user-dirs.dirs";
  fs::create_directories(q.home + "/.config");
  const struct {
    std::string file, folder;
  } cases[] = {
      {"# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Bureau\"\nXDG_DOWNLOAD_DIR=\"$HOME/T\u00e9l\u00e9chargements\"\n",
       q.home + "/T\u00e9l\u00e9chargements"},
      {"XDG_DOWNLOAD_DIR=\"" + q.d / "elsewhere/dl" + "\"\n", q.d / "elsewhere/dl"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", q.home + "/Downloads"},  // switched off: the usual place
      {"", q.home + "/Downloads"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    twtest::write_file(dirs, c.file);
    fs::remove_all(c.folder);
    auto r = q.tw({"--qr", "hello"}, "-");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "QR hello.png saved in Downloads\n");
    EXPECT_EQ(twtest::identify(c.folder + "/QR hello.png").substr(0, 3), "PNG");
  }
}

TEST(MakeQrCli, RefusalsWriteNothing) {
  Qr q;
  auto r = q.tw({"--qr", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "no home folder\n");
  // Too long is found before the missing home.
  r = q.tw({"--qr", std::string(4000, 'a')});
  EXPECT_EQ(r.err, "Too long for a QR code\n");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(twtest::list_dir(q.home + "/Downloads").empty());
}

}  // namespace

// run.sh, as a right-click action starts it: the line that matters is shown as a notice when one
// can be shown, else printed; for a code read without a clipboard that is the text itself,
// under the note that says why.
TEST(ScanQr, RunShShowsTheTextThatWasNotCopied) {
  Qr q;
  const std::string support = q.d / "support", two_lines = "first line\nsecond line";
  fs::create_directories(support);
  fs::copy_file(fs::path(TW_CONVERT).parent_path().parent_path() / "Resources/run.sh", support + "/run.sh");
  fs::create_symlink(TW_CONVERT, support + "/tw-convert");
  const std::string c = q.code(two_lines, "c.png"), shown = q.d / "shown";
  twtest::write_script(q.fake + "/pbcopy", "/bin/cat > /dev/null; echo 'pbcopy: the clipboard is busy' >&2; exit 1");
  const std::string note = "c.png: not copied to the clipboard (the clipboard is busy)";
  struct Case {
    std::string name;
    std::optional<std::string> display;
    std::string notice;  // a fake notify-send's script; none when empty
    std::string printed, noticed;
  } cases[] = {
      {"a notice", ":99", "printf '%s|' \"$@\" > \"" + shown + "\"", "", "-a|Tarnwick|--|" + note + "|" + two_lines + "|"},
      {"no session", std::nullopt, "printf '%s|' \"$@\" > \"" + shown + "\"", note + "\n" + two_lines + "\n", ""},
      {"no notices to be had", ":99", "exit 1", note + "\n" + two_lines + "\n", ""},
      {"no notice tool", ":99", "", note + "\n" + two_lines + "\n", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove(q.fake + "/notify-send");
    fs::remove(shown);
    if (!k.notice.empty()) twtest::write_script(q.fake + "/notify-send", k.notice);
    twtest::RunOptions o;
    // The fakes first; no notify-send of this machine's when there is none there.
    o.env["PATH"] = q.fake + ":" + TW_PLATFORM + (k.notice.empty() ? ":" + (q.d / "bin") : ":/usr/bin:/bin");
    o.env["DISPLAY"] = k.display;
    o.env["WAYLAND_DISPLAY"] = std::nullopt;
    if (k.notice.empty()) {
      fs::create_directories(q.d / "bin");
      for (const char* tool : {"sed", "tail", "dirname"}) fs::create_symlink(twtest::on_path(tool), q.d / (std::string("bin/") + tool));
    }
    auto r = twtest::run("/bin/sh", {support + "/run.sh", "--scan-qr", c}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, k.printed);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(twtest::exists(shown) ? read_file(shown) : "", k.noticed);
    fs::remove_all(q.d / "bin");
  }
}
