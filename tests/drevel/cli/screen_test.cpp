// The panel on a real X server (Xvfb) through GTK, WebKitGTK and the real panel page.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "display.hpp"
#include "support.hpp"

using twtest::Background;
using twtest::TempDir;
using twtest::waitFor;
namespace fs = std::filesystem;

extern char** environ;

namespace {

twtest::Run onXvfb(const std::vector<std::string>& args, const std::string& cwd,
                   std::map<std::string, std::optional<std::string>> env = {}, const std::string& program = TW_DREVEL) {
  std::vector<std::string> all = {"-a", "-s", "-screen 0 1280x1024x24", program};
  all.insert(all.end(), args.begin(), args.end());
  return twtest::run("/usr/bin/xvfb-run", all, {.env = env, .cwd = cwd});
}

bool anyJobFolder(const std::string& tmp) {
  for (const auto& name : twtest::list_dir(tmp))
    if (name.starts_with("tw-review-")) return true;
  return false;
}

void pictures(const TempDir& d) {
  twtest::magick({"-size", "320x240", "gradient:red-blue", d / "a.jpg"});
  twtest::magick({"-size", "200x300", "plasma:fractal", d / "b.jpg"});
}

}  // namespace

TEST(Rehearsal, PdfOfTwoPicturesThroughThePage) {
  TempDir d;
  pictures(d);
  auto r = onXvfb({"--try", "pdf-one", "a.jpg", "b.jpg"}, d.path());
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(r.out.starts_with("ok: a.pdf · ")) << r.out << r.err;
  EXPECT_TRUE(r.out.ends_with("\n") && r.out.find('\n') == r.out.size() - 1) << r.out;
  auto info = twtest::run("/usr/bin/pdfinfo", {d / "a.pdf"});
  EXPECT_NE(info.out.find("Pages:           2"), std::string::npos) << info.out;
}

TEST(Rehearsal, DropInTheMoreGroupAndAnUnknownDrop) {
  TempDir d;
  pictures(d);
  // TIFF is the tenth of the drops for two JPEGs: it sits in the page's "more" group.
  auto more = onXvfb({"--try", "tiff", d / "a.jpg", d / "b.jpg"}, d.path());
  EXPECT_EQ(more.out, "ok: 2 saved\n") << more.err;
  EXPECT_EQ(twtest::identify(d / "a.tiff"), "TIFF 320 240");
  EXPECT_EQ(twtest::identify(d / "b.tiff"), "TIFF 200 300");

  auto unknown = onXvfb({"--try", "no-such-drop", "a.jpg"}, d.path());
  EXPECT_EQ(unknown.status, 0);
  EXPECT_EQ(unknown.out, "cancelled\n");
  EXPECT_EQ(twtest::list_dir(d.path()), (std::vector<std::string>{"a.jpg", "a.tiff", "b.jpg", "b.tiff"}));
}

TEST(Rehearsal, FailedRunShowsNamesNotPaths) {
  TempDir d;
  twtest::write_file(d / "broken.jpg", "not a picture at all");
  auto r = onXvfb({"--try", "png", d / "broken.jpg"}, d.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "failed: broken.jpg: not a picture, or it is damaged\n") << r.err;
  EXPECT_EQ(twtest::list_dir(d.path()), std::vector<std::string>{"broken.jpg"});
}

TEST(RealDrag, ShakeThenLetGoOverTheFirstDrop) {
  TempDir d;
  pictures(d);
  fs::create_directories(d / "run");
  fs::permissions(d / "run", fs::perms::owner_all);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string fd = std::to_string(fds[1]);
  Background server({"/usr/bin/Xvfb", "-displayfd", fd, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}, {},
                    d / "xvfb.log");
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  ASSERT_FALSE(number.empty()) << twtest::read_file(d / "xvfb.log");
  const std::string display = "DISPLAY=:" + number;

  Background panel({TW_DREVEL}, {display, "TW_DREVEL_DEBUG=1", "XDG_RUNTIME_DIR=" + d / "run"}, d / "panel.log");
  Background source({TW_DRAGSOURCE, d / "a.jpg", d / "b.jpg"}, {display}, d / "source.log");
  ASSERT_TRUE(waitFor([&] { return twtest::read_file(d / "panel.log").find("\"ready\"") != std::string::npos; }, 30))
      << twtest::read_file(d / "panel.log");

  auto xdo = [&](std::vector<std::string> args) {
    auto r = twtest::run("/usr/bin/xdotool", args, {.env = {{"DISPLAY", ":" + number}}});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  ASSERT_TRUE(waitFor([&] {
    return twtest::run("/usr/bin/xdotool", {"search", "--name", "^drag source$"},
                       {.env = {{"DISPLAY", ":" + number}}}).status == 0;
  }, 10));
  // Press on the source, drag out, and shake.
  xdo({"mousemove", "180", "180", "sleep", "0.2", "mousedown", "1"});
  std::vector<std::string> moves;
  for (int step = 1; step <= 10; ++step)
    moves.insert(moves.end(), {"mousemove", std::to_string(180 + 32 * step), std::to_string(180 + 32 * step),
                               "sleep", "0.03"});
  for (int k = 0; k < 8; ++k)
    moves.insert(moves.end(), {"mousemove", std::to_string(k % 2 ? 450 : 550), "500", "sleep", "0.04"});
  moves.insert(moves.end(), {"mousemove", "500", "500", "sleep", "0.3"});
  xdo(moves);
  ASSERT_TRUE(waitFor([&] { return twtest::read_file(d / "panel.log").find("shake → show") != std::string::npos; },
                      5))
      << twtest::read_file(d / "panel.log");

  // The panel is centred on where the shake was seen; the first drop sits up and left of it.
  auto geometry = xdo({"search", "--onlyvisible", "--name", "^Tarnwick Drevel$", "getwindowgeometry", "--shell"});
  auto value = [&](const std::string& key) {
    size_t at = geometry.find(key + "=");
    return at == std::string::npos ? -1 : std::stoi(geometry.substr(at + key.size() + 1));
  };
  ASSERT_GE(value("X"), 0) << geometry;
  const int x = value("X") + 420 - 66, y = value("Y") + 420 - 49;
  xdo({"mousemove", std::to_string(x + 20), std::to_string(y + 10), "sleep", "0.1", "mousemove", std::to_string(x),
       std::to_string(y), "sleep", "0.3", "mousemove", std::to_string(x + 1), std::to_string(y), "sleep", "0.3",
       "mouseup", "1"});

  ASSERT_TRUE(waitFor([&] { return twtest::exists(d / "a.pdf"); }, 20)) << twtest::read_file(d / "panel.log");
  EXPECT_TRUE(waitFor([&] { return twtest::read_file(d / "panel.log").find("tw-convert: true") != std::string::npos; },
                      10));
  auto info = twtest::run("/usr/bin/pdfinfo", {d / "a.pdf"});
  EXPECT_NE(info.out.find("Pages:           2"), std::string::npos) << info.out;
  const std::string log = twtest::read_file(d / "panel.log");
  EXPECT_NE(log.find("file drag: [\"a.jpg\", \"b.jpg\"] → [\"All in one PDF\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"id\":\"pdf-one\""), std::string::npos) << log;
  EXPECT_TRUE(panel.running());
}

TEST(ToolWindow, CompressKeepAndClose) {
  TempDir d;
  fs::create_directories(d / "tmp");
  twtest::magick({"-size", "900x700", "plasma:fractal", "-quality", "95", d / "photo.jpg"});
  const auto before = fs::file_size(d / "photo.jpg");
  const std::string script =
      "const made = await review.make(); const kept = await review.keep(); await review.close();"
      " return JSON.stringify([made, kept]);";
  auto r = onXvfb({"--window", "compress", "photo.jpg"}, d.path(),
                  {{"TW_DREVEL_DEBUG", "1"}, {"TW_WINDOW_EVAL", script}, {"TMPDIR", d / "tmp"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err, "");
  EXPECT_NE(r.err.find("window: POST tarnwick://app/convert?ids=0&op=compress"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(R"("name":"photo small.jpg","ok":true}])"), std::string::npos) << r.err;
  EXPECT_EQ(twtest::list_dir(d.path()), (std::vector<std::string>{"photo small.jpg", "photo.jpg", "tmp"}));
  EXPECT_LT(fs::file_size(d / "photo small.jpg"), before);
  EXPECT_EQ(fs::file_size(d / "photo.jpg"), before);
  EXPECT_EQ(twtest::identify(d / "photo small.jpg"), "JPEG 900 700");
  EXPECT_FALSE(anyJobFolder(d / "tmp"));
}

TEST(ToolWindow, ClosedBeforeKeepingLeavesNothing) {
  TempDir d;
  fs::create_directories(d / "tmp");
  twtest::magick({"-size", "600x400", "plasma:fractal", d / "photo.jpg"});
  const std::string script =
      "const made = await review.make(); await review.close(); return JSON.stringify(made);";
  auto r = onXvfb({"--window", "compress", d / "photo.jpg"}, d.path(),
                  {{"TW_DREVEL_DEBUG", "1"}, {"TW_WINDOW_EVAL", script}, {"TMPDIR", d / "tmp"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(R"("name":"photo small.jpg")"), std::string::npos) << r.err;
  EXPECT_EQ(twtest::list_dir(d.path()), (std::vector<std::string>{"photo.jpg", "tmp"}));
  EXPECT_FALSE(anyJobFolder(d / "tmp"));
}

TEST(ToolWindow, HiddenWindowOfAConvertDropReportsToThePanel) {
  TempDir d;
  // A panel bundle of its own beside tw-convert, with a convert page that saves what it makes.
  const std::string contents = d / "Helpers/Tarnwick.app/Contents";
  fs::create_directories(contents + "/MacOS");
  fs::create_directories(contents + "/Resources/editors");
  fs::copy_file(TW_DREVEL, contents + "/MacOS/Tarnwick Drevel");
  fs::copy_file(fs::path(TW_DREVEL).parent_path().parent_path() / "Resources/drevel.html",
                contents + "/Resources/drevel.html");
  fs::create_symlink(TW_CONVERT, d / "Helpers/tw-convert");
  twtest::write_file(contents + "/Resources/editors/review.html", "");
  twtest::write_file(contents + "/Resources/editors/convert.html", R"(<script>
(async () => {
  const q = new URLSearchParams(location.search);
  const text = await (await fetch('/file/0')).text();
  const name = decodeURIComponent(q.get('names')).replace(/\.[^.]*$/, '') + '.' + q.get('to');
  const saved = await (await fetch('/save?id=0&name=' + encodeURIComponent(name),
                                   {method: 'POST', body: text.toUpperCase()})).json();
  if (!saved.ok || q.get('auto') !== '1') await fetch('/fail', {method: 'POST', body: 'not automatic'});
  await fetch('/close', {method: 'POST'});
})();
</script>)");
  fs::create_directories(d / "work");
  twtest::write_file(d / "work/notes.csv", "a,b\n1,2\n");
  auto r = onXvfb({"--try", "xlsx", d / "work/notes.csv"}, d / "work", {}, contents + "/MacOS/Tarnwick Drevel");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ok: Saved as notes.xlsx\n") << r.err;
  EXPECT_EQ(twtest::read_file(d / "work/notes.xlsx"), "A,B\n1,2\n");
}
