// The panel on a real X server (Xvfb) through GTK, WebKitGTK and the real panel page.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "compositor.hpp"
#include "display.hpp"
#include "support.hpp"

using twtest::TempDir;
namespace fs = std::filesystem;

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

// The start of a window script: the review page's module may not have run yet on a busy machine.
const char* const reviewReady =
    "for (let i = 0; i < 1200 && !window.review; i++) await new Promise((r) => setTimeout(r, 100));";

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

TEST(ToolWindow, CompressKeepAndClose) {
  TempDir d;
  fs::create_directories(d / "tmp");
  twtest::magick({"-size", "900x700", "plasma:fractal", "-quality", "95", d / "photo.jpg"});
  const auto before = fs::file_size(d / "photo.jpg");
  const std::string script =
      std::string(reviewReady) +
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

// A page's input read and written back through the page helper in the web process: the same bytes,
// the free name, the save route's refusals; on a disk with no room the save fails whole.
TEST(ToolWindow, ThePageHelperReadsAndSavesWholeFiles) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  TempDir d;
  std::string big(5 * 1048576 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  twtest::write_file(d / "big.bin", big);
  twtest::write_file(d / "copy.bin", "mine");
  twtest::SmallDisk small("1M");
  ASSERT_TRUE(small.mounted()) << small.error();
  twtest::write_file(small / "note.txt", "a note");
  const std::string script =
      std::string(reviewReady) +
      "const bridge = await import('/editors/lib/bridge.js');"
      "const bytes = await bridge.readInput(bridge.inputs[0] ?? {index: 0, name: 'big.bin'});"
      "const saved = await bridge.save({index: 0}, 'copy.bin', bytes);"
      "const asBlob = await bridge.save({index: 0}, 'blob.bin', new Blob([bytes.subarray(0, 1000)]));"
      "const reply = (p) => p.then((t) => JSON.parse(t), (e) => String(e));"
      "const full = await reply(tarnwick.save(1, 'full.bin', bytes));"
      "const hidden = await reply(tarnwick.save(0, '.hidden', bytes));"
      "const missing = await tarnwick.read(2).then(() => 'read', (e) => String(e));"
      "setTimeout(() => fetch('/close', {method: 'POST'}), 300);"
      "return JSON.stringify({length: bytes.length, saved, asBlob, full, hidden, missing});";
  auto r = onXvfb({"--window", "compress", d / "big.bin", small / "note.txt"}, d.path(),
                  {{"TW_DREVEL_DEBUG", "1"}, {"TW_WINDOW_EVAL", script}});
  EXPECT_EQ(r.status, 0) << r.err;
  auto begin = r.err.find("eval: success(");
  ASSERT_NE(begin, std::string::npos) << r.err;
  begin += 14;
  const auto eval = nlohmann::json::parse(r.err.substr(begin, r.err.find('\n', begin) - begin - 1));
  EXPECT_EQ(eval["length"], big.size());
  EXPECT_EQ(eval["saved"], "copy 2.bin");
  EXPECT_EQ(eval["asBlob"], "blob.bin");
  EXPECT_EQ(eval["full"], (nlohmann::json{{"ok", false}, {"error", "It couldn't be saved next to note.txt."}}));
  EXPECT_EQ(eval["hidden"]["ok"], false);
  EXPECT_EQ(eval["missing"], "Error: not here");
  // The bytes went through the helper, not the scheme.
  EXPECT_NE(r.err.find("window: read 0"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("window: POST tarnwick://app/save"), std::string::npos) << r.err;
  EXPECT_EQ(twtest::read_file(d / "copy 2.bin"), big);
  EXPECT_EQ(twtest::read_file(d / "copy.bin"), "mine");
  EXPECT_EQ(twtest::read_file(d / "blob.bin"), big.substr(0, 1000));
  EXPECT_EQ(twtest::list_dir(small.path()), std::vector<std::string>{"note.txt"});
}

TEST(ToolWindow, ClosedBeforeKeepingLeavesNothing) {
  TempDir d;
  fs::create_directories(d / "tmp");
  twtest::magick({"-size", "600x400", "plasma:fractal", d / "photo.jpg"});
  const std::string script =
      std::string(reviewReady) + "const made = await review.make(); await review.close(); return JSON.stringify(made);";
  auto r = onXvfb({"--window", "compress", d / "photo.jpg"}, d.path(),
                  {{"TW_DREVEL_DEBUG", "1"}, {"TW_WINDOW_EVAL", script}, {"TMPDIR", d / "tmp"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(R"("name":"photo small.jpg")"), std::string::npos) << r.err;
  EXPECT_EQ(twtest::list_dir(d.path()), (std::vector<std::string>{"photo.jpg", "tmp"}));
  EXPECT_FALSE(anyJobFolder(d / "tmp"));
}

// Asked to end from outside (a setup's Remove stops the panel so), the app first drops what its
// tool windows made and never kept.
TEST(ToolWindow, AskedToEndItLeavesNoJobFolder) {
  TempDir d;
  fs::create_directories(d / "tmp");
  twtest::magick({"-size", "600x400", "plasma:fractal", d / "photo.jpg"});
  twtest::VirtualDisplay x;
  ASSERT_TRUE(x.ok());
  const std::string script = std::string(reviewReady) + "return JSON.stringify(await review.make());";
  twtest::Background window({"/usr/bin/env", "TW_DREVEL_DEBUG=1", "TW_WINDOW_EVAL=" + script, "TMPDIR=" + d / "tmp",
                             TW_DREVEL, "--window", "compress", d / "photo.jpg"},
                            {}, d / "window.log");
  ASSERT_TRUE(twtest::waitFor([&] { return twtest::read_file(d / "window.log").find("eval: success(") != std::string::npos; },
                              120))
      << twtest::read_file(d / "window.log");
  EXPECT_NE(twtest::read_file(d / "window.log").find(R"("name":"photo small.jpg")"), std::string::npos);
  ASSERT_TRUE(anyJobFolder(d / "tmp"));
  EXPECT_EQ(window.end(), 0);
  EXPECT_FALSE(anyJobFolder(d / "tmp"));
  EXPECT_EQ(twtest::list_dir(d.path()), (std::vector<std::string>{"photo.jpg", "tmp", "window.log"}));
}

// The review window's Open button: shown with the result, it opens the result where it was made
// before Keep, and what was kept beside the original after; the kept line names the one original.
TEST(ToolWindow, OpenShowsTheResultThenWhatWasKept) {
  struct Case {
    const char* what;
    std::vector<std::string> files;
    std::string kept, how;
    std::string openedBefore;  // relative to the job folder
    std::string openedAfter;   // relative to the test folder
  } cases[] = {
      {"one file", {"photo.jpg"}, "Kept as photo small.jpg", "Next to photo.jpg", "/photo small.jpg", "/photo small.jpg"},
      {"two files", {"photo.jpg", "other.jpg"}, "Kept as 2 files", "Next to the originals", "", ""},
  };
  twtest::VirtualDisplay x;
  ASSERT_TRUE(x.ok());
  for (const auto& c : cases)
    for (const bool keepFirst : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (keepFirst ? ", kept" : ", before keeping"));
      TempDir d;
      fs::create_directories(d / "tmp");
      fs::create_directories(d / "bin");
      std::vector<std::string> argv{"/usr/bin/env", "TW_DREVEL_DEBUG=1", "TMPDIR=" + d / "tmp",
                                    "PATH=" + (d / "bin") + ":" + std::getenv("PATH")};
      // The desktop's opener notes what it was asked to open.
      twtest::write_script(d / "bin/xdg-open", "printf '%s\\n' \"$@\" >> \"" + (d / "opened.txt") + "\"\n");
      const std::string script =
          std::string(reviewReady) +
          "const $ = (s) => document.querySelector(s);"
          "const made = await review.make();"
          "const shown = (b) => !b.hidden && b.getBoundingClientRect().width > 20 && b.textContent;"
          "const seen = [shown($('#open'))];" +
          (keepFirst ? "await review.keep(); seen.push($('#what').textContent, $('#how').textContent, shown($('#open')));"
                     : "") +
          "$('#open').click(); return JSON.stringify(seen);";
      argv.push_back("TW_WINDOW_EVAL=" + script);
      argv.insert(argv.end(), {TW_DREVEL, "--window", "compress"});
      for (const auto& f : c.files) {
        twtest::magick({"-size", "400x300", "plasma:fractal", "-quality", "95", d / f});
        argv.push_back(d / f);
      }
      twtest::Background window(argv, {}, d / "window.log");
      // Both the page's answer and the opener's whole line.
      ASSERT_TRUE(twtest::waitFor([&] {
        return twtest::read_file(d / "window.log").find("eval: ") != std::string::npos &&
               twtest::read_file(d / "opened.txt").ends_with("\n");
      }, 120)) << twtest::read_file(d / "window.log");
      const std::string log = twtest::read_file(d / "window.log");
      const std::string seen = keepFirst ? "[\"Open\",\"" + c.kept + "\",\"" + c.how + "\",\"Open\"]" : "[\"Open\"]";
      EXPECT_NE(log.find("eval: success(" + seen + ")"), std::string::npos) << log;
      const std::string opened = twtest::read_file(d / "opened.txt");
      if (keepFirst) {
        EXPECT_EQ(opened, d.path() + c.openedAfter + "\n");
        EXPECT_TRUE(twtest::exists(d / "photo small.jpg"));
      } else {
        // The one file in its job folder, or the job folder of several.
        const fs::path path = opened.substr(0, opened.size() - 1);
        const fs::path job = c.openedBefore.empty() ? path : path.parent_path();
        EXPECT_EQ(job.parent_path(), d / "tmp") << opened;
        EXPECT_TRUE(job.filename().string().starts_with("tw-review-")) << opened;
        EXPECT_EQ(path.string(), job.string() + c.openedBefore);
      }
      EXPECT_EQ(window.end(), 0);
      EXPECT_FALSE(anyJobFolder(d / "tmp"));
    }
}

// A screen region (X, Y, width, height) as ImageMagick reads the screen, into a PNG; its path,
// empty when it could not be read.
std::string shot(const std::string& display, const TempDir& d, const std::string& name, std::array<long, 4> r) {
  const std::string file = d / name;
  const std::string crop = std::to_string(r[2]) + "x" + std::to_string(r[3]) + "+" + std::to_string(r[0]) + "+" +
                           std::to_string(r[1]);
  auto got = twtest::run(twtest::on_path("import"), {"-window", "root", "-crop", crop, "+repage", file},
                         {.env = {{"DISPLAY", display}}});
  return got.status == 0 ? file : "";
}

// Tool windows in front of a busy desktop, with a compositor: the card under the page is opaque,
// so the same window over a checkerboard and over its negative shows the very same pixels inside
// its rounded corners, while the corners themselves show the desktop (the compositor blends).
TEST(ToolWindow, TheCardHidesWhatLiesBehindIt) {
  for (const char* tool : {"compress", "edit"}) {
    SCOPED_TRACE(tool);
    TempDir d;
    twtest::magick({"-size", "160x120", "plasma:fractal", d / "photo.jpg"});
    twtest::VirtualDisplay x("1280x1024x24");
    ASSERT_TRUE(x.ok());
    const twtest::RunOptions on{.env = {{"DISPLAY", x.name()}}};
    auto xdo = [&](const std::vector<std::string>& args) { return twtest::run(twtest::on_path("xdotool"), args, on); };
    twtest::Background compositor({twtest::on_path("xcompmgr")}, {}, d / "xcompmgr.log");
    // A window decides when it is made whether anything blends it.
    ASSERT_TRUE(twtest::waitFor([&] { return twtest::compositing(x.name()); }, 30)) << twtest::read_file(d / "xcompmgr.log");
    twtest::Checkerboard desktop(x.name());
    ASSERT_TRUE(desktop.ok());
    xdo({"mousemove", "640", "512"});
    // The picture shown (a thumbnail, or the editor's canvas): the page stands.
    const std::string script =
        "for (let i = 0; i < 1200 && !document.querySelector('.file img, #picture'); i++)"
        "  await new Promise((r) => setTimeout(r, 100));"
        "return 'shown';";
    twtest::Background window({"/usr/bin/env", "TW_DREVEL_DEBUG=1", "TW_WINDOW_EVAL=" + script, TW_DREVEL, "--window",
                               tool, d / "photo.jpg"},
                              {}, d / "window.log");
    ASSERT_TRUE(twtest::waitFor(
        [&] { return twtest::read_file(d / "window.log").find("eval: success(shown)") != std::string::npos; }, 120))
        << twtest::read_file(d / "window.log");
    twtest::Run g;
    ASSERT_TRUE(twtest::waitFor([&] {
      g = xdo({"search", "--onlyvisible", "--name", "^photo.jpg$", "getwindowgeometry", "--shell"});
      return g.status == 0;
    }, 30));
    auto value = [&](const std::string& key) {
      size_t at = g.out.find(key + "=");
      return at == std::string::npos ? 0L : std::stol(g.out.substr(at + key.size() + 1));
    };
    const long left = value("X"), top = value("Y"), width = value("WIDTH"), height = value("HEIGHT");
    ASSERT_GT(width, 200);
    // Once the compositor has blended the window over this desktop, its top-left corner pixel
    // shows the desktop's colour there.
    auto cornerShowsTheDesktop = [&] {
      const std::string px = shot(x.name(), d, "corner.png", {left, top, 1, 1});
      return !px.empty() &&
             twtest::identify(px, "%[fx:int(255*r+.5)] %[fx:int(255*g+.5)] %[fx:int(255*b+.5)]") ==
                 (desktop.whiteAt(left, top) ? "255 255 255" : "0 0 0");
    };
    // Inside the rounded corners.
    const std::array<long, 4> inside{left + 28, top + 28, width - 56, height - 56};
    // The largest difference of any channel of any pixel, 0 to 1, between the window's inside over
    // the desktop and over its negative. The window fades in as it opens, so the pair is shot again
    // until the fade is over; a card that lets the desktop through never gets there.
    std::string said;
    auto sameOverBoth = [&] {
      if (!twtest::waitFor(cornerShowsTheDesktop, 60)) return false;
      const std::string over = shot(x.name(), d, "over.png", inside);
      desktop.flip();
      if (!twtest::waitFor(cornerShowsTheDesktop, 60)) return false;
      const std::string overFlipped = shot(x.name(), d, "over flipped.png", inside);
      if (over.empty() || overFlipped.empty()) return false;
      auto diff = twtest::run(twtest::on_path("compare"), {"-metric", "PAE", over, overFlipped, "null:"});
      said = diff.err;
      const size_t open = diff.err.find('(');
      return open != std::string::npos && std::stod(diff.err.substr(open + 1)) <= 0.02;
    };
    EXPECT_TRUE(twtest::waitFor(sameOverBoth, 60)) << said;
  }
}

// A panel bundle of its own in `d`, beside tw-convert, whose editors folder holds an empty
// review page alone; its Contents folder.
std::string ownBundle(const TempDir& d) {
  const std::string contents = d / "Helpers/Tarnwick.app/Contents";
  fs::create_directories(contents + "/MacOS");
  fs::create_directories(contents + "/Resources/editors");
  fs::copy_file(TW_DREVEL, contents + "/MacOS/Tarnwick Drevel");
  fs::copy_file(fs::path(TW_DREVEL).parent_path().parent_path() / "Resources/drevel.html",
                contents + "/Resources/drevel.html");
  fs::create_symlink(TW_CONVERT, d / "Helpers/tw-convert");
  twtest::write_file(contents + "/Resources/editors/review.html", "");
  return contents;
}

TEST(ToolWindow, HiddenWindowOfAConvertDropReportsToThePanel) {
  TempDir d;
  // A convert page that saves what it makes.
  const std::string contents = ownBundle(d);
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

TEST(ToolWindow, OpenHandsAFolderResultToTheDesktopAndCountsWhatItHolds) {
  TempDir d;
  fs::create_directories(d / "tmp");
  fs::create_directories(d / "bin");
  twtest::magick({"-size", "200x300", "gradient:red-blue", d / "a.jpg"});
  twtest::magick({"-size", "200x300", "plasma:fractal", d / "b.jpg"});
  ASSERT_EQ(twtest::run(TW_CONVERT, {"--to", "pdf", d / "a.jpg", d / "b.jpg"}).status, 0);
  // A name with a comma is one file.
  fs::rename(d / "a.pdf", d / "two, pages.pdf");
  // The desktop's opener, first on PATH, notes what it was asked to open.
  twtest::write_script(d / "bin/xdg-open", "printf '%s\\n' \"$@\" >> \"" + (d / "opened.txt") + "\"\n");
  const std::string script =
      std::string(reviewReady) +
      "const $ = (s) => document.querySelector(s);"
      " const made = await review.make(); $('#preview').click();"
      " const shown = [$('#title').textContent, [...document.querySelectorAll('.file .name')].map((n) => n.textContent),"
      "   $('#what').textContent, $('#how').textContent, location.pathname];"
      " await review.close();"
      " return JSON.stringify({made, shown});";
  auto r = onXvfb({"--window", "pages", "two, pages.pdf"}, d.path(),
                  {{"TW_DREVEL_DEBUG", "1"},
                   {"TW_WINDOW_EVAL", script},
                   {"TMPDIR", d / "tmp"},
                   {"PATH", (d / "bin") + ":" + std::getenv("PATH")}});
  EXPECT_EQ(r.status, 0) << r.err;
  auto begin = r.err.find("eval: success(");
  ASSERT_NE(begin, std::string::npos) << r.err;
  begin += 14;
  const auto eval = nlohmann::json::parse(r.err.substr(begin, r.err.find('\n', begin) - begin - 1));
  EXPECT_EQ(eval["made"]["name"], "two, pages pages") << eval;
  const auto shown = eval["shown"];
  EXPECT_EQ(shown[0], "Pages as pictures");
  EXPECT_EQ(shown[1], nlohmann::json::array({"two, pages.pdf"}));
  // The size of the pictures the folder holds, not of the folder entry.
  long long bytes = eval["made"]["bytes"];
  EXPECT_GT(bytes, 10000);
  EXPECT_EQ(shown[3], std::to_string((bytes + 500) / 1000) + " KB");
  EXPECT_EQ(shown[4], "/editors/review.html");  // the page stayed
  ASSERT_TRUE(twtest::waitFor([&] { return fs::exists(d / "opened.txt"); }, 60));
  const std::string opened = twtest::read_file(d / "opened.txt");
  EXPECT_TRUE(opened.starts_with(d / "tmp/tw-review-")) << opened;
  EXPECT_TRUE(opened.ends_with("/two, pages pages\n")) << opened;
  EXPECT_FALSE(anyJobFolder(d / "tmp"));
}

TEST(ToolWindow, RulesThatCannotBeBuiltFailTheHiddenWindowAtOnce) {
  TempDir d;
  // No folder can be made where the compiled rules would be stored.
  twtest::write_file(d / "plain", "");
  fs::create_directories(d / "work");
  twtest::write_file(d / "work/notes.csv", "a,b\n1,2\n");
  // TMPDIR for the panel app alone: xvfb-run needs a temporary folder of its own.
  auto r = onXvfb({"TMPDIR=" + (d / "plain/tmp"), TW_DREVEL, "--try", "xlsx", d / "work/notes.csv"}, d / "work",
                  {{"XDG_CACHE_HOME", d / "plain/cache"}, {"TW_DREVEL_DEBUG", "1"}}, "/usr/bin/env");
  EXPECT_NE(r.err.find("offline rules: Optional("), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "failed: This tool can't be opened: its page couldn't be kept offline.\n") << r.err;
  EXPECT_EQ(twtest::list_dir(d / "work"), std::vector<std::string>{"notes.csv"});
}

TEST(ToolWindow, AHiddenWindowWhosePageIsMissingFailsItsDropAtOnce) {
  TempDir d;
  const std::string contents = ownBundle(d);  // no convert page
  fs::create_directories(d / "work");
  twtest::write_file(d / "work/notes.csv", "a,b\n1,2\n");
  auto r = onXvfb({"--try", "xlsx", d / "work/notes.csv"}, d / "work", {}, contents + "/MacOS/Tarnwick Drevel");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "failed: This tool can't be opened: its page couldn't be shown.\n") << r.err;
  EXPECT_EQ(twtest::list_dir(d / "work"), std::vector<std::string>{"notes.csv"});
}

// After a drop the panel's tiles fade together: the page, shown in a window of its own, runs one
// and the same opacity transition on every tile it shows (they came in one after another).
TEST(PanelPage, TilesFadeAlikeAfterADrop) {
  TempDir d;
  const std::string contents = ownBundle(d);
  fs::copy_file(contents + "/Resources/drevel.html", contents + "/Resources/editors/review.html",
                fs::copy_options::overwrite_existing);
  twtest::write_file(d / "a.jpg", "x");
  const std::string script = R"(
    const until = async (f) => { for (let i = 0; i < 600 && !f(); i++) await new Promise((r) => setTimeout(r, 50)); };
    await until(() => window.drevel);
    const drop = (id) => ({id, label: id.toUpperCase(), sub: ''});
    drevel.show({x: 420, y: 420, files: [{name: 'a.jpg', ext: 'jpg'}],
                 options: ['pdf', 'png', 'jpg', 'webp', 'heic', 'gif', 'tiff'].map(drop)});
    const shown = () => [...document.querySelectorAll('.drop-label')].filter((t) => getComputedStyle(t).visibility !== 'hidden');
    await until(() => shown().length >= 5 && shown().every((t) => getComputedStyle(t).opacity === '1'));
    const staggered = shown().map((t) => t.style.transitionDelay);
    drevel.result(true, 'a.pdf');
    const fades = shown().map((t) => {
      const a = t.getAnimations().find((x) => x.transitionProperty === 'opacity');
      if (!a) return null;
      const {delay, duration} = a.effect.getTiming();
      return [delay, duration, a.startTime];
    });
    return JSON.stringify({staggered, fades});)";
  twtest::VirtualDisplay x;
  ASSERT_TRUE(x.ok());
  twtest::Background window({"/usr/bin/env", "TW_DREVEL_DEBUG=1", "TW_WINDOW_EVAL=" + script,
                             contents + "/MacOS/Tarnwick Drevel", "--window", "compress", d / "a.jpg"},
                            {}, d / "window.log");
  ASSERT_TRUE(twtest::waitFor([&] { return twtest::read_file(d / "window.log").find("eval: ") != std::string::npos; }, 120));
  const std::string log = twtest::read_file(d / "window.log");
  auto begin = log.find("eval: success(");
  ASSERT_NE(begin, std::string::npos) << log;
  begin += 14;
  const auto eval = nlohmann::json::parse(log.substr(begin, log.find('\n', begin) - begin - 1));
  // They did come in one after another.
  const std::set<std::string> delays(eval["staggered"].begin(), eval["staggered"].end());
  EXPECT_GT(delays.size(), 1u) << eval;
  const auto& fades = eval["fades"];
  ASSERT_GE(fades.size(), 5u) << eval;
  for (const auto& f : fades) {
    ASSERT_TRUE(f.is_array()) << "a tile that does not fade: " << eval;
    EXPECT_EQ(f, fades[0]) << eval;
  }
}
