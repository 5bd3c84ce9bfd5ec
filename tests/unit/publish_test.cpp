#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>

#include "engine/cleanup.hpp"
#include "engine/picture.hpp"
#include "engine/publish.hpp"
#include "support.hpp"

using namespace tw;
using twtest::list_dir;
using twtest::TempDir;
using twtest::write_file;

namespace {

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string tiny_png() {
  auto png = encode_png(*Raster::make(3, 2, Layout::Rgb8), false);
  return std::string(png->begin(), png->end());
}

}  // namespace

TEST(Publish, TakesTheNameFreeAtTheEndNotTheOneFreeAtTheStart) {
  TempDir d;
  write_file(d / "a.wav", "in");
  auto first = Pending::beside(d / "a.wav", "", "flac");
  auto second = Pending::beside(d / "a.wav", "", "flac");
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->write(bytes_of("one")));
  ASSERT_TRUE(second->write(bytes_of("two")));
  // Someone else takes the name while both are being made.
  write_file(d / "a.flac", "theirs");
  EXPECT_EQ(second->publish(Check::Written), d / "a 2.flac");
  EXPECT_EQ(first->publish(Check::Written), d / "a 3.flac");
  EXPECT_EQ(twtest::read_file(d / "a.flac"), "theirs");
  EXPECT_EQ(twtest::read_file(d / "a 2.flac"), "two");
  EXPECT_EQ(twtest::read_file(d / "a 3.flac"), "one");
  EXPECT_EQ(list_dir(d.path()), (std::vector<std::string>{"a 2.flac", "a 3.flac", "a.flac", "a.wav"}));
}

TEST(Publish, FailuresLeaveOnlyWhatWasThere) {
  TempDir d;
  write_file(d / "a.mp4", "not a video");
  write_file(d / "a.mov", "theirs");
  struct Case {
    const char* what;
    std::string content;  // empty: nothing is written at all
    Check check;
    const char* error;
  };
  const Case cases[] = {
      {"nothing written", "", Check::Written, "no mov file came out"},
      {"empty", std::string(), Check::Written, "the mov file came out empty"},
      {"not a container", "garbage bytes", Check::Media, "the mov file came out damaged"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto p = Pending::beside(d / "a.mp4", "", "mov");
    ASSERT_TRUE(p) << c.what;
    if (i > 0) {
      ASSERT_TRUE(p->write(bytes_of(c.content))) << c.what;
    }
    auto published = p->publish(c.check);
    ASSERT_FALSE(published) << c.what;
    EXPECT_EQ(published.error(), c.error) << c.what;
    EXPECT_EQ(list_dir(d.path()), (std::vector<std::string>{"a.mov", "a.mp4"})) << c.what;
  }
  {
    auto dropped = Pending::beside(d / "a.mp4", "", "mov");
    ASSERT_TRUE(dropped && dropped->write(bytes_of("part")));
  }
  EXPECT_EQ(list_dir(d.path()), (std::vector<std::string>{"a.mov", "a.mp4"}));
  EXPECT_EQ(twtest::read_file(d / "a.mov"), "theirs");
}

TEST(Publish, FoldersClaimTheirNamesLikeFiles) {
  TempDir d;
  write_file(d / "book.pdf", "%PDF");
  ASSERT_EQ(mkdir((d / "book pages").c_str(), 0755), 0);
  auto p = Pending::beside(d / "book.pdf", " pages", "");
  ASSERT_TRUE(p);
  EXPECT_FALSE(Pending::beside(d / "book.pdf", " pages", "")->publish(Check::Folder));
  write_file(p->path() + "/1.png", tiny_png());
  EXPECT_EQ(p->publish(Check::Folder), d / "book pages 2");
  EXPECT_EQ(list_dir(d / "book pages 2"), std::vector<std::string>{"1.png"});
  EXPECT_EQ(list_dir(d.path()), (std::vector<std::string>{"book pages", "book pages 2", "book.pdf"}));
  // Only where a folder may hold nothing does an empty one get its name; an empty file never passes.
  auto none = Pending::beside(d / "book.pdf", " pages", "");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->publish(Check::AnyFolder), d / "book pages 3");
  EXPECT_TRUE(list_dir(d / "book pages 3").empty());
  auto blank = Pending::beside(d / "book.pdf", " pages", "");
  ASSERT_TRUE(blank);
  write_file(blank->path() + "/1.png", "");
  EXPECT_EQ(blank->publish(Check::AnyFolder).error(), "1.png came out empty");
  EXPECT_EQ(list_dir(d.path()), (std::vector<std::string>{"book pages", "book pages 2", "book pages 3", "book.pdf"}));
}

TEST(Publish, AnOutputTakesThePlaceOfALinkThatLeadsNowhereAndOfNothingElse) {
  TempDir d;
  write_file(d / "a.wav", "in");
  // The output replaces the link; the link's target is never made, also for a relative link.
  for (const char* target : {"/nonexistent/dir/x.flac", "missing.flac"}) {
    ASSERT_EQ(symlink(target, (d / "a.flac").c_str()), 0);
    EXPECT_EQ(publish_bytes(d / "a.wav", "", "flac", bytes_of("one"), Check::Written), d / "a.flac") << target;
    struct stat st;
    ASSERT_EQ(lstat((d / "a.flac").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << target;
    EXPECT_EQ(twtest::read_file(d / "a.flac"), "one");
    EXPECT_EQ(list_dir(d.path()), (std::vector<std::string>{"a.flac", "a.wav"})) << target;
    std::remove((d / "a.flac").c_str());
  }
  // A folder of pages does the same.
  ASSERT_EQ(symlink("nowhere", (d / "a pages").c_str()), 0);
  auto pages = Pending::beside(d / "a.wav", " pages", "");
  ASSERT_TRUE(pages);
  write_file(pages->path() + "/1.png", tiny_png());
  EXPECT_EQ(pages->publish(Check::Folder), d / "a pages");
  EXPECT_EQ(list_dir(d / "a pages"), std::vector<std::string>{"1.png"});

  // What appears at the name between the choice and the move is never replaced: the swap that
  // would take its place is undone, and the output stays where it was.
  TempDir work;
  write_file(d / "real.flac", "theirs");
  write_file(d / "target", "their target");
  ASSERT_EQ(symlink((d / "target").c_str(), (d / "live.flac").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (d / "dead.flac").c_str()), 0);
  const struct {
    const char* name;
    LinkPlace place;
  } cases[] = {{"real.flac", LinkPlace::Kept}, {"live.flac", LinkPlace::Kept}, {"dead.flac", LinkPlace::Taken}};
  for (const auto& c : cases) {
    write_file(work / "out", "ours");
    EXPECT_EQ(take_place_of_dead_link(work / "out", d / c.name), c.place) << c.name;
    EXPECT_EQ(twtest::exists(work / "out"), c.place == LinkPlace::Kept) << c.name;
  }
  EXPECT_EQ(twtest::read_file(d / "real.flac"), "theirs");
  EXPECT_EQ(twtest::read_file(d / "live.flac"), "their target");
  EXPECT_EQ(twtest::read_file(d / "target"), "their target");
  EXPECT_EQ(twtest::read_file(d / "dead.flac"), "ours");
  EXPECT_FALSE(twtest::exists(d / "nowhere"));
}

TEST(Publish, AGateOnTheThreadIsWaitedForJustBeforeTheNameIsTaken) {
  TempDir d;
  write_file(d / "a.wav", "in");
  struct Gate : PublishGate {
    std::string folder;
    std::vector<std::vector<std::string>> seen;  // what the folder held at each turn
    void wait_turn() override { seen.push_back(list_dir(folder)); }
  } gate;
  gate.folder = d.path();
  set_publish_gate(&gate);
  EXPECT_EQ(publish_bytes(d / "a.wav", "", "flac", bytes_of("one")), d / "a.flac");
  set_publish_gate(nullptr);
  EXPECT_EQ(publish_bytes(d / "a.wav", "", "flac", bytes_of("two")), d / "a 2.flac");
  ASSERT_EQ(gate.seen.size(), 1u);
  ASSERT_EQ(gate.seen[0].size(), 2u);  // the input and the pending folder, no output yet
  EXPECT_EQ(gate.seen[0][1], "a.wav");
  EXPECT_TRUE(gate.seen[0][0].starts_with(".tw-")) << gate.seen[0][0];
}

namespace {

std::string first_line(const std::string& path) {
  std::string text = twtest::read_file(path);
  return text.substr(0, text.find('\n'));
}

// Who made a mark, as the mark says it: machine, boot, process id namespace, process and its start.
struct Maker {
  std::string machine = first_line("/etc/machine-id"), boot = first_line("/proc/sys/kernel/random/boot_id");
  std::string pid_ns = std::filesystem::read_symlink("/proc/self/ns/pid").string();
  long long pid = getpid();
  unsigned long long start = start_of(getpid());

  static unsigned long long start_of(pid_t pid) {
    std::string stat = twtest::read_file("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22; ++i) fields >> field;
    return std::stoull(field);
  }
  // The mark's bytes, listing `names`.
  std::string mark(const std::vector<std::string>& names) const {
    std::string text = "tarnwick-run " + machine + " " + boot + " " + pid_ns + " " + std::to_string(pid) + " " +
                       std::to_string(start) + '\0';
    for (const auto& n : names) text += n + '\0';
    return text;
  }
};

// A process id that is surely free: a child that has ended and been reaped.
pid_t gone_pid() {
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  return gone;
}

}  // namespace

// A working folder goes only when its mark proves it a run's of this machine that is over, and it
// holds nothing the run did not list.
TEST(Leftovers, AWorkingFolderGoesOnlyWithItsRunsMarkAndNothingForeign) {
  const pid_t gone = gone_pid();
  Maker dead;
  dead.pid = gone;
  struct Case {
    const char* what;
    std::function<void(Maker&)> maker;  // changes to the dead run's mark
    bool mark = true;
    std::vector<std::string> extra;  // put in the folder beside what the run listed
    bool cleared;
  };
  const Case cases[] = {
      {"a run that is gone", [](Maker&) {}, true, {}, true},
      {"a run of an earlier boot of this machine", [](Maker& m) { m.pid = getpid(), m.boot = "an-earlier-boot"; }, true, {}, true},
      {"a live process with another start: its id was taken again", [](Maker& m) { m.pid = getpid(), m.start += 1; }, true, {}, true},
      {"a run that is still going", [](Maker& m) { m = Maker(); }, true, {}, false},
      {"another machine's run", [](Maker& m) { m.boot = "another-boot", m.machine = "another-machine"; }, true, {}, false},
      {"a run seen from another process id namespace", [](Maker& m) { m.pid_ns = "pid:[1]"; }, true, {}, false},
      {"no mark", [](Maker&) {}, false, {}, false},
      {"a file the run did not make", [](Maker&) {}, true, {"important.txt"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    Maker m = dead;
    c.maker(m);
    const std::string folder = d / (".tw-" + std::to_string(m.pid) + "-aB3dE9");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    write_file(folder + "/photo.png", "half");
    if (c.mark) write_file(folder + "/tw-convert-" + std::to_string(m.pid) + ".run", m.mark({"photo.png", ".photo.png.tw-1-x"}));
    for (const auto& name : c.extra) write_file(folder + "/" + name, "mine");
    write_file(d / "photo.jpg", "input");
    clear_leftovers(d.path());
    EXPECT_EQ(list_dir(d.path()).size(), c.cleared ? 1u : 2u);
  }
  // A mark that is no mark of ours, or names another run than the folder does.
  for (const auto& [what, text] : {std::pair{"garbage", std::string("tarnwick-run nothing here")},
                                   std::pair{"another process's mark", Maker().mark({"photo.png"})}}) {
    SCOPED_TRACE(what);
    TempDir d;
    const std::string folder = d / (".tw-" + std::to_string(gone) + "-aB3dE9");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    write_file(folder + "/photo.png", "half");
    write_file(folder + "/tw-convert-" + std::to_string(gone) + ".run", text);
    clear_leftovers(d.path());
    EXPECT_EQ(list_dir(d.path()), std::vector<std::string>{".tw-" + std::to_string(gone) + "-aB3dE9"});
  }
}

// In a shared folder a run's mark lists its items: those go with the mark once the run is over,
// and names alike that it did not list stay.
TEST(Leftovers, ItemsListedByARunThatIsOverGoWithItsMark) {
  const pid_t gone = gone_pid();
  Maker dead, live;
  dead.pid = gone;
  const std::string g = std::to_string(gone), me = std::to_string(getpid());
  TempDir d;
  write_file(d / ("tw-convert-" + g + ".jpg"), "old");
  ASSERT_EQ(mkdir((d / ("tw-convert-" + g + "-join")).c_str(), 0700), 0);
  write_file(d / ("tw-convert-" + g + "-join/1.pdf"), "old");
  write_file(d / ("tw-convert-" + g + ".wav"), "not listed");
  write_file(d / ("tw-convert-" + g + ".run"), dead.mark({"tw-convert-" + g + ".jpg", "tw-convert-" + g + "-join", "../keep.txt"}));
  write_file(d / ("tw-convert-" + me + ".png"), "live");
  write_file(d / ("tw-convert-" + me + ".run"), live.mark({"tw-convert-" + me + ".png"}));
  write_file(d / "keep.txt", "mine");
  clear_leftovers(d.path());
  std::vector<std::string> kept = {"keep.txt", "tw-convert-" + g + ".wav", "tw-convert-" + me + ".png",
                                    "tw-convert-" + me + ".run"};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(list_dir(d.path()), kept);
}
