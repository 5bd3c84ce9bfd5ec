// Outputs under pressure: many runs at once on one input, names taken while a tool works, a full
// disk, and runs stopped by a signal. Results are read back with tools of their own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "support.hpp"

using namespace twtest;

namespace {

constexpr const char* SEP = " \u00B7 ";

// Gone, or ended and waiting to be reaped by whoever adopted it.
bool process_gone(pid_t pid) {
  if (kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::string stat = exists("/proc/" + std::to_string(pid) + "/stat") ? read_file("/proc/" + std::to_string(pid) + "/stat") : "";
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Processes whose command line mentions `text` (a test's own folder).
std::vector<pid_t> processes_mentioning(const std::string& text) {
  std::vector<pid_t> found;
  for (const auto& entry : list_dir("/proc")) {
    if (entry.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(entry);
    std::string cmdline = exists("/proc/" + entry + "/cmdline") ? read_file("/proc/" + entry + "/cmdline") : "";
    if (cmdline.find(text) != std::string::npos && !process_gone(pid)) found.push_back(pid);
  }
  return found;
}

// A PDF of one page object whose page tree says something else; the cross-reference table is right.
std::string pdf_with_pages(const std::string& pages) {
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> at;
  auto object = [&](const std::string& body) {
    at.push_back(out.size());
    out += std::to_string(at.size()) + " 0 obj\n" + body + "\nendobj\n";
  };
  object("<< /Type /Catalog /Pages 2 0 R >>");
  object(pages);
  object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>");
  size_t xref = out.size();
  out += "xref\n0 4\n0000000000 65535 f \n";
  for (size_t offset : at) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    out += line;
  }
  out += "trailer\n<< /Size 4 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// Names in `folder` that a run of ours might leave behind.
std::vector<std::string> leftovers(const std::string& folder) {
  std::vector<std::string> found;
  for (const auto& name : list_dir(folder))
    if (name.starts_with('.') || name.starts_with("tw-")) found.push_back(name);
  return found;
}

// Whether an independent reader opens the file whole as what its extension says.
bool reads_whole(const std::string& path) {
  std::string ext = path.substr(path.rfind('.') + 1);
  if (ext == "pdf") return tool("qpdf", {"--check", path}).status == 0;
  if (ext == "flac" || ext == "mp3" || ext == "mov" || ext == "m4a" || ext == "mp4") {
    auto r = tool("ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path});
    return r.status == 0 && r.err.empty() && !r.out.empty();
  }
  if (ext == "icns") {
    std::string data = read_file(path);
    return data.size() > 8 && data.substr(0, 4) == "icns";
  }
  return !identify(path).empty();
}

struct Outputs : testing::Test {
  TempDir dir, tmp, fakes;
  std::string path = std::string(TW_PLATFORM) + ":/usr/bin:/bin";

  RunOptions options() const { return {.env = {{"TMPDIR", tmp.path()}, {"PATH", path}}}; }
  twtest::Run tw(const std::vector<std::string>& args) const { return run(TW_CONVERT, args, options()); }
  void fake_first() { path = fakes.path() + ":" + path; }

  // Small real inputs, made by ImageMagick, ffmpeg and qpdf.
  void make_inputs() {
    magick({"-size", "300x200", "xc:gray", "+noise", "Random", dir / "photo.png"});
    magick({"-size", "1200x900", "xc:gray", "+noise", "Random", "-quality", "95", dir / "big.jpg"});
    // Noise, so that no lossless copy of it is small.
    ffmpeg({"-f", "lavfi", "-i", "anoisesrc=duration=3:sample_rate=44100", "-ac", "2", dir / "tone.wav"});
    // At a high rate, so that a compressed copy is smaller.
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=640x480:rate=25:duration=1", "-f", "lavfi", "-i", "sine=duration=1",
            "-c:v", "libx264", "-b:v", "4M", "-c:a", "aac", "-shortest", dir / "clip.mp4"});
    magick({"-size", "400x300", "xc:white", "+noise", "Random", "-quality", "100", dir / "page.jpg"});
    auto pdf = tool("img2pdf", {dir / "page.jpg", dir / "page.jpg", "-o", dir / "book.pdf"});
    ASSERT_EQ(pdf.status, 0) << pdf.err;
  }
  // A word processor document, made by LibreOffice from plain text.
  void make_document() {
    TempDir profile;
    write_file(dir / "memo.txt", "A memo of one line.\n");
    auto r = tool("soffice", {"-env:UserInstallation=file://" + profile.path(), "--headless", "--convert-to", "docx",
                              "--outdir", dir.path(), dir / "memo.txt"});
    ASSERT_TRUE(exists(dir / "memo.docx")) << r.err;
    std::remove((dir / "memo.txt").c_str());
  }
  void ffmpeg(const std::vector<std::string>& args) {
    std::vector<std::string> full{"-nostdin", "-v", "error", "-y"};
    full.insert(full.end(), args.begin(), args.end());
    auto r = tool("ffmpeg", full);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  void TearDown() override { EXPECT_EQ(list_dir(tmp.path()), std::vector<std::string>{}); }
};

// Fills what is left of the disk, then gives `left` bytes back.
void fill_leaving(const twtest::SmallDisk& disk, off_t left) {
  std::string fill = disk / "fill";
  std::remove(fill.c_str());
  FILE* f = std::fopen(fill.c_str(), "w");
  ASSERT_NE(f, nullptr);
  const std::string chunk(4096, 'x');
  off_t written = 0;
  while (std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size() && std::fflush(f) == 0) written += 4096;
  std::fclose(f);
  ASSERT_GT(written, left);
  ASSERT_EQ(truncate(fill.c_str(), written - left), 0);
}

struct Road {
  const char* name;
  std::vector<std::string> args;  // before the input
  const char* input;
};

const Road ROADS[] = {
    {"picture", {"--to", "jpg"}, "photo.png"},
    {"audio", {"--to", "flac"}, "tone.wav"},
    {"mp3", {"--to", "mp3"}, "tone.wav"},
    {"video", {"--to", "mov"}, "clip.mp4"},
    {"heic", {"--to", "heic"}, "photo.png"},
    {"icns", {"--to", "icns"}, "photo.png"},
    {"pdf", {"--to", "pdf"}, "photo.png"},
    {"compress picture", {"--compress", "auto"}, "big.jpg"},
    {"compress audio", {"--compress", "auto"}, "tone.wav"},
    {"compress video", {"--compress", "480"}, "clip.mp4"},
    {"compress pdf", {"--compress", "auto"}, "book.pdf"},
    {"pdf pages", {"--to", "png"}, "book.pdf"},
    {"office", {"--to", "pdf"}, "memo.docx"},
};

}  // namespace

TEST_F(Outputs, ManyRunsAtOnceEachNameADistinctWholeFile) {
  make_inputs();
  make_document();
  constexpr int RUNS = 20;
  for (const auto& road : ROADS) {
    auto before = list_dir(dir.path());
    std::vector<twtest::Run> runs(RUNS);
    std::vector<std::thread> threads;
    auto args = road.args;
    args.push_back(dir / road.input);
    for (auto& r : runs) threads.emplace_back([&] { r = tw(args); });
    for (auto& t : threads) t.join();

    std::set<std::string> named;
    for (const auto& r : runs) {
      ASSERT_EQ(r.status, 0) << road.name << ": " << r.err;
      ASSERT_NE(r.out.find(SEP), std::string::npos) << road.name << ": " << r.out;
      std::string name = r.out.substr(0, r.out.find(SEP));
      EXPECT_TRUE(named.insert(name).second) << road.name << ": " << name << " reported twice";
      std::string made = dir / name;
      if (road.name == std::string("pdf pages")) {
        auto pages = list_dir(made);
        EXPECT_EQ(pages, (std::vector<std::string>{"1.png", "2.png"})) << name;
        for (const auto& p : pages) EXPECT_TRUE(reads_whole(made + "/" + p)) << name << "/" << p;
      } else {
        EXPECT_TRUE(reads_whole(made)) << road.name << ": " << name;
      }
    }
    EXPECT_EQ(list_dir(dir.path()).size(), before.size() + RUNS) << road.name;
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{}) << road.name;
    // The next road starts from the inputs alone.
    for (const auto& name : named) tool("rm", {"-rf", dir / name});
  }
}

TEST_F(Outputs, ANameTakenWhileAToolWorksSurvivesTheToolsFailure) {
  make_inputs();
  // Every tool writes part of its output, says so, waits for the test and then fails.
  const std::string body =
      "out=; prev=; for a; do case \"$prev\" in -o|--out) out=$a;; esac; prev=$a; done\n"
      "[ -n \"$out\" ] || out=$a\n"
      "echo partial > \"$out\"\n"
      "touch '" + (fakes / "working") + "'\n"
      "while [ ! -e '" + (fakes / "go") + "' ]; do sleep 0.05; done\n"
      "echo 'the tool gave up' >&2; exit 1";
  for (const char* t : {"afconvert", "avconvert", "sips", "iconutil", "osascript"}) write_script(fakes / t, body);
  fake_first();
  const struct {
    Road road;
    const char* planted;
  } cases[] = {
      {{"audio", {"--to", "flac"}, "tone.wav"}, "tone.flac"},
      {{"mp3", {"--to", "mp3"}, "tone.wav"}, "tone.mp3"},
      {{"video", {"--to", "mov"}, "clip.mp4"}, "clip.mov"},
      {{"heic", {"--to", "heic"}, "photo.png"}, "photo.heic"},
      {{"icns", {"--to", "icns"}, "photo.png"}, "photo.icns"},
      {{"compress audio", {"--compress", "auto"}, "tone.wav"}, "tone small.m4a"},
      {{"compress video", {"--compress", "480"}, "clip.mp4"}, "clip small.mp4"},
      {{"compress pdf", {"--compress", "auto"}, "book.pdf"}, "book small.pdf"},
      {{"office", {"--to", "pdf"}, "memo.docx"}, "memo.pdf"},
      {{"join", {"--to", "pdf", dir / "book.pdf"}, "photo.png"}, "book 2.pdf"},
  };
  make_document();
  for (const auto& c : cases) {
    std::remove((fakes / "working").c_str());
    std::remove((fakes / "go").c_str());
    auto args = c.road.args;
    args.push_back(dir / c.road.input);
    twtest::Run r;
    std::thread runner([&] { r = tw(args); });
    bool working = waitFor([&] { return exists(fakes / "working"); }, 120);
    write_file(dir / c.planted, "mine");
    write_file(fakes / "go", "");
    runner.join();
    ASSERT_TRUE(working) << c.road.name;
    EXPECT_EQ(r.status, 1) << c.road.name;
    EXPECT_GT(r.err.size(), 1u) << c.road.name;
    EXPECT_EQ(read_file(dir / c.planted), "mine") << c.road.name;
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{}) << c.road.name;
    std::remove((dir / c.planted).c_str());
  }
}

TEST_F(Outputs, AFullDiskFailsEveryRoadAndKeepsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  twtest::SmallDisk small("4M");
  ASSERT_TRUE(small.mounted()) << small.error();
  {
    // Made elsewhere, then copied onto the small disk.
    make_inputs();
    for (const char* in : {"photo.png", "big.jpg", "tone.wav", "clip.mp4", "book.pdf"})
      write_file(small / in, read_file(dir / in));
  }
  // Every output of these roads is larger than what is left.
  fill_leaving(small, 16384);
  auto before = list_dir(small.path());
  const Road roads[] = {
      {"picture", {"--to", "jpg"}, "photo.png"},     {"audio", {"--to", "flac"}, "tone.wav"},
      {"mp3", {"--to", "mp3"}, "tone.wav"},          {"video", {"--to", "mov"}, "clip.mp4"},
      {"heic", {"--to", "heic"}, "photo.png"},       {"icns", {"--to", "icns"}, "photo.png"},
      {"pdf", {"--to", "pdf"}, "big.jpg"},           {"compress picture", {"--compress", "1080"}, "big.jpg"},
      {"compress audio", {"--compress", "auto"}, "tone.wav"},
      {"compress video", {"--compress", "480"}, "clip.mp4"},
      {"pdf pages", {"--to", "png"}, "book.pdf"},
  };
  for (const auto& road : roads) {
    auto args = road.args;
    args.push_back(small / road.input);
    auto r = tw(args);
    EXPECT_EQ(r.status, 1) << road.name << ": " << r.out;
    EXPECT_EQ(r.out, "") << road.name;
    // The disk's words, the export roads' too; a page picture that cannot be written is left out
    // without a word, so no page at all is the pages road's own failure.
    if (road.name == std::string("pdf pages"))
      EXPECT_TRUE(r.err.starts_with(std::string(road.input) + ": ")) << road.name << ": " << r.err;
    else
      EXPECT_EQ(r.err, std::string(road.input) + ": No space left on device (os error 28)\n") << road.name;
    EXPECT_EQ(list_dir(small.path()), before) << road.name;
  }
}

TEST_F(Outputs, OnAFullDiskTheWritersRefuseInTheDisksWords) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  twtest::SmallDisk small("16M");
  ASSERT_TRUE(small.mounted()) << small.error();
  // Noise, so that no road makes a copy small enough to fit.
  magick({"-size", "600x450", "xc:gray", "+noise", "Random", "-quality", "95", dir / "p.jpg"});
  magick({"-size", "2000x1500", "xc:gray", "+noise", "Random", "-quality", "90", dir / "big.jpg"});
  magick({"-size", "900x700", "xc:gray", "+noise", "Random", "-quality", "95", small / "med.jpg"});
  for (auto [pdf, pages] : {std::pair{"a.pdf", "p.jpg"}, {"b.pdf", "p.jpg"}, {"photos.pdf", "big.jpg"}})
    ASSERT_EQ(tool("img2pdf", {dir / pages, dir / pages, "-o", small / pdf}).status, 0) << pdf;
  ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=4:sample_rate=44100", "-ac", "2", small / "short.wav"});
  const Road roads[] = {
      {"join", {"--to", "pdf", small / "a.pdf"}, "b.pdf"},
      {"picture and PDF", {"--to", "pdf"}, "med.jpg"},
      {"compress into a box", {"--compress", "1080"}, "photos.pdf"},
      {"compress under a size", {"--compress", "1KB"}, "a.pdf"},
      {"raw AAC", {"--to", "aac"}, "short.wav"},
      {"picture", {"--to", "png"}, "med.jpg"},
      {"PDF pages as PNG", {"--to", "png"}, "a.pdf"},
      {"PDF pages as JPEG", {"--to", "jpg"}, "a.pdf"},
  };
  for (off_t left : {8192, 65536}) {
    fill_leaving(small, left);
    auto before = list_dir(small.path());
    for (const auto& road : roads) {
      auto args = road.args;
      args.push_back(small / road.input);
      if (road.name == std::string("picture and PDF")) args.push_back(small / "a.pdf");
      // The message names the first input: the join's output goes beside it.
      std::string first = road.args.size() > 2 ? "a.pdf" : road.input;
      auto r = tw(args);
      SCOPED_TRACE(std::string(road.name) + " with " + std::to_string(left) + " bytes left");
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, first + ": No space left on device (os error 28)\n");
      EXPECT_EQ(list_dir(small.path()), before);
    }
  }
}

TEST_F(Outputs, AResultCutShortIsNoResultAndAFullDiskSaysSo) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  make_inputs();
  ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=4:sample_rate=44100", "-ac", "2", dir / "short.wav"});
  ffmpeg({"-i", dir / "short.wav", "-c:a", "aac", "-b:a", "192k", "-f", "adts", fakes / "whole.aac"});
  ffmpeg({"-i", dir / "short.wav", "-t", "0.35", "-c:a", "aac", "-b:a", "192k", "-f", "adts", fakes / "cut.aac"});
  write_file(fakes / "cut.pdf", read_file(dir / "book.pdf").substr(0, 20000));
  write_file(fakes / "cut.mp4", read_file(dir / "clip.mp4").substr(0, 20000));
  write_file(fakes / "whole.pdf", read_file(dir / "book.pdf"));
  write_file(fakes / "whole.mp4", read_file(dir / "clip.mp4"));
  // Tools that say they worked whatever they wrote: the copy of `made` at their output, its last
  // argument, is all there is.
  auto fake = [&](const char* tool, const std::string& made) {
    write_script(fakes / tool, "for out; do :; done; cat '" + made + "' > \"$out\" 2>/dev/null; exit 0");
  };
  fake_first();
  struct Case {
    const char* name;
    const char* tool;
    const char* made;  // the fake's output on a disk with room: `cut.{made}`; on a full one `whole.{made}`
    std::vector<std::string> args;
    const char* input;
    const char* damaged;
  };
  const Case cases[] = {
      {"join", "osascript", "pdf", {"--to", "pdf", dir / "book.pdf"}, "photo.png", "book.pdf: the pdf file came out damaged"},
      {"compress pdf", "osascript", "pdf", {"--compress", "auto"}, "book.pdf", "book.pdf: the pdf file came out damaged"},
      {"raw AAC cut at 0.35 s of 4 s", "afconvert", "aac", {"--to", "aac"}, "short.wav", "short.wav: the aac file came out damaged"},
      {"video", "avconvert", "mp4", {"--to", "mp4"}, "clip.mp4", "clip.mp4: the mp4 file came out damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake(c.tool, fakes / (std::string("cut.") + c.made));
    auto args = c.args;
    args.push_back(dir / c.input);
    auto before = list_dir(dir.path());
    auto r = tw(args);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.err, std::string(c.damaged) + "\n");
    EXPECT_EQ(list_dir(dir.path()), before);
  }
  // The same tools on a full disk: what they wrote ends where the disk did.
  twtest::SmallDisk small("8M");
  ASSERT_TRUE(small.mounted()) << small.error();
  for (const char* in : {"photo.png", "book.pdf", "short.wav", "clip.mp4"}) write_file(small / in, read_file(dir / in));
  fill_leaving(small, 8192);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " on a full disk");
    fake(c.tool, fakes / (std::string("whole.") + c.made));
    auto args = c.args;
    if (args.size() > 2) args.back() = small / "book.pdf";
    args.push_back(small / c.input);
    auto before = list_dir(small.path());
    auto r = tw(args);
    std::string name = std::string(c.damaged).substr(0, std::string(c.damaged).find(':'));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.err, name + ": No space left on device (os error 28)\n");
    EXPECT_EQ(list_dir(small.path()), before);
  }
}

namespace {

// tw-convert started in the background, its output thrown away.
pid_t start(const std::string& program, const std::vector<std::string>& args, const RunOptions& opts) {
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (!opts.env.contains(kv.substr(0, kv.find('=')))) env_store.push_back(kv);
  }
  for (const auto& [k, v] : opts.env)
    if (v) env_store.push_back(k + "=" + *v);
  std::vector<std::string> argv_store{program};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& s : argv_store) argv.push_back(s.data());
  for (auto& s : env_store) envp.push_back(s.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0), dup2(null, 1), dup2(null, 2);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

}  // namespace

TEST_F(Outputs, AStoppedRunLeavesNothingAndNoChildRunning) {
  make_inputs();
  make_document();
  // The slow part of each road is a helper the stand-ins start: it writes part of its output,
  // leaves its process id and sleeps.
  const std::string slow = "for last; do :; done\n"
                           "case \"$last\" in file:*) last=${last#file:};; esac\n"
                           "echo partial > \"$last\" 2>/dev/null\n"
                           "echo $$ > '" + (fakes / "pid") + "'\n"
                           "exec sleep 600";
  write_script(fakes / "ffmpeg", slow);
  // Its last argument is the document itself: it only waits.
  write_script(fakes / "soffice", "echo $$ > '" + (fakes / "pid") + "'\nexec sleep 600");
  fake_first();
  const Road roads[] = {
      {"video", {"--to", "mov"}, "clip.mp4"},
      // A video's sound: a WAV already in the MP3 road's own format is copied without ffmpeg.
      {"mp3", {"--to", "mp3"}, "clip.mp4"},
      {"office", {"--to", "pdf"}, "memo.docx"},
  };
  auto before = list_dir(dir.path());
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    for (const auto& road : roads) {
      std::remove((fakes / "pid").c_str());
      auto args = road.args;
      args.push_back(dir / road.input);
      pid_t pid = start(TW_CONVERT, args, options());
      ASSERT_GT(pid, 0);
      ASSERT_TRUE(waitFor([&] { return exists(fakes / "pid") && !read_file(fakes / "pid").empty(); }, 120))
          << road.name;
      pid_t helper = std::stoi(read_file(fakes / "pid"));
      kill(pid, sig);
      int status = 0;
      waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << road.name << " " << sig;
      EXPECT_TRUE(waitFor([&] { return process_gone(helper); }, 120)) << road.name << " " << sig;
      EXPECT_TRUE(waitFor([&] { return processes_mentioning(dir.path()).empty(); }, 120)) << road.name << " " << sig;
      EXPECT_EQ(list_dir(dir.path()), before) << road.name << " " << sig;
      EXPECT_EQ(list_dir(tmp.path()), std::vector<std::string>{}) << road.name << " " << sig;
    }
  }
}

// A PDF of no page gives its pages folder empty; a tree that counts pages it cannot give is a failure.
TEST_F(Outputs, APageTreeOfNoPageGivesAnEmptyFolderAndOneThatGivesNoPicturesIsAFailure) {
  ASSERT_EQ(tool("qpdf", {"--empty", fakes / "empty.pdf"}).status, 0);
  const std::string no_picture = "odd.pdf: no page of it could be made into a picture\n";
  const struct {
    const char* what;
    std::string pdf, out, err;
  } cases[] = {
      {"holds no page", pdf_with_pages("<< /Type /Pages /Kids [] /Count 0 >>"), "odd pages \u00B7 0 pictures\n", ""},
      {"made empty by qpdf", read_file(fakes / "empty.pdf"), "odd pages \u00B7 0 pictures\n", ""},
      {"lies about its count", pdf_with_pages("<< /Type /Pages /Kids [] /Count 3 >>"), "", no_picture},
      {"holds itself", pdf_with_pages("<< /Type /Pages /Kids [2 0 R] /Count 1 >>"), "", no_picture},
  };
  for (const auto& c : cases) {
    write_file(dir / "odd.pdf", c.pdf);
    auto r = tw({"--to", "png", dir / "odd.pdf"});
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1) << c.what;
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    if (c.err.empty()) {
      EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"odd pages", "odd.pdf"})) << c.what;
      EXPECT_TRUE(std::filesystem::is_directory(dir / "odd pages")) << c.what;
      EXPECT_EQ(list_dir(dir / "odd pages"), std::vector<std::string>{}) << c.what;
      std::filesystem::remove(dir / "odd pages");
    } else {
      EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"odd.pdf"}) << c.what;
    }
  }
}

TEST_F(Outputs, AStoppedPageRenderingLeavesNoPartialFolder) {
  make_inputs();
  // Many pages, so that the first pictures are there long before the last.
  std::vector<std::string> args{"--empty", "--pages"};
  for (int i = 0; i < 150; ++i) args.push_back(dir / "book.pdf");
  args.insert(args.end(), {"--", dir / "long.pdf"});
  ASSERT_EQ(tool("qpdf", args).status, 0);
  auto before = list_dir(dir.path());
  pid_t pid = start(TW_CONVERT, {"--to", "png", dir / "long.pdf"}, options());
  auto first_page = [&] {
    for (const auto& name : leftovers(dir.path()))
      if (exists(dir / name + "/long pages/1.png")) return true;
    return false;
  };
  ASSERT_TRUE(waitFor(first_page, 120));
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
  EXPECT_EQ(list_dir(dir.path()), before);
  EXPECT_TRUE(waitFor([&] { return processes_mentioning(dir.path()).empty(); }, 120));
}

TEST_F(Outputs, AfterARunKilledOutrightTheNextRunClearsWhatItLeft) {
  make_inputs();
  write_script(fakes / "ffmpeg", "echo $$ > '" + (fakes / "pid") + "'\nexec sleep 600");
  fake_first();
  pid_t pid = start(TW_CONVERT, {"--to", "mp3", dir / "clip.mp4"}, options());
  ASSERT_TRUE(waitFor([&] { return exists(fakes / "pid") && !read_file(fakes / "pid").empty(); }, 120));
  pid_t helper = std::stoi(read_file(fakes / "pid"));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  // Its stand-in ends with it, and takes the helper along.
  EXPECT_TRUE(waitFor([&] { return process_gone(helper); }, 120));
  // Left: its working folder beside the input.
  EXPECT_FALSE(leftovers(dir.path()).empty());
  path = std::string(TW_PLATFORM) + ":/usr/bin:/bin";
  auto r = tw({"--to", "jpg", dir / "photo.png"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

// The sweep takes what killed runs made and nothing else: a user's folder that looks like a
// working folder, a user's file that looks like a temporary item, and a leftover folder that got
// a file of the user's all stay, through the sweeps of a run that is killed too and of one that ends.
TEST_F(Outputs, TheSweepTakesOnlyWhatKilledRunsMade) {
  make_inputs();
  ASSERT_EQ(mkdir((dir / ".tw-99998-zzzzzz").c_str(), 0755), 0);
  write_file(dir / ".tw-99998-zzzzzz/important.txt", "mine");
  write_file(tmp / "tw-convert-99998.jpg", "mine too");
  write_script(fakes / "ffmpeg", "echo $$ >> '" + (fakes / "pids") + "'\nexec sleep 600");
  fake_first();
  std::vector<std::string> left;  // the killed runs' working folders
  for (int run = 1; run <= 2; ++run) {
    const auto before = leftovers(dir.path());
    pid_t pid = start(TW_CONVERT, {"--to", "mp3", dir / "clip.mp4"}, options());
    auto started = [&] {
      const std::string pids = exists(fakes / "pids") ? read_file(fakes / "pids") : "";
      return std::count(pids.begin(), pids.end(), '\n') == run;
    };
    ASSERT_TRUE(waitFor(started, 120));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    for (const auto& name : leftovers(dir.path()))
      if (std::find(before.begin(), before.end(), name) == before.end()) left.push_back(name);
    ASSERT_EQ(left.size(), static_cast<size_t>(run)) << "no working folder left by run " << run;
    // The first leftover gets a file of the user's before the second run sweeps.
    if (run == 1) write_file(dir / left[0] + "/notes.txt", "mine as well");
  }
  std::istringstream pids(read_file(fakes / "pids"));
  for (pid_t helper; pids >> helper;) EXPECT_TRUE(waitFor([&] { return process_gone(helper); }, 120));
  EXPECT_GT(list_dir(tmp.path()).size(), 1u) << "the second run's mark in the temporary folder";
  const auto first_left = list_dir(dir / left[0]);

  path = std::string(TW_PLATFORM) + ":/usr/bin:/bin";
  auto r = tw({"--to", "jpg", dir / "photo.png"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> kept = {".tw-99998-zzzzzz", left[0]};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(leftovers(dir.path()), kept);
  EXPECT_EQ(read_file(dir / ".tw-99998-zzzzzz/important.txt"), "mine");
  EXPECT_EQ(list_dir(dir / left[0]), first_left);
  EXPECT_EQ(read_file(dir / left[0] + "/notes.txt"), "mine as well");
  EXPECT_EQ(list_dir(tmp.path()), std::vector<std::string>{"tw-convert-99998.jpg"});
  std::remove((tmp / "tw-convert-99998.jpg").c_str());
}
