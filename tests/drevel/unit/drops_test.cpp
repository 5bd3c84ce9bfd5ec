/*
 * Checks which drops are offered for a set of dragged files, in what order and with which fields,
 * and how paths are sorted into kinds and web targets. A Case holds the files, the target formats
 * and fixed answers to the checks; run wraps those answers in DropChecks and calls drevel::drops.
 * The order test flattens the result to one string of ids, while the field test picks single drops
 * out with find.
 */
#include <gtest/gtest.h>

#include "pane/pane.hpp"
#include "panel/drops.hpp"
#include "panel/kinds.hpp"
#include "panel/start.hpp"

using drevel::Drop;

namespace {

const std::vector<std::string> pictureTargets = {"PDF", "PNG", "WebP", "HEIC", "AVIF", "GIF", "TIFF", "BMP", "ICO", "ICNS"};
const std::vector<std::string> mp4Targets = {"MOV", "MP3", "M4A", "WAV", "FLAC", "AAC", "AIFF"};

struct Case {
  const char* name;
  std::vector<std::string> files;
  std::vector<std::string> targets;
  bool ready = true;
  bool sound = true;
  // Empty stands for a pdf whose lock state could not be found out; the cases expect the same
  // drops for it as for an unlocked one.
  std::optional<bool> locked = false;
  std::vector<std::string> ids;
};

std::string idsOf(const std::vector<Drop>& list) {
  std::string s;
  for (auto& d : list) s += (s.empty() ? "" : " ") + d.id;
  return s;
}

std::string join(const std::vector<std::string>& ids) {
  std::string s;
  for (auto& i : ids) s += (s.empty() ? "" : " ") + i;
  return s;
}

// The checks hold references to c and asked, so they must not outlive this call. The sound answer
// is the same for each file, and a path is noted before it is answered, so a test sees which files
// were asked about and in what order.
std::vector<Drop> run(const Case& c, std::vector<std::string>* asked = nullptr) {
  drevel::DropChecks checks{[&](const std::string& f) {
                              if (asked) asked->push_back(f);
                              return c.sound;
                            },
                            [&](const std::string&) { return c.locked; }, c.ready};
  return drevel::drops(c.files, c.targets, checks);
}

// Points into list, which has to stay alive and unchanged while the result is in use. Null means
// the id is absent; tests that dereference at once count on it being there.
const Drop* find(const std::vector<Drop>& list, const std::string& id) {
  for (auto& d : list)
    if (d.id == id) return &d;
  return nullptr;
}

}  // namespace

TEST(Drops, OrderForTypicalDrags) {
  const std::vector<std::string> pdfTools = {"t-organize", "t-split", "t-redact", "t-sign",
                                             "t-watermark", "t-extract", "t-remove", "t-protect"};
  // Four leading drops, the eight tools and four trailing ones make 16, which is just the limit
  // that CutAtSixteen checks, so the full pdf list loses nothing.
  std::vector<std::string> pdfIds = {"docx", "jpg", "compress", "edit"};
  pdfIds.insert(pdfIds.end(), pdfTools.begin(), pdfTools.end());
  pdfIds.insert(pdfIds.end(), {"png", "pptx", "xlsx", "qr"});
  // Neighbouring rows often differ in one input. Without tool pages the two jpegs lose edit and
  // webp moves up into its place, so info stays fifth; a locked pdf swaps all eight tools for
  // t-unlock, or for nothing when there are no tool pages.
  const std::vector<Case> cases = {
      {"two jpegs", {"/a/1.jpg", "/a/2.jpg"}, pictureTargets, true, true, false,
       {"pdf-one", "png", "compress", "edit", "info", "webp", "heic", "avif", "gif", "tiff", "bmp", "ico", "icns"}},
      {"two jpegs, no tool pages", {"/a/1.jpg", "/a/2.jpg"}, pictureTargets, false, true, false,
       {"pdf-one", "png", "compress", "webp", "info", "heic", "avif", "gif", "tiff", "bmp", "ico", "icns"}},
      {"pdf", {"/a/x.pdf"}, {"JPG", "PNG"}, true, true, false, pdfIds},
      {"pdf that does not open", {"/a/x.pdf"}, {"JPG", "PNG"}, true, true, std::nullopt, pdfIds},
      {"locked pdf", {"/a/x.pdf"}, {"JPG", "PNG"}, true, true, true,
       {"docx", "jpg", "compress", "edit", "t-unlock", "png", "pptx", "xlsx", "qr"}},
      {"locked pdf, no tool pages", {"/a/x.pdf"}, {"JPG", "PNG"}, false, true, true,
       {"docx", "jpg", "compress", "png", "pptx", "xlsx", "qr"}},
      {"mp3", {"/a/song.mp3"}, {"M4A", "WAV", "FLAC", "AAC", "AIFF"}, true, true, false,
       {"m4a", "t-edit", "t-trim", "compress", "t-mute", "wav", "flac", "aac", "aiff"}},
      {"mp4 with sound", {"/a/v.mp4"}, mp4Targets, true, true, false,
       {"mov", "t-edit", "t-trim", "compress", "t-mute", "t-gif", "mp3", "m4a", "wav", "flac", "aac", "aiff", "480p"}},
      {"silent mp4", {"/a/v.mp4"}, mp4Targets, true, false, false,
       {"mov", "t-edit", "t-trim", "compress", "t-mute", "t-gif", "480p"}},
      {"silent mp4 with a gif target", {"/a/v.mp4"}, {"MOV", "GIF"}, false, false, false, {"mov", "compress", "480p"}},
      {"two mp4s", {"/a/1.mp4", "/a/2.MP4"}, mp4Targets, true, true, false,
       {"t-join", "t-each", "mov", "compress", "mp3", "m4a", "wav", "flac", "aac", "aiff", "480p"}},
      {"csv", {"/a/t.csv"}, {}, true, true, false, {"xlsx", "pdf", "ods", "tsv", "xls"}},
      {"webm", {"/a/v.webm"}, {}, true, false, false, {"mp4", "mp3", "m4a", "wav"}},
      {"jpeg and pdf", {"/a/1.jpg", "/a/2.pdf"}, {"JPG", "PNG"}, true, true, false, {"pdf-one", "jpg", "png"}},
      {"gif alone", {"/a/x.gif"}, {"PDF", "JPG", "PNG"}, false, true, false, {"jpg", "pdf", "png", "compress", "qr"}},
      {"heic alone", {"/a/x.heic"}, {"PDF", "JPG"}, false, true, false, {"jpg", "pdf", "compress", "qr"}},
      {"nothing to become", {"/a/x.zip"}, {}, true, true, false, {}},
      {"no files", {}, {"PDF"}, true, true, false, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(idsOf(run(c)), join(c.ids)) << c.name;
}

// Each drop expected in full here carries either arguments or a tool id, not both.
TEST(Drops, FieldsOfTheDrops) {
  auto two = run({"", {"/a/1.jpg", "/a/2.jpg"}, pictureTargets});
  EXPECT_EQ(*find(two, "pdf-one"), (Drop{"pdf-one", "PDF", "All in one", {"--to", "pdf"}, std::nullopt}));
  EXPECT_EQ(*find(two, "webp"), (Drop{"webp", "WebP", "Each to", {"--to", "webp"}, std::nullopt}));
  EXPECT_EQ(*find(two, "compress"), (Drop{"compress", "Compress", "Each", {}, "compress"}));
  EXPECT_EQ(*find(two, "edit"), (Drop{"edit", "Edit", "", {}, "edit"}));
  EXPECT_EQ(*find(two, "info"), (Drop{"info", "Photo info", "Remove", {"--strip"}, std::nullopt}));
  EXPECT_FALSE(find(two, "pdf"));

  auto pdf = run({"", {"/a/x.pdf"}, {"JPG", "PNG"}});
  EXPECT_EQ(*find(pdf, "docx"), (Drop{"docx", "DOCX", "", {}, "convert:docx"}));
  EXPECT_EQ(*find(pdf, "t-split"), (Drop{"t-split", "Split", "", {}, "pdf:split"}));
  EXPECT_EQ(*find(pdf, "qr"), (Drop{"qr", "QR code", "Read", {"--scan-qr"}, std::nullopt}));

  auto one = run({"", {"/a/v.mov"}, mp4Targets});
  // A lone video gets a compress drop with arguments, whereas the jpegs above get one that names a
  // tool.
  EXPECT_EQ(*find(one, "compress"), (Drop{"compress", "Compress", "", {"--compress", "auto"}, std::nullopt}));
  EXPECT_EQ(*find(one, "480p"), (Drop{"480p", "480p", "Resize", {"--compress", "480"}, std::nullopt}));
  EXPECT_EQ(*find(one, "t-trim"), (Drop{"t-trim", "Trim", "", {}, "edit:trim"}));
  EXPECT_EQ(*find(one, "t-gif"), (Drop{"t-gif", "GIF", "To", {}, "native:gif"}));

  auto several = run({"", {"/a/1.mp4", "/a/2.mov"}, mp4Targets});
  EXPECT_EQ(*find(several, "t-join"), (Drop{"t-join", "Join", "All in one", {}, "edit:join"}));
  EXPECT_EQ(*find(several, "t-each"), (Drop{"t-each", "Edit", "Each", {}, "edit:each"}));
  EXPECT_EQ(find(several, "480p")->sub, "Each to");
}

TEST(Drops, SilentCheckStopsAtTheFirstSilentVideoAndSkipsWebOnlyDrags) {
  std::vector<std::string> asked;
  // The sound answer is false for each file, so the first one settles the outcome and the two .mov
  // files must not be asked about.
  run({"", {"/a/1.mp4", "/a/2.mov", "/a/3.mov"}, mp4Targets, true, false}, &asked);
  EXPECT_EQ(asked, std::vector<std::string>{"/a/1.mp4"});
  asked.clear();
  // With a webm in the drag and no targets passed in, the check must not run at all, whatever it
  // would answer.
  run({"", {"/a/1.mp4", "/a/2.webm"}, {}, true, false}, &asked);
  EXPECT_TRUE(asked.empty());
}

TEST(Drops, CutAtSixteen) {
  std::vector<std::string> many;
  for (int i = 0; i < 30; ++i) many.push_back("T" + std::to_string(i));
  auto list = run({"", {"/a/x.pdf"}, many});
  ASSERT_EQ(list.size(), 16u);
  EXPECT_EQ(list[4].id, "t-organize");
  // Following the pdf order above, T0 takes slot 1, the tools fill slots 4 to 11 and T1 to T4 fill
  // 12 to 15; what would come after, such as qr, is cut.
  EXPECT_EQ(list[15].id, "t4");
}

TEST(Kinds, KindsFamiliesAndWebTargets) {
  struct K {
    const char* path;
    const char* kind;
    std::optional<std::string> family;
    bool webOnly;
  };
  // Extensions are matched without regard to case, and a path without one counts as an image. Kind
  // and family are separate answers: .xlsx and .rtf are both doc, but of the two only .rtf has a
  // family.
  for (auto k : std::vector<K>{{"/a/x.PDF", "pdf", "pdf", false},
                               {"/a/x.Mov", "video", "media", false},
                               {"/a/x.3gp", "video", "media", false},
                               {"/a/x.webm", "video", std::nullopt, true},
                               {"/a/x.ogg", "audio", std::nullopt, true},
                               {"/a/x.xlsx", "doc", std::nullopt, false},
                               {"/a/x.rtf", "doc", "doc", false},
                               {"/a/x.tsv", "sheet", std::nullopt, true},
                               {"/a/x.markdown", "text", std::nullopt, true},
                               {"/a/x.key", "image", "image", false},
                               {"/a/noext", "image", "image", false}}) {
    EXPECT_EQ(drevel::kind(k.path), k.kind) << k.path;
    EXPECT_EQ(drevel::editKind(k.path), k.family) << k.path;
    EXPECT_EQ(drevel::isWebOnly(k.path), k.webOnly) << k.path;
  }
  EXPECT_EQ(drevel::webOnly.size(), 15u);

  using V = std::vector<std::string>;
  EXPECT_EQ(drevel::webTargets({"/a/notes.markdown"}), (V{"PDF", "DOCX", "TXT", "EPUB", "HTML"}));
  EXPECT_EQ(drevel::webTargets({"/a/r.docx"}), (V{"PDF", "MD", "TXT", "EPUB", "HTML"}));
  // A mix of csv and tsv still offers both CSV and TSV, since each is a change for one of the two
  // files. For the markdown file alone, MD is left out.
  EXPECT_EQ(drevel::webTargets({"/a/1.csv", "/a/2.tsv"}), (V{"XLSX", "PDF", "CSV", "ODS", "TSV", "XLS"}));
  EXPECT_EQ(drevel::webTargets({"/a/1.pdf", "/a/2.txt"}), (V{"DOCX"}));
  EXPECT_EQ(drevel::webTargets({"/a/1.pdf", "/a/2.jpg"}), V{});
  EXPECT_EQ(drevel::webTargets({}), V{});
}
