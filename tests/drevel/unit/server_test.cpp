// Tool window addresses, sizes and places, and the page server's routes with test requests.
#include <gtest/gtest.h>
#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "kit/screen.hpp"
#include "pane/pane.hpp"
#include "panel/kinds.hpp"
#include "panel/start.hpp"
#include "support.hpp"

using drevel::Pane;
using drevel::Reply;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// The part before the colon picks the page and the last part after it the tool or job: pdf:a:b
// asks for b, and pdf: falls back to pdf. For edit the first file's kind decides among the media,
// pdf and image pages, and the ids and names lists appear only when there are several files.
TEST(PaneAddress, PagesForToolIds) {
  struct Case {
    std::string tool;
    std::vector<std::string> files;
    bool automatic;
    std::string address;
    drevel::Size size, least;
  };
  // Names are joined with commas, so each is percent-encoded first; even the dot and the hyphen
  // are, as in Photo%201%2Ejpg, and letters beyond ASCII go byte by byte as UTF-8.
  const std::vector<Case> cases = {
      {"compress", {"/u/Photo 1.jpg", "/u/b.png"}, false,
       "tarnwick://app/editors/review.html?op=compress&ids=0,1&names=Photo%201%2Ejpg,b%2Epng&kinds=image,image&glass=1",
       {380, 560}, {340, 440}},
      {"convert:docx", {"/u/notes.txt"}, true,
       "tarnwick://app/editors/convert.html?to=docx&ids=0&names=notes%2Etxt&kinds=text&glass=1&auto=1", {340, 170},
       {340, 170}},
      {"edit:trim", {"/u/clip.mov"}, false,
       "tarnwick://app/editors/edit-media.html?id=0&name=clip%2Emov&job=trim&glass=1", {720, 860}, {340, 440}},
      {"edit", {"/u/a.pdf", "/u/b.pdf"}, false,
       "tarnwick://app/editors/edit-pdf.html?id=0&name=a%2Epdf&ids=0,1&names=a%2Epdf,b%2Epdf&glass=1", {560, 800},
       {340, 440}},
      {"edit", {"/u/t.xlsx"}, false, "tarnwick://app/editors/edit-pdf.html?id=0&name=t%2Exlsx&glass=1", {560, 800},
       {340, 440}},
      {"edit:", {"/u/p.png"}, false, "tarnwick://app/editors/edit-image.html?id=0&name=p%2Epng&glass=1", {560, 800},
       {340, 440}},
      {"pdf:", {"/u/a.pdf"}, false,
       "tarnwick://app/editors/pdf-tools.html?tool=pdf&ids=0&names=a%2Epdf&kinds=pdf&glass=1", {640, 760}, {340, 440}},
      {"pdf:a:b", {"/u/a.pdf"}, false,
       "tarnwick://app/editors/pdf-tools.html?tool=b&ids=0&names=a%2Epdf&kinds=pdf&glass=1", {640, 760}, {340, 440}},
      {"media:trim", {"/u/s.mp3"}, false,
       "tarnwick://app/editors/media-tools.html?tool=trim&ids=0&names=s%2Emp3&kinds=audio&glass=1", {600, 680},
       {340, 440}},
      {"compress", {"/u/Résumé-1.pdf"}, false,
       "tarnwick://app/editors/review.html?op=compress&ids=0&names=R%C3%A9sum%C3%A9%2D1%2Epdf&kinds=pdf&glass=1",
       {380, 560}, {340, 440}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Pane::address(c.tool, c.files, c.automatic), c.address) << c.tool;
    auto [size, least] = Pane::sizes(c.tool, c.files);
    EXPECT_EQ(size, c.size) << c.tool;
    EXPECT_EQ(least, c.least) << c.tool;
  }
}

TEST(PaneAddress, PlacementKeepsTwelvePointsInside) {
  // Each display has a full frame and a visible one; on the first the visible frame is 25 points
  // less high. The y axis points up, and the second screen lies to the right of the main one, 300
  // points wide and so narrower than the 380 point window.
  const std::vector<kit::Display> screens = {{{0, 0, 1440, 900}, {0, 0, 1440, 875}},
                                             {{1440, 0, 300, 600}, {1440, 0, 300, 600}}};
  // Centred on the pointer where it fits.
  EXPECT_EQ(Pane::placement({720, 450}, screens, {380, 560}), (kit::Rect{530, 170, 380, 560}));
  // 10 points from the right edge of the visible frame: the right edge lies 12 inside it.
  EXPECT_EQ(Pane::placement({1430, 450}, screens, {380, 560}).maxX(), 1428);
  // Centring would put the origin at 5 - 190 = -185 and 5 - 280 = -275; both are raised to the
  // margin of 12.
  EXPECT_EQ(Pane::placement({5, 5}, screens, {380, 560}), (kit::Rect{12, 12, 380, 560}));
  // A visible frame too narrow: the right margin wins and the window runs past the left edge.
  kit::Rect narrow = Pane::placement({1500, 300}, screens, {380, 560});
  // The screen ends at 1440 + 300 = 1740, so the right edge is 1740 - 12 = 1728 and the left one
  // 1728 - 380 = 1348, on the neighbouring screen.
  EXPECT_EQ(narrow.maxX(), 1728);
  EXPECT_LT(narrow.minX(), 1440);
  // The top edge belongs to a screen, the bottom edge does not; off every screen: the main one.
  EXPECT_EQ(Pane::placement({1500, 600}, screens, {100, 100}).minX(), 1452);
  EXPECT_EQ(Pane::placement({1500, 0}, screens, {100, 100}).minX(), 1328);
}

TEST(PaneAddress, BezierTimings) {
  // With control points at 0, 0 and 1, 1 the curve is a straight line, so time and progress must
  // agree.
  for (double t : {0.0, 0.25, 0.5, 1.0}) EXPECT_NEAR(drevel::bezier(0, 0, 1, 1, t), t, 1e-9);
  // The open curve rushes ahead; the close curve starts slowly.
  EXPECT_GT(drevel::bezier(0.2, 0.9, 0.1, 1.0, 0.3), 0.8);
  EXPECT_LT(drevel::bezier(0.55, 0, 0.9, 0.4, 0.5), 0.2);
  double prev = 0;
  for (int i = 1; i <= 100; ++i) {
    double v = drevel::bezier(0.2, 0.9, 0.1, 1.0, i / 100.0);
    EXPECT_GE(v, prev);
    prev = v;
  }
  // Checked exactly, not nearly: the last step has to land on 1 itself, and no step before it may
  // fall back.
  EXPECT_EQ(prev, 1);
}

TEST(PaneRequest, Decoding) {
  // An empty method counts as GET. The doubled slash yields no empty path part, but the single dot
  // is kept; a plus is no blank, the first id wins, flag gets an empty value and #top is dropped.
  auto r = drevel::decodeRequest("tarnwick://app//editors/a%20b/./x.html?id=1&id=0&flag&n=%C3%A9+1#top", "", "body");
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, (std::vector<std::string>{"editors", "a b", ".", "x.html"}));
  EXPECT_EQ(r.query, (std::map<std::string, std::string>{{"id", "1"}, {"flag", ""}, {"n", "é+1"}}));
  EXPECT_EQ(r.body, "body");
  EXPECT_TRUE(drevel::decodeRequest("tarnwick://app", "POST", "").path.empty());
}

// A '%' that begins no escape leaves its piece (the path, a key, a value) as written, never
// empty; NUL and '/' come through decoded for the routes to refuse.
TEST(PaneRequest, StrayPercentAndRefusedBytes) {
  // The stray %4 keeps the whole path undecoded, which is why its good escape %25 stays too, while
  // z and s in the query are decoded on their own.
  auto r = drevel::decodeRequest("tarnwick://app/editors/%4/100%25?name=50%&n=%zz&z=a%00b&s=..%2Fx", "GET", "");
  EXPECT_EQ(r.path, (std::vector<std::string>{"editors", "%4", "100%25"}));
  EXPECT_EQ(r.query, (std::map<std::string, std::string>{
                         {"name", "50%"}, {"n", "%zz"}, {"z", std::string("a\0b", 3)}, {"s", "../x"}}));
}

namespace {

// A window's server over a folder of inputs and pages, without a screen.
class Server : public ::testing::Test {
 protected:
  // secret.txt lies one level above editors, in reach of a path with .. in it, so that the page
  // routes can be shown to refuse it.
  void SetUp() override {
    fs::create_directories(dir / "Resources/editors/sub");
    twtest::write_file(dir / "Resources/editors/review.html", "<p>review");
    twtest::write_file(dir / "Resources/editors/sub/app.wasm", "wasm");
    twtest::write_file(dir / "Resources/secret.txt", "secret");
    fs::create_directories(dir / "in");
    twtest::write_file(dir / "in/photo.jpg", "jpeg bytes");
    twtest::write_file(dir / "in/b.png", "png bytes");
    fs::create_directories(dir / "tmp");
    // Job folders are made under TMPDIR, so with a folder of its own the test sees each one that
    // is left over.
    setenv("TMPDIR", (dir / "tmp").c_str(), 1);
    // tw-convert stands in as a script writing one output beside its last input.
    twtest::write_script(dir / "tw-convert",
                         "for last; do :; done\n"
                         "case \"$1\" in --fail) echo \"$last: no good\"; exit 1;; esac\n"
                         "printf 'made' > \"${last%.*} small.${last##*.}\"\necho done\n");
    // The loop in the script leaves $last at its last argument, so photo.jpg yields photo
    // small.jpg holding the four bytes of made; the tests below rely on that name and that size.
    drevel::tw = dir / "tw-convert";
    pane = std::make_shared<Pane>(std::vector<std::string>{dir / "in/photo.jpg", dir / "in/b.png"},
                                  dir / "Resources/editors", [this](bool ok, std::string text) {
                                    reports.push_back(std::string(ok ? "true " : "false ") + text);
                                  });
  }
  // tw, closed and open are shared by all windows in the process and outlive the fixture. closed
  // in particular may hold a lambda with a reference to a local of the test body, which is gone by
  // now, so it must be cleared here.
  void TearDown() override {
    unsetenv("TMPDIR");
    drevel::tw.clear();
    Pane::closed = nullptr;
    Pane::open.clear();
  }

  // Serves one request and waits (running the main loop) for its reply.
  std::optional<Reply> ask(const std::string& method, const std::string& route, const std::string& body = "",
                           double seconds = 10) {
    std::optional<Reply> got;
    pane->serve(drevel::decodeRequest("tarnwick://app/" + route, method, body), [&](Reply r) { got = r; });
    spin([&] { return got.has_value(); }, seconds);
    // A file comes as a descriptor and other replies as text; reading it into body lets the tests
    // compare both alike.
    if (got && got->file) got->body = readFileBody(*got->file);
    return got;
  }
  // What a file reply sends: its announced length, read from its descriptor.
  static std::string readFileBody(const drevel::FileBody& f) {
    std::string out(static_cast<size_t>(f.length), '\0');
    size_t done = 0;
    // One read may return less than asked for, hence the loop. If the file ends early, out is cut
    // to what came, so the difference shows in the comparison.
    while (done < out.size()) {
      ssize_t n = read(f.fd, out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    out.resize(done);
    return out;
  }
  // A refusal is also status 200 with a JSON body; only ok and error tell it from a success. The
  // checks use EXPECT because ASSERT can't be used in a function that returns a value, so a
  // missing reply is caught by hand.
  Json askJson(const std::string& method, const std::string& route, const std::string& body = "") {
    auto r = ask(method, route, body);
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->type, "application/json");
    return Json::parse(r->body);
  }
  // Polls instead of blocking, so the time limit holds even when no event arrives. A condition
  // that is never true makes this a plain wait that keeps the loop running.
  void spin(const std::function<bool()>& until, double seconds) {
    gint64 end = g_get_monotonic_time() + static_cast<gint64>(seconds * 1e6);
    while (!until() && g_get_monotonic_time() < end) g_main_context_iteration(nullptr, FALSE), g_usleep(1000);
  }
  std::vector<std::string> jobFolders() { return twtest::list_dir(dir / "tmp"); }

  twtest::TempDir dir;
  std::shared_ptr<Pane> pane;
  std::vector<std::string> reports;
};

Json refusal(const std::string& message) { return {{"ok", false}, {"error", message}}; }

}  // namespace

TEST_F(Server, PagesInputsAndWhatIsNotHere) {
  auto page = ask("GET", "editors/review.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->type, "text/html");
  EXPECT_EQ(page->body, "<p>review");
  // Dots are judged by where the path ends up: this one stays below editors and is served.
  EXPECT_EQ(ask("GET", "editors/sub/../sub/app.wasm")->type, "application/wasm");
  EXPECT_EQ(ask("GET", "file/+0")->body, "jpeg bytes");
  EXPECT_EQ(ask("GET", "file/1")->type, "image/png");
  // These all get the same plain 404, whatever the reason: a path that leaves editors, a folder,
  // an index that is negative, out of range or too big for 64 bits, or a method the route doesn't
  // take.
  for (auto [method, route] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "editors/../secret.txt"}, {"GET", "editors/sub/../../secret.txt"}, {"GET", "editors"},
           {"GET", "editors/sub"}, {"GET", "editors/none.html"}, {"GET", "file/-1"}, {"GET", "file/x"},
           {"GET", "file/2"}, {"GET", "file/99999999999999999999"}, {"GET", "result/nope"}, {"GET", "save?id=0"},
           {"PUT", "save?id=0"}, {"POST", "editors/review.html"}, {"GET", ""}, {"DELETE", "close"}}) {
    auto r = ask(method, route);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << method << " " << route;
    EXPECT_EQ(r->type, "text/plain");
    EXPECT_EQ(r->body, "Not here");
  }
  // An input that is a named pipe is not held open waiting for a writer.
  ASSERT_EQ(mkfifo((dir / "in/pipe").c_str(), 0600), 0);
  pane = std::make_shared<Pane>(std::vector<std::string>{dir / "in/pipe"}, dir / "Resources/editors", std::nullopt);
  EXPECT_EQ(ask("GET", "file/0")->status, 404);
}

TEST_F(Server, SaveBesideTheInputUnderAFreeName) {
  twtest::write_file(dir / "in/photo 2.jpg", "x");
  // The first of repeated keys wins: input 1 ... and its own name when none is given.
  EXPECT_EQ(askJson("POST", "save?id=1&id=0", "new"), (Json{{"ok", true}, {"name", "b 2.png"}}));
  // photo.jpg and photo 2.jpg are both taken, so the next free name is photo 3.jpg, and the input
  // itself is not overwritten.
  EXPECT_EQ(askJson("POST", "save?id=0&name=photo.jpg", "made"), (Json{{"ok", true}, {"name", "photo 3.jpg"}}));
  EXPECT_EQ(twtest::read_file(dir / "in/photo 3.jpg"), "made");
  EXPECT_EQ(twtest::read_file(dir / "in/photo.jpg"), "jpeg bytes");
  EXPECT_EQ(askJson("POST", "save", "x"), refusal("That file isn't open here."));
  EXPECT_EQ(askJson("POST", "save?id=2", "x"), refusal("That file isn't open here."));
  // Without write permission the folder can still be read, but no file can be made in it. The
  // permission is given back below so that the temporary folder can be removed.
  fs::permissions(dir / "in", fs::perms::owner_read | fs::perms::owner_exec);
  if (access((dir / "in").c_str(), W_OK) != 0) {  // root writes anyway
    EXPECT_EQ(askJson("POST", "save?id=0", "x"), refusal("It couldn't be saved next to photo.jpg."));
  }
  fs::permissions(dir / "in", fs::perms::owner_all);
  // Only names that were really written are noted, in the order of the saves; a refused save
  // leaves no entry.
  EXPECT_EQ(pane->saved, (std::vector<std::string>{"b 2.png", "photo 3.jpg"}));
}

TEST_F(Server, SaveRefusesNamesItWouldHaveToChange) {
  const Json refused =
      refusal("A file can't be named like that. Choose a name without a slash, a line break or a dot in front.");
  // A NUL or a line feed anywhere; a last component that is empty or has a dot in front.
  for (const std::string name : {"a%00b.txt", "sub%00/a.txt", "a%0Ab.txt", "a%0A/b.txt", ".profile", "..", "%00",
                                 "sub/.profile", "a/..", "a/.", "/", "///"})
    EXPECT_EQ(askJson("POST", "save?id=0&name=" + name, "x"), refused) << name;
  EXPECT_EQ(twtest::list_dir(dir / "in"), (std::vector<std::string>{"b.png", "photo.jpg"}));
  // Anything else is written byte for byte: a comma, a blank, a trailing dot, bytes beyond ASCII.
  for (const std::string name : {"a,b.txt", "two words.", "R\xC3\xA9sum\xC3\xA9.pdf", "it's \"q\".txt"}) {
    Json reply = askJson("POST", "save?id=0&name=" + drevel::Pane::encodeName(name), "y");
    EXPECT_EQ(reply["ok"], true) << name << reply;
    EXPECT_TRUE(fs::exists(fs::path(dir / "in") / name)) << name;
  }
  // Only the last path component is the name, and the file goes beside the input all the same.
  const struct {
    std::string given, saved;
  } components[] = {
      {"sub/x.txt", "x.txt"},
      {"..%2Fphoto.jpg", "photo 2.jpg"},
      {"/etc/passwd", "passwd"},
      {"notes/", "notes"},
      {".git/a%2F%2Fy.txt", "y.txt"},
  };
  // A slash counts the same whether written plainly or as %2F, because the name is split after
  // decoding: .git/a%2F%2Fy.txt gives y.txt.
  for (const auto& c : components)
    EXPECT_EQ(askJson("POST", "save?id=0&name=" + c.given, "z"), (Json{{"ok", true}, {"name", c.saved}})) << c.given;
  EXPECT_EQ(twtest::read_file(dir / "in/x.txt"), "z");
  EXPECT_EQ(twtest::read_file(dir / "in/photo.jpg"), "jpeg bytes");
  EXPECT_EQ(twtest::list_dir(dir.path()), (std::vector<std::string>{"Resources", "in", "tmp", "tw-convert"}));
  // Four names from the first loop that saves and five from the second.
  EXPECT_EQ(pane->saved.size(), 9u);
}

TEST_F(Server, LargeFilesTravelInPieces) {
  // Several pieces' worth, not a multiple of the piece size.
  std::string big(3 * 65536 + 123, '\0');
  // i * 7 alone repeats every 256 bytes, so each piece of 65536 would look the same; adding the
  // piece's number makes a piece that is repeated or out of place show up.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 65536);
  twtest::write_file(dir / "in/photo.jpg", big);
  std::optional<Reply> got;
  // The reply is looked at without turning the loop, so a file must be answered inside serve
  // itself.
  pane->serve(drevel::decodeRequest("tarnwick://app/file/0", "GET", ""), [&](Reply r) { got = r; });
  ASSERT_TRUE(got && got->file);
  EXPECT_TRUE(got->body.empty());  // nothing read ahead into memory
  EXPECT_EQ(got->file->length, static_cast<long long>(big.size()));
  EXPECT_EQ(readFileBody(*got->file), big);

  // The body of a save arrives through its reader; each piece is written before the next is read.
  auto saveThrough = [&](bool breaksOff) {
    drevel::Request r = drevel::decodeRequest("tarnwick://app/save?id=0&name=copy.jpg", "POST", "");
    size_t at = 0, reads = 0;
    // The reader gives the count of bytes, 0 at the end and -1 for a failure. It hands over at
    // most 50000 at a time, so the writer must cope with pieces smaller than the room it offers.
    r.stream = [&](char* into, size_t room) -> long {
      ++reads;
      if (breaksOff && at > big.size() / 2) return -1;
      size_t n = std::min({room, big.size() - at, size_t(50000)});
      std::memcpy(into, big.data() + at, n);
      at += n;
      return static_cast<long>(n);
    };
    Json reply;
    pane->serve(r, [&](Reply rep) { reply = Json::parse(rep.body); });
    // The 196731 bytes take at least four reads of up to 50000 and one more that returns 0. The
    // broken body passes the middle after two reads at the earliest and fails on the next.
    EXPECT_GT(reads, breaksOff ? 2u : 4u);
    return reply;
  };
  EXPECT_EQ(saveThrough(false), (Json{{"ok", true}, {"name", "copy.jpg"}}));
  EXPECT_EQ(twtest::read_file(dir / "in/copy.jpg"), big);
  // A body that breaks off part way is no saved file.
  EXPECT_EQ(saveThrough(true), refusal("It couldn't be saved next to photo.jpg."));
  EXPECT_FALSE(fs::exists(dir / "in/copy 2.jpg"));
  EXPECT_EQ(pane->saved, std::vector<std::string>{"copy.jpg"});
}

// The page helper's road: the same inputs and names as file/N and save, with the bytes written by
// the web process into the target the window created.
TEST_F(Server, ThePageHelperReadsInputsAndFinishesOnlyWholeSaves) {
  twtest::write_file(dir / "in/photo.jpg", "jpeg bytes");
  // The caller owns the descriptor and closes it; -1 stands for an index outside the list.
  const int in = pane->openInput(0);
  ASSERT_GE(in, 0);
  char got[32] = {};
  EXPECT_EQ(read(in, got, sizeof got), 10);
  EXPECT_EQ(std::string(got), "jpeg bytes");
  close(in);
  EXPECT_EQ(pane->openInput(-1), -1);
  EXPECT_EQ(pane->openInput(2), -1);

  // Plays the web process: it writes the bytes and closes the descriptor before endSave is called.
  // The name hides the system call, hence ::write.
  auto write = [&](const Pane::Saving& s, const std::string& bytes) {
    ASSERT_GE(s.fd, 0) << s.reply;
    ASSERT_EQ(::write(s.fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(s.fd);
  };
  // Taken names move on; what was written whole is saved.
  twtest::write_file(dir / "in/copy.jpg", "mine");
  auto first = pane->beginSave(0, "copy.jpg");
  write(first, "12345");
  EXPECT_EQ(Json::parse(pane->endSave(first.token, true, 5)), (Json{{"ok", true}, {"name", "copy 2.jpg"}}));
  EXPECT_EQ(twtest::read_file(dir / "in/copy 2.jpg"), "12345");
  EXPECT_EQ(twtest::read_file(dir / "in/copy.jpg"), "mine");
  // A token is good once.
  EXPECT_EQ(Json::parse(pane->endSave(first.token, true, 5)), refusal("That file isn't open here."));

  // Refusals come as the save route gives them, before anything is created.
  EXPECT_EQ(Json::parse(pane->beginSave(5, "x.jpg").reply), refusal("That file isn't open here."));
  for (const std::string name : {".x.jpg", "sub/.x.jpg", "a/..", "a\nb.jpg"}) {
    const auto hidden = pane->beginSave(0, name);
    EXPECT_EQ(hidden.fd, -1) << name;
    EXPECT_EQ(Json::parse(hidden.reply)["ok"], false) << name;
  }
  // The name is the last path component here too.
  auto nested = pane->beginSave(0, "sub/nested.jpg");
  write(nested, "123");
  EXPECT_EQ(Json::parse(pane->endSave(nested.token, true, 3)), (Json{{"ok", true}, {"name", "nested.jpg"}}));

  // A writer that failed, or wrote other than it says, leaves no file.
  auto failed = pane->beginSave(0, "cut.jpg");
  write(failed, "12");
  EXPECT_EQ(Json::parse(pane->endSave(failed.token, false, 2)), refusal("It couldn't be saved next to photo.jpg."));
  auto short_ = pane->beginSave(0, "short.jpg");
  write(short_, "12");
  // Two bytes were written and five claimed, so the file is not whole.
  EXPECT_EQ(Json::parse(pane->endSave(short_.token, true, 5)), refusal("It couldn't be saved next to photo.jpg."));
  // A page that leaves before its save is finished leaves nothing either.
  auto left = pane->beginSave(0, "left.jpg");
  write(left, "123");
  pane->pageChanged();
  EXPECT_EQ(Json::parse(pane->endSave(left.token, true, 3)), refusal("That file isn't open here."));

  EXPECT_EQ(twtest::list_dir(dir / "in"),
            (std::vector<std::string>{"b.png", "copy 2.jpg", "copy.jpg", "nested.jpg", "photo.jpg"}));
  EXPECT_EQ(pane->saved, (std::vector<std::string>{"copy 2.jpg", "nested.jpg"}));
}

TEST_F(Server, ConvertPreviewKeep) {
  // x, the empty entry and 5 are passed over, since only 0 and 1 are inputs; with nothing left
  // there is nothing to run.
  EXPECT_EQ(askJson("POST", "convert?ids=x,,5&op=compress", "{}"), refusal("No files to make it from."));
  EXPECT_EQ(askJson("POST", "convert?ids=0&op=squash", "{}"), refusal("This can't be made here."));
  EXPECT_EQ(askJson("POST", "convert?ids=0&op=resize", "[1]"), refusal("Give a width."));

  // 0,x,,5,0 chooses input 0 twice: the second copy cannot join the job folder.
  EXPECT_EQ(askJson("POST", "convert?ids=0,x,,5,0&op=resize", R"({"width": 10})"),
            refusal("It couldn't be made."));
  EXPECT_TRUE(jobFolders().empty());

  Json made = askJson("POST", "convert?ids=1,%200&op=resize", R"({"width": 10})");
  ASSERT_EQ(made["ok"], true) << made;
  // The script names its output after its last argument, so b.png came last; bytes is 4, the
  // length of made.
  EXPECT_EQ(made["name"], "b small.png");
  EXPECT_EQ(made["bytes"], 4);
  const std::string route = made["result"];
  // /result/ is 8 characters long, so what follows is the id. The slash in front is cut off for
  // ask, which adds its own.
  ASSERT_TRUE(route.starts_with("/result/"));
  const std::string id = route.substr(8);
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(ask("GET", route.substr(1))->body, "made");
  EXPECT_EQ(ask("GET", route.substr(1))->type, "image/png");
  ASSERT_EQ(jobFolders().size(), 1u);

  EXPECT_EQ(askJson("POST", "keep?rid=" + id), (Json{{"ok", true}, {"name", "b small.png"}}));
  EXPECT_EQ(twtest::read_file(dir / "in/b small.png"), "made");  // beside the first input
  EXPECT_TRUE(jobFolders().empty());
  // Keeping takes the result out of the job folder, so its id is good only once.
  EXPECT_EQ(askJson("POST", "keep?rid=" + id), refusal("That result is gone. Make it again."));
  EXPECT_EQ(ask("GET", route.substr(1))->status, 404);
  EXPECT_TRUE(pane->saved.empty());
}

TEST_F(Server, AFolderResultCountsWhatItHoldsAndOpensAsTheFolder) {
  twtest::write_script(dir / "tw-convert",
                       "for last; do :; done\nmkdir \"${last%.*} pages\"\n"
                       "printf 12345 > \"${last%.*} pages/1.png\"\nprintf 123 > \"${last%.*} pages/2.png\"\n");
  Json made = askJson("POST", "convert?ids=0&op=pages", "{}");
  ASSERT_EQ(made["ok"], true) << made;
  EXPECT_EQ(made["name"], "photo pages");
  // 5 + 3 bytes: a folder's size is the sum of its files.
  EXPECT_EQ(made["bytes"], 8);
  const std::string url = "tarnwick://app" + made["result"].get<std::string>();
  auto job = pane->opened(url);
  ASSERT_TRUE(job);
  EXPECT_EQ(drevel::fileName(*job), "photo pages");
  EXPECT_EQ(pane->opened("tarnwick://app/result/nope"), std::nullopt);
  EXPECT_EQ(pane->opened("tarnwick://app/file/0"), std::nullopt);
}

TEST_F(Server, AnInputThatIsARelativeLinkReachesTheJobAsItsTarget) {
  // This script copies what it can read through its argument, so the result shows whether the
  // input could really be opened from the job folder.
  twtest::write_script(dir / "tw-convert", "for last; do :; done\ncat \"$last\" > \"${last%.*} small.jpg\"\n");
  fs::create_directories(dir / "links");
  // The link is relative to links; carried over as it is, it would be looked up from the job
  // folder instead.
  fs::create_symlink("../in/photo.jpg", dir / "links/shortcut.jpg");
  pane = std::make_shared<Pane>(std::vector<std::string>{dir / "links/shortcut.jpg"}, dir / "Resources/editors",
                                std::nullopt);
  Json made = askJson("POST", "convert?ids=0&op=resize", R"({"width": 10})");
  ASSERT_EQ(made["ok"], true) << made;
  EXPECT_EQ(made["name"], "shortcut small.jpg");
  EXPECT_EQ(ask("GET", made["result"].get<std::string>().substr(1))->body, "jpeg bytes");
  EXPECT_TRUE(fs::is_symlink(dir / "links/shortcut.jpg"));
  // A link that points nowhere is no input.
  fs::create_symlink("../in/gone.jpg", dir / "links/gone.jpg");
  pane = std::make_shared<Pane>(std::vector<std::string>{dir / "links/gone.jpg"}, dir / "Resources/editors",
                                std::nullopt);
  EXPECT_EQ(askJson("POST", "convert?ids=0&op=resize", R"({"width": 10})"), refusal("It couldn't be made."));
}

TEST_F(Server, RunFailureNamesTheFileNotTheJobFolder) {
  twtest::write_script(dir / "tw-convert", "for last; do :; done\necho \"$last: no good\"\nexit 1\n");
  // The script prints the whole path in the job folder; the reply must show the bare file name in
  // its place.
  EXPECT_EQ(askJson("POST", "convert?ids=0&op=compress", R"({"target_kb": 5})"), refusal("photo.jpg: no good"));
  EXPECT_TRUE(jobFolders().empty());
}

TEST_F(Server, LateRepliesAreWithheldAndTheirResultsGo) {
  bool answered = false;
  pane->serve(drevel::decodeRequest("tarnwick://app/convert?ids=0&op=resize", "POST", R"({"width": 9})"),
              [&](Reply) { answered = true; });
  pane->pageChanged();  // the page reloaded while tw-convert ran
  // A full second is waited out to give the script time to end, so that a late reply would be
  // seen.
  spin([&] { return false; }, 1.0);
  EXPECT_FALSE(answered);
  EXPECT_TRUE(pane->results.empty());
  EXPECT_TRUE(jobFolders().empty());
}

TEST_F(Server, ClosingDeletesUnkeptResultsAndReportsOnce) {
  Json made = askJson("POST", "convert?ids=0&op=resize", R"({"width": 10})");
  ASSERT_EQ(made["ok"], true);
  ASSERT_EQ(jobFolders().size(), 1u);
  EXPECT_EQ(askJson("POST", "save?id=0&name=a.pdf", "%PDF"), (Json{{"ok", true}, {"name", "a.pdf"}}));
  int closedCalls = 0;
  Pane::closed = [&] { ++closedCalls; };
  // Two windows are registered, so closing the first must not yet call closed; only the last one
  // leaving does.
  Pane::open = {pane, std::make_shared<Pane>(std::vector<std::string>{dir / "in/b.png"}, dir / "Resources/editors",
                                             std::nullopt)};
  EXPECT_EQ(askJson("POST", "close"), (Json{{"ok", true}}));
  EXPECT_TRUE(reports.empty());  // the report comes in a later turn
  spin([&] { return !reports.empty(); }, 2);
  EXPECT_EQ(reports, std::vector<std::string>{"true Saved as a.pdf"});
  EXPECT_TRUE(pane->closing);
  EXPECT_TRUE(jobFolders().empty());
  EXPECT_EQ(closedCalls, 0);  // one window is still open
  EXPECT_EQ(Pane::open.size(), 1u);
  Pane::open.front()->close();
  EXPECT_EQ(closedCalls, 1);
  askJson("POST", "close");
  spin([] { return false; }, 0.2);
  EXPECT_EQ(reports.size(), 1u);
}

TEST_F(Server, CloseReports) {
  struct Case {
    std::vector<std::string> saves;
    std::optional<std::string> fail;
    std::string report;
  };
  // A failure outweighs what was saved and counts even with an empty text, which is why fail is
  // optional rather than a plain string. The byte FF is no UTF-8 and is replaced by U+FFFD,
  // written EF BF BD.
  const std::vector<Case> cases = {
      {{}, std::nullopt, "false Nothing was made."},
      {{"a.pdf", "b.pdf"}, std::nullopt, "true Saved 2 files"},
      {{"a.pdf"}, "", "false "},
      {{}, "bad \xff", "false bad \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    reports.clear();
    pane = std::make_shared<Pane>(std::vector<std::string>{dir / "in/photo.jpg"}, dir / "Resources/editors",
                                  [this](bool ok, std::string text) {
                                    reports.push_back(std::string(ok ? "true " : "false ") + text);
                                  });
    for (const auto& s : c.saves) askJson("POST", "save?id=0&name=" + s, "x");
    if (c.fail) {
      EXPECT_EQ(askJson("POST", "fail", *c.fail), (Json{{"ok", true}}));
    }
    askJson("POST", "close");
    spin([&] { return !reports.empty(); }, 2);
    EXPECT_EQ(reports, std::vector<std::string>{c.report});
  }
}

TEST(PanePreview, OneFileItselfElseAZip) {
  twtest::TempDir d;
  twtest::write_file(d / "one.png", "x");
  EXPECT_EQ(Pane::preview({d / "one.png"}), d / "one.png");
  fs::create_directories(d / "pages");
  // A folder can't be handed over as one file, so even a single one becomes preview.zip, placed
  // beside it.
  EXPECT_EQ(Pane::preview({d / "pages"}), d / "preview.zip");
  EXPECT_EQ(Pane::preview({d / "one.png", d / "pages"}), d / "preview.zip");
}
