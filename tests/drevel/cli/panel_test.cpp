// The panel app's command-line modes and its system checks, with the real tw-convert.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "kit/kit.hpp"
#include "panel/kinds.hpp"
#include "panel/start.hpp"
#include "panel/update.hpp"
#include "display.hpp"
#include "support.hpp"

using twtest::run;
using twtest::TempDir;
namespace fs = std::filesystem;

namespace {

// The program is a parameter because the tests start the built panel itself, copies of it inside a
// made-up bundle, and timeout(1) wrapped round it. The environment entries go straight to the
// runner with the working directory, against which relative file names are read.
twtest::Run drevelRun(const std::string& program, const std::vector<std::string>& args, const std::string& cwd = "",
                      std::map<std::string, std::optional<std::string>> env = {}) {
  return run(program, args, {.env = env, .cwd = cwd});
}

// A panel bundle of its own beside tw-convert, with or without the tool pages.
std::string makeBundle(const TempDir& d, bool pages) {
  // Contents sits inside Helpers/Tarnwick.app, so tw-convert ends up beside the app and not inside
  // it. The panel finds its helper by this layout: a bundle without the link offers no tw-convert
  // drops, as a later test checks.
  std::string contents = d / "Helpers/Tarnwick.app/Contents";
  fs::create_directories(contents + "/MacOS");
  fs::create_directories(contents + "/Resources");
  // Each bundle needs its own copy, since the panel's surroundings decide what it offers.
  // copy_file throws if the target exists, so a second bundle needs a second temporary directory.
  fs::copy_file(TW_DREVEL, contents + "/MacOS/Tarnwick Drevel");
  fs::create_symlink(TW_CONVERT, d / "Helpers/tw-convert");
  if (pages) {
    fs::create_directories(contents + "/Resources/editors");
    twtest::write_file(contents + "/Resources/editors/review.html", "");
  }
  return contents + "/MacOS/Tarnwick Drevel";
}

// Returns void because ASSERT_EQ needs that. A failed assertion leaves this helper but not the
// test that called it, which goes on without the media file and fails again later. The flag -y
// lets ffmpeg overwrite without asking, and -v error keeps r.err down to what matters.
void ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-v", "error", "-y"};
  all.insert(all.end(), args.begin(), args.end());
  auto r = run("/usr/bin/ffmpeg", all);
  ASSERT_EQ(r.status, 0) << r.err;
}

}  // namespace

TEST(Modes, CheckPrintsOkAndIgnoresFurtherArguments) {
  for (auto args : {std::vector<std::string>{"--check"}, {"--check", "x", "y"}}) {
    // No DISPLAY value is given, so the mode must answer without reaching an X server.
    auto r = drevelRun(TW_DREVEL, args, "", {{"DISPLAY", std::nullopt}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ok\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(Modes, OptionsListings) {
  TempDir d;
  // One letter is enough content: the listings below come out in full for these files, so the kind
  // is taken from the name and not from the bytes.
  twtest::write_file(d / "1.jpg", "x");
  twtest::write_file(d / "2.jpg", "x");
  twtest::write_file(d / "notes.zip", "x");
  // A directory with a picture's name, which must be refused although its extension is a known
  // one.
  fs::create_directories(d / "photos.jpg");
  const std::string withPages = makeBundle(d, true);
  TempDir e;
  const std::string without = makeBundle(e, false);

  auto r = drevelRun(withPages, {"--options", "1.jpg", "2.jpg"}, d.path(), {{"DISPLAY", std::nullopt}});
  EXPECT_EQ(r.status, 0);
  // Each line is a label, a tab and what the drop does. The first four stand in the open and the
  // nine marked "more" belong to the group, thirteen together, the number the pointer tests wait
  // for when they drag two JPEGs.
  EXPECT_EQ(r.out,
            "All in one PDF\ttw-convert --to pdf <files>\n"
            "Each to PNG\ttw-convert --to png <files>\n"
            "Each Compress\topens compress\n"
            "Edit\topens edit\n"
            "  more: Remove Photo info\ttw-convert --strip <files>\n"
            "  more: Each to WebP\ttw-convert --to webp <files>\n"
            "  more: Each to HEIC\ttw-convert --to heic <files>\n"
            "  more: Each to AVIF\ttw-convert --to avif <files>\n"
            "  more: Each to GIF\ttw-convert --to gif <files>\n"
            "  more: Each to TIFF\ttw-convert --to tiff <files>\n"
            "  more: Each to BMP\ttw-convert --to bmp <files>\n"
            "  more: Each to ICO\ttw-convert --to ico <files>\n"
            "  more: Each to ICNS\ttw-convert --to icns <files>\n");
  // Full paths this time, with no working directory given. Without the tool pages, WebP comes just
  // before Remove Photo info, the reverse of the listing above; the search spans both lines so
  // that their order counts and not just their presence.
  auto noPages = drevelRun(without, {"--options", d / "1.jpg", d / "2.jpg"});
  EXPECT_NE(noPages.out.find("Each to WebP\ttw-convert --to webp <files>\n  more: Remove Photo info"), std::string::npos)
      << noPages.out;
  EXPECT_EQ(noPages.out.find("Edit"), std::string::npos);

  const std::string notADrag = "(not a file drag Drevel Split takes)\n";
  // Three ways to have nothing to take: no file at all, a directory, and an archive together with
  // a name that has no extension. The refusal is ordinary output with status 0. The cases have
  // one, two and three arguments, so args.size() in the failure message tells which one broke.
  for (auto args : std::vector<std::vector<std::string>>{{"--options"}, {"--options", "photos.jpg"},
                                                          {"--options", "notes.zip", "noext"}}) {
    auto n = drevelRun(withPages, args, d.path());
    EXPECT_EQ(n.status, 0);
    EXPECT_EQ(n.out, notADrag) << args.size();
  }
  // One file the panel takes is enough to make this a valid drag, so the answer is the other
  // message: the drag counts, but the JPEG and the archive share no target.
  auto mixed = drevelRun(withPages, {"--options", "1.jpg", "notes.zip"}, d.path());
  EXPECT_EQ(mixed.out, "(nothing they can all become)\n");
  // A CSV has no tw-convert targets: its web drops quote nothing, and five drops mark none as more.
  twtest::write_file(d / "t.csv", "a,b\n");
  auto csv = drevelRun(withPages, {"--options", "t.csv"}, d.path());
  EXPECT_EQ(csv.out, "XLSX\topens convert:xlsx\nPDF\topens convert:pdf\nODS\topens convert:ods\n"
                     "TSV\topens convert:tsv\nXLS\topens convert:xls\n");
}

TEST(Modes, OptionsWithoutTwConvertOffersOnlyWebDrops) {
  TempDir d;
  // Nothing but the MacOS directory is made: no tw-convert beside the app and no tool pages in
  // Resources.
  std::string contents = d / "Helpers/Tarnwick.app/Contents/MacOS";
  fs::create_directories(contents);
  fs::copy_file(TW_DREVEL, contents + "/Tarnwick Drevel");
  twtest::write_file(d / "1.jpg", "x");
  twtest::write_file(d / "n.txt", "x");
  // A JPEG's drops need tw-convert or the tool pages and this bundle has neither, so none are
  // left. The text file's five conversions need neither and are still listed.
  EXPECT_EQ(drevelRun(contents + "/Tarnwick Drevel", {"--options", "1.jpg"}, d.path()).out,
            "(nothing they can all become)\n");
  EXPECT_EQ(drevelRun(contents + "/Tarnwick Drevel", {"--options", "n.txt"}, d.path()).out,
            "PDF\topens convert:pdf\nDOCX\topens convert:docx\nMD\topens convert:md\n"
            "EPUB\topens convert:epub\nHTML\topens convert:html\n");
}

TEST(Modes, NativeGifAndItsFailures) {
  TempDir d;
  // The GIF runs at ten frames a second, so 3.45 s would be 34.5 frames; the half frame is
  // dropped, leaving 34 frames and 3.4 s. A length that divides evenly would not show which way
  // this rounds.
  ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=3.45:size=320x240:rate=20", "-pix_fmt", "yuv420p", d / "clip.mp4"});
  auto r = drevelRun(TW_DREVEL, {"--native", "gif", "clip.mp4"}, d.path(), {{"DISPLAY", std::nullopt}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Saved as clip.gif\n");
  // The flag -count_frames makes ffprobe decode the file, so nb_read_frames is a real count and
  // not a figure from a header.
  auto probe = run("/usr/bin/ffprobe", {"-v", "error", "-count_frames", "-show_entries",
                                        "stream=width,height,nb_read_frames:format=duration", "-of", "flat",
                                        d / "clip.gif"});
  EXPECT_NE(probe.out.find("nb_read_frames=\"34\""), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("width=320"), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("duration=\"3.400000\""), std::string::npos) << probe.out;

  // The first GIF is still there, so the second run must take a numbered name instead of
  // overwriting it.
  auto again = drevelRun(TW_DREVEL, {"--native", "gif", d / "clip.mp4"});
  EXPECT_EQ(again.out, "Saved as clip 2.gif\n");

  // A failure is reported in the text on standard output while the status stays 0, so a caller has
  // to read the text to learn the outcome.
  auto other = drevelRun(TW_DREVEL, {"--native", "png", "clip.mp4"}, d.path());
  EXPECT_EQ(other.status, 0);
  EXPECT_EQ(other.out, "failed: Not here.\n");

  // No pictures in it: a sound alone, or no media at all. Nothing is left beside them.
  ffmpeg({"-f", "lavfi", "-i", "anullsrc=d=1", "-c:a", "aac", d / "sound.mp4"});
  twtest::write_file(d / "fake.mov", "not a video");
  EXPECT_EQ(drevelRun(TW_DREVEL, {"--native", "gif", "sound.mp4"}, d.path()).out,
            "failed: sound.mp4: no pictures could be taken from it.\n");
  EXPECT_EQ(drevelRun(TW_DREVEL, {"--native", "gif", "fake.mov"}, d.path()).out,
            "failed: fake.mov: no pictures could be taken from it.\n");
  // The names are in byte order: the space in "clip 2.gif" sorts before the full stop in
  // "clip.gif". An exact list also catches a partly written GIF left by the failed runs.
  EXPECT_EQ(twtest::list_dir(d.path()),
            (std::vector<std::string>{"clip 2.gif", "clip.gif", "clip.mp4", "fake.mov", "sound.mp4"}));
}

// A slideshow of one picture a second: every request takes the picture on screen at its time, so
// the GIF is as long as the video and shows every picture.
TEST(Modes, SlowVideoGivesAGifOfTheSameLength) {
  TempDir d;
  ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=10:size=160x120:rate=1", "-pix_fmt", "yuv420p", d / "slides.mp4"});
  ASSERT_EQ(drevelRun(TW_DREVEL, {"--native", "gif", d / "slides.mp4"}).out, "Saved as slides.gif\n");
  auto probe = run("/usr/bin/ffprobe", {"-v", "error", "-count_frames", "-show_entries",
                                        "stream=nb_read_frames:format=duration", "-of", "flat", d / "slides.gif"});
  // Ten seconds at ten frames a second make 100 frames, each of the ten pictures repeated ten
  // times.
  EXPECT_NE(probe.out.find("nb_read_frames=\"100\""), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("duration=\"10.000000\""), std::string::npos) << probe.out;
  // Each picture of the slideshow shows for its second: frames 5 and 14 differ (testsrc's counter).
  for (int frame : {5, 14}) {
    auto still = d / ("f" + std::to_string(frame) + ".png");
    // Frame 5 is at 0.5 s, within the first picture, and frame 14 at 1.4 s, within the second. A
    // GIF frame may store just the area that changed; -coalesce puts it on the full canvas, so the
    // two stills have the same size to compare.
    auto r = run("/usr/bin/convert", {d / "slides.gif[" + std::to_string(frame) + "]", "-coalesce", still});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // The AE metric counts differing pixels, and compare writes it to standard error. Its exit
  // status is non-zero when the images differ, which is the result wanted here, so the status is
  // not checked.
  auto cmp = run("/usr/bin/compare", {"-metric", "AE", d / "f5.png", d / "f14.png", "null:"});
  EXPECT_NE(cmp.err, "0") << "the second picture never shows";

  // Sound that goes on after the pictures end: the last picture is not held beyond them.
  ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=3:size=160x120:rate=1", "-f", "lavfi", "-i", "sine=duration=6",
          "-pix_fmt", "yuv420p", "-c:a", "aac", d / "talk.mp4"});
  // The pictures last 3 s and give 30 frames; going by the 6 s of sound would give 60.
  ASSERT_EQ(drevelRun(TW_DREVEL, {"--native", "gif", d / "talk.mp4"}).out, "Saved as talk.gif\n");
  probe = run("/usr/bin/ffprobe", {"-v", "error", "-count_frames", "-show_entries", "stream=nb_read_frames", "-of", "flat",
                                   d / "talk.gif"});
  EXPECT_NE(probe.out.find("nb_read_frames=\"30\""), std::string::npos) << probe.out;
}

TEST(Modes, GifFramesAreUprightAndFitTheBox) {
  TempDir d;
  // Stored landscape, shown portrait; and a big one that must shrink into 480 x 480.
  ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=0.5:size=320x240:rate=20", "-pix_fmt", "yuv420p", d / "plain.mp4"});
  // Copying the stream leaves the stored pixels at 320 x 240 and adds just the rotation mark, so a
  // GIF of 240 x 320 proves that the mark was obeyed.
  ffmpeg({"-i", d / "plain.mp4", "-c", "copy", "-metadata:s:v:0", "rotate=90", d / "phone.mp4"});
  // Fitting 1280 into 480 scales by 0.375, and 720 becomes 270. At 0.05 s the clip is shorter than
  // one GIF frame of a tenth of a second, yet it must still give one frame.
  ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=0.05:size=1280x720:rate=20", "-pix_fmt", "yuv420p", d / "big.mov"});
  for (auto [name, size] : std::vector<std::pair<std::string, std::string>>{{"phone", "width=240\nheight=320"},
                                                                           {"big", "width=480\nheight=270"}}) {
    auto ext = name == "big" ? ".mov" : ".mp4";
    EXPECT_EQ(drevelRun(TW_DREVEL, {"--native", "gif", d / (name + ext)}).out, "Saved as " + name + ".gif\n");
    // This output format puts one key=value on each line, so width and height can be matched as a
    // single two-line string.
    auto probe = run("/usr/bin/ffprobe", {"-v", "error", "-count_frames", "-show_entries",
                                          "stream=width,height,nb_read_frames", "-of", "default=nw=1",
                                          d / (name + ".gif")});
    EXPECT_NE(probe.out.find(size), std::string::npos) << name << probe.out;
    if (name == "big") {
      EXPECT_NE(probe.out.find("nb_read_frames=1"), std::string::npos) << probe.out;
    }
  }
}

TEST(Modes, OtherModeWordsTakeThePanelRoadAndAYieldToARunningInstance) {
  TempDir run_dir;
  // This test holds the instance lock of display :97 (no server needs to be there: the lock comes
  // first), so every road to the panel app on it must leave at once.
  int fd = open((run_dir / "tarnwick-drevel-:97.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // LOCK_NB makes a lock held elsewhere fail the test at once instead of blocking it. The lock
  // belongs to this open file description, so a fresh open of the same file is refused even within
  // this process.
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  // Copied into strings because setenv may invalidate the pointers getenv returned. An empty value
  // and an unset one are treated alike when they are put back.
  std::string before = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
  std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  setenv("XDG_RUNTIME_DIR", run_dir.path().c_str(), 1);
  setenv("DISPLAY", ":97", 1);
  EXPECT_FALSE(kit::claimInstance("tarnwick-drevel"));
  // The lock is held for each application name, so another name on the same display is free.
  EXPECT_TRUE(kit::claimInstance("another-app"));
  before.empty() ? unsetenv("XDG_RUNTIME_DIR") : setenv("XDG_RUNTIME_DIR", before.c_str(), 1);
  display.empty() ? unsetenv("DISPLAY") : setenv("DISPLAY", display.c_str(), 1);
  // None of these is a complete mode: no arguments, --native without a file, an unknown word, the
  // wrong case, a single dash. Each falls through to the panel and meets the held lock. A word
  // taken for a mode by mistake would print something and fail the check for silence.
  for (auto args : std::vector<std::vector<std::string>>{
           {}, {"--native", "gif"}, {"--window", "edit"}, {"--Native", "gif", "a.mp4"}, {"-check"}, {"--OPTIONS"}}) {
    auto r = drevelRun(TW_DREVEL, args, "",
                       {{"XDG_RUNTIME_DIR", run_dir.path()}, {"DISPLAY", ":97"}, {"TW_DREVEL_DEBUG", std::nullopt}});
    EXPECT_EQ(r.status, 0) << args.size();
    EXPECT_EQ(r.out + r.err, "");
  }
  close(fd);
}

// Two graphical sessions of one user: a panel on each display; a second one on a display that
// has its panel leaves at once without a word, whichever screen of that display it names.
TEST(Instance, OnePanelForEachDisplay) {
  TempDir d;
  fs::create_directories(d / "run");
  // A runtime directory is meant to be open to its owner alone. Both panels share this one, so the
  // display has to be what keeps their locks apart.
  fs::permissions(d / "run", fs::perms::owner_all);
  twtest::VirtualDisplay one, two;
  ASSERT_TRUE(one.ok() && two.ok());
  auto panel = [&](const std::string& display, const std::string& log) {
    // env(1) sets DISPLAY over the one this test process has.
    return std::make_unique<twtest::Background>(
        std::vector<std::string>{"/usr/bin/env", "DISPLAY=" + display, TW_DREVEL},
        std::vector<std::string>{"TW_DREVEL_DEBUG=1", "XDG_RUNTIME_DIR=" + d / "run"}, log);
  };
  auto ready = [&](const std::string& log) {
    // This line in the log means that the panel is past its claim and its page has loaded. Without
    // the wait, one of the later starts could win the lock and become the panel itself.
    return twtest::waitFor([&] { return twtest::read_file(log).find("page: {\"type\":\"ready\"}") != std::string::npos; },
                           60);
  };
  auto first = panel(one.name(), d / "one.log");
  auto second = panel(two.name(), d / "two.log");
  ASSERT_TRUE(ready(d / "one.log")) << twtest::read_file(d / "one.log");
  ASSERT_TRUE(ready(d / "two.log")) << twtest::read_file(d / "two.log");

  // The suffix ".0" names the first screen of the same display, so it must lead to the same lock
  // as the name without it.
  for (const std::string& display : {one.name(), one.name() + ".0", two.name()}) {
    // A panel that stays would run for ever: timeout(1) ends it with 124.
    auto r = drevelRun("/usr/bin/timeout", {"60", TW_DREVEL}, "",
                       {{"DISPLAY", display}, {"XDG_RUNTIME_DIR", d / "run"}, {"TW_DREVEL_DEBUG", "1"}});
    EXPECT_EQ(r.status, 0) << display;
    EXPECT_EQ(r.out + r.err, "") << display;
  }
  // The newcomers must yield without disturbing the panels that were there first.
  EXPECT_TRUE(first->running());
  EXPECT_TRUE(second->running());
}

TEST(Kit, SoundLocksAndTypes) {
  TempDir d;
  ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=0.2:size=64x64:rate=10", "-f", "lavfi", "-i", "sine=d=0.2",
          "-pix_fmt", "yuv420p", "-shortest", d / "loud.mp4"});
  ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=0.2:size=64x64:rate=10", "-pix_fmt", "yuv420p", d / "quiet.mp4"});
  twtest::write_file(d / "junk.mov", "junk");
  // A file that cannot be read as media counts as silent and not as an error.
  EXPECT_TRUE(drevel::hasSound(d / "loud.mp4"));
  EXPECT_FALSE(drevel::hasSound(d / "quiet.mp4"));
  EXPECT_FALSE(drevel::hasSound(d / "junk.mov"));

  ASSERT_EQ(run("/usr/bin/qpdf", {"--empty", d / "open.pdf"}).status, 0);
  ASSERT_EQ(run("/usr/bin/qpdf", {"--encrypt", "secret", "owner", "256", "--", d / "open.pdf", d / "locked.pdf"}).status, 0);
  ASSERT_EQ(run("/usr/bin/qpdf", {"--encrypt", "", "owner", "256", "--", d / "open.pdf", d / "limited.pdf"}).status, 0);
  twtest::write_file(d / "junk.pdf", "junk");
  // The answer has three states: false opens without a password, true needs one, and nullopt means
  // the file could not be read as a PDF. An empty optional does not equal false, so an unreadable
  // file cannot pass for an open one.
  EXPECT_EQ(kit::pdfLocked(d / "open.pdf"), false);
  EXPECT_EQ(kit::pdfLocked(d / "limited.pdf"), false);  // an empty user password opens it
  EXPECT_EQ(kit::pdfLocked(d / "locked.pdf"), true);
  EXPECT_EQ(kit::pdfLocked(d / "junk.pdf"), std::nullopt);

  fs::create_directories(d / "photos.jpg");
  // Apart from the directory, none of these names exists on disk, so the answer comes from the
  // extension, whatever its case. The directory shows that something which does exist must also be
  // a file.
  for (auto [name, taken] : std::vector<std::pair<const char*, bool>>{
           {"photos.jpg", false}, {"noext", false}, {"a.zip", false}, {"a.xyz", false}, {"notes.txt", true},
           {"a.heic", true}, {"a.JPEG", true}, {"a.png", true}, {"a.mp4", true}})
    EXPECT_EQ(drevel::convertible(d / name), taken) << name;
  EXPECT_EQ(kit::mimeType("png"), "image/png");
  EXPECT_EQ(kit::mimeType("pdf"), "application/pdf");
  EXPECT_EQ(kit::mimeType(""), std::nullopt);
}

TEST(Kit, TargetsSplitsLinesAndSurvivesAMissingProgram) {
  TempDir d;
  // The blank line must not become an empty target, and the noise on standard error must not mix
  // with the list.
  twtest::write_script(d / "tw", "printf 'PDF\\n\\nJPG\\n'; echo noise >&2");
  drevel::tw = d / "tw";
  EXPECT_EQ(drevel::targets({"/a/1.jpg"}), (std::vector<std::string>{"PDF", "JPG"}));
  drevel::tw = d / "missing";
  EXPECT_TRUE(drevel::targets({"/a/1.jpg"}).empty());
  drevel::tw = TW_CONVERT;
  EXPECT_EQ(drevel::targets({"/a/1.mp3"}), (std::vector<std::string>{"M4A", "WAV", "FLAC", "AAC", "AIFF"}));
}

TEST(Update, ScriptRunsByTheStampsAge) {
  using namespace std::chrono;
  TempDir d;
  // One fixed moment for the whole test, so that the ages do not drift while it runs.
  const auto now = system_clock::now();
  auto stampAge = [&] {
    // No value means that there is no stamp, which differs from an age of zero. The age is cut to
    // whole seconds, so a stamp set within the same second reads as 0.
    struct stat st;
    if (stat((d / ".checked").c_str(), &st)) return std::optional<seconds>();
    return std::optional<seconds>(duration_cast<seconds>(now - system_clock::time_point(seconds(st.st_mtim.tv_sec))));
  };
  auto setStamp = [&](seconds age) {
    // Rounded down to a whole second, so the stamp can be up to a second older than asked for when
    // measured from now itself. Calls that test a limit therefore pass floor(now), which makes the
    // age exact.
    auto t = floor<seconds>(now - age).time_since_epoch().count();
    timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (d / ".checked").c_str(), ts, 0), 0);
  };

  drevel::checkForUpdateIn(d.path(), true, now);
  EXPECT_FALSE(twtest::exists(d / ".checked"));  // no script, no stamp

  twtest::write_script(d / "update.sh", "echo ran >> \"$(dirname \"$0\")/runs\"; echo loud; echo louder >&2");
  drevel::checkForUpdateIn(d.path(), false, now);  // no stamp yet: runs
  EXPECT_EQ(stampAge(), seconds(0));
  setStamp(seconds(600));
  drevel::checkForUpdateIn(d.path(), false, floor<seconds>(now));
  EXPECT_EQ(stampAge(), seconds(600));  // too young
  drevel::checkForUpdateIn(d.path(), true, now);
  EXPECT_EQ(stampAge(), seconds(0));  // at launch whatever its age
  setStamp(seconds(1500));
  // The limit is 1500 s and a stamp of exactly that age is still too young; at 1501 s the script
  // runs. With the unrounded now, 1500 could become 1500.7 and the script would run.
  drevel::checkForUpdateIn(d.path(), false, floor<seconds>(now));
  EXPECT_EQ(stampAge(), seconds(1500));
  setStamp(seconds(1501));
  drevel::checkForUpdateIn(d.path(), false, floor<seconds>(now));
  EXPECT_EQ(stampAge(), seconds(0));
  // The stamp stays empty, even though the script prints on both streams: its modification time is
  // all that is used.
  EXPECT_EQ(twtest::read_file(d / ".checked"), "");

  // Three runs were started; they were not waited for.
  twtest::waitFor([&] { return twtest::read_file(d / "runs") == "ran\nran\nran\n"; }, 30);
  // One line each for the missing stamp, the launch and the age of 1501 s. The calls at 600 s and
  // 1500 s must add none.
  EXPECT_EQ(twtest::read_file(d / "runs"), "ran\nran\nran\n");
}

// Started in a Wayland session the panel says once, on standard error and as a desktop notice,
// which drags it cannot follow there; in an X11 session it says nothing of it.
TEST(Instance, AWaylandSessionIsToldWhichDragsCannotBeFollowed) {
  const std::string text =
      "In a Wayland session Tarnwick Drevel can't follow drags that start in Wayland programs; drags from X11 "
      "programs still show the drops.";
  // The session holds the variables added for the panel, debug switches its diagnostics on, and
  // told says whether the warning is expected. The third case shows that the warning does not
  // depend on diagnostics.
  struct Case {
    const char* what;
    std::vector<std::string> session;
    bool debug, told;
  } cases[] = {
      {"WAYLAND_DISPLAY", {"WAYLAND_DISPLAY=wayland-0"}, true, true},
      {"XDG_SESSION_TYPE", {"XDG_SESSION_TYPE=wayland"}, true, true},
      {"without diagnostics", {"WAYLAND_DISPLAY=wayland-1", "XDG_SESSION_TYPE=wayland"}, false, true},
      {"an X11 session", {"XDG_SESSION_TYPE=x11"}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory and display for each case, so no lock, log or notice carries over from the
    // one before.
    TempDir d;
    fs::create_directories(d / "run");
    fs::permissions(d / "run", fs::perms::owner_all);
    fs::create_directories(d / "bin");
    // Stands in for the desktop's notifier. The shell's printf repeats its format for each
    // argument, so every argument lands in its own brackets and a wrongly split text would show.
    twtest::write_script(d / "bin/notify-send", "printf '[%s]' \"$@\" >> '" + (d / "notices") + "'\necho >> '" +
                                                     (d / "notices") + "'");
    twtest::VirtualDisplay x;
    ASSERT_TRUE(x.ok());
    // The -u options clear what the session running the tests may have set, or the X11 case could
    // look like Wayland. env(1) wants options first, then assignments, then the command, so the
    // order of these pushes matters. The fake's directory leads PATH to hide a real notify-send.
    std::vector<std::string> argv{"/usr/bin/env", "-u", "WAYLAND_DISPLAY", "-u", "XDG_SESSION_TYPE", "-u",
                                  "TW_DREVEL_DEBUG", "PATH=" + (d / "bin") + ":" + std::getenv("PATH"),
                                  "XDG_RUNTIME_DIR=" + d / "run"};
    argv.insert(argv.end(), c.session.begin(), c.session.end());
    if (c.debug) argv.push_back("TW_DREVEL_DEBUG=1");
    argv.push_back(TW_DREVEL);
    twtest::Background panel(argv, {}, d / "panel.log");
    const auto log = [&] { return twtest::read_file(d / "panel.log"); };
    const std::string notice = "[-a][Tarnwick Drevel][--][Tarnwick Drevel][" + text + "]\n";
    if (c.told) {
      // The fake notifier writes its line in two steps: wait for the whole line.
      ASSERT_TRUE(twtest::waitFor([&] { return twtest::exists(d / "notices") && twtest::read_file(d / "notices") == notice; }, 60))
          << (twtest::exists(d / "notices") ? twtest::read_file(d / "notices") : std::string()) << log();
    }
    // The ready line is awaited just where diagnostics are on. For the X11 case it is the one sign
    // that start-up is over; without it, the check for silence could pass before the panel had a
    // chance to speak.
    if (c.debug) {
      ASSERT_TRUE(twtest::waitFor([&] { return log().find("page: {\"type\":\"ready\"}") != std::string::npos; }, 60))
          << log();
    }
    const std::string all = log();
    const size_t at = all.find(text + "\n");
    EXPECT_EQ(at != std::string::npos, c.told) << all;
    // The second search starts one character further on, so it can find just a repeat.
    if (at != std::string::npos) {
      EXPECT_EQ(all.find(text, at + 1), std::string::npos) << "said twice: " << all;
    }
    EXPECT_TRUE(panel.running()) << all;
    if (c.told) {
      EXPECT_EQ(twtest::read_file(d / "notices"), notice) << "one notice only";
    } else {
      // The fake creates this file at its first call, so its absence means that no notice was
      // sent.
      EXPECT_FALSE(twtest::exists(d / "notices"));
    }
  }
}
