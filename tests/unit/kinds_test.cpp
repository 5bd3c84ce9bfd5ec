/*
 * Checks how a path's text leads to the list of formats offered for it. A path is split into name,
 * stem and extension, the lower-cased extension decides the kind of file, and the kind decides the
 * target list. For several inputs the lists are narrowed to what they have in common. The tests
 * follow that order, and cases such as README or a broken byte in an extension return at more than
 * one stage, so a change in path splitting can show up in the later tests too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/kinds.hpp"
#include "engine/paths.hpp"

using namespace tw;
using Names = std::vector<std::string>;

namespace {

// Drains the sequence into owned strings so that a whole list can be compared at once. An empty
// name marks the end, so no target may have an empty name.
Names shared(const Names& inputs) {
  Names out;
  auto seq = shared_targets(inputs);
  for (auto n = seq.next(); !n.empty(); n = seq.next()) out.emplace_back(n);
  return out;
}

// The order counts: the lists are compared element by element, and the shorter lists below keep
// this same order.
const Names ALL_PICTURES = {"PDF", "JPG", "PNG", "WebP", "HEIC", "AVIF", "GIF", "TIFF", "BMP", "ICO", "ICNS"};

}  // namespace

TEST(PathParts, NamesStemsAndExtensions) {
  struct Case {
    std::string path;
    std::optional<std::string> name, stem, ext;
  };
  // A missing extension and an empty one are different results: README has none, while "name." has
  // an empty one. A leading dot alone starts no extension, so .profile is all stem, but "..a"
  // splits at its second dot.
  const std::vector<Case> cases = {
      {"photo.jpg", "photo.jpg", "photo", "jpg"},
      {"/a/b/archive.tar.gz", "archive.tar.gz", "archive.tar", "gz"},
      {".profile", ".profile", ".profile", std::nullopt},
      {"name.", "name.", "name", ""},
      {"README", "README", "README", std::nullopt},
      {"a//b///", "b", "b", std::nullopt},
      {"dir/.", "dir", "dir", std::nullopt},
      {"./x.png", "x.png", "x", "png"},
      {"..", std::nullopt, std::nullopt, std::nullopt},
      {"a/..", std::nullopt, std::nullopt, std::nullopt},
      {"/", std::nullopt, std::nullopt, std::nullopt},
      {".", std::nullopt, std::nullopt, std::nullopt},
      {"./", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"...", "...", "..", ""},
      {"..a", "..a", ".", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Copies the view into an owned string, so that it can be compared with the table and a
    // missing part stays apart from an empty one.
    auto opt = [](std::optional<std::string_view> v) {
      return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
    };
    EXPECT_EQ(opt(path_file_name(c.path)), c.name);
    EXPECT_EQ(opt(path_stem(c.path)), c.stem);
    EXPECT_EQ(opt(path_extension(c.path)), c.ext);
  }
}

TEST(PathParts, InvalidUtf8BecomesReplacementCharacters) {
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xFF
  // escape.
  EXPECT_EQ(to_text("a\xFF" "b"), "a\uFFFD" "b");
  // A truncated three-byte sequence is one maximal ill-formed part: one replacement.
  EXPECT_EQ(to_text("\xE2\x82" "x"), "\uFFFDx");
  // ED may not be followed by A0, so the sequence breaks at once and each of the three bytes gets
  // its own replacement.
  EXPECT_EQ(to_text("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");  // surrogates are not UTF-8
  EXPECT_EQ(to_text("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(lower("PHOTO.JP\xC3\x89G"), "photo.jp\xC3\xA9g");  // full Unicode, not ASCII only
}

TEST(FileKinds, ByLowerCasedExtensionOnly) {
  struct Case {
    const char* path;
    FileKind kind;
  };
  // Paths without a usable extension count as pictures, and so do unlisted ones such as key and
  // odp, whereas txt and webm are Other. The broken byte in the last case keeps the extension from
  // matching pdf.
  const Case cases[] = {
      {"VIDEO.MOV", FileKind::Video},   {"video.mov", FileKind::Video},     {"song.aif", FileKind::Audio},
      {"x.CAF", FileKind::Audio},       {"memo.docx", FileKind::Document},  {"deck.PPTX", FileKind::Document},
      {"book.pdf", FileKind::Pdf},      {"notes.txt", FileKind::Other},     {"clip.webm", FileKind::Other},
      {"README", FileKind::Picture},    {".profile", FileKind::Picture},    {"name.", FileKind::Picture},
      {"slides.key", FileKind::Picture}, {"slides.odp", FileKind::Picture}, {"photo.heic", FileKind::Picture},
      {"dir/..", FileKind::Picture},    {"odd.\xFFpdf", FileKind::Picture},
  };
  for (const auto& c : cases) EXPECT_EQ(file_kind(c.path), c.kind) << c.path;
}

TEST(TargetLists, OneListPerKind) {
  EXPECT_EQ(targets_for("a.png").size(), 11u);
  // Comparing data() checks that the very same list is handed out, not just one with equal
  // content.
  EXPECT_EQ(targets_for("a.ppt").data(), SLIDES_TARGETS.data());
  EXPECT_EQ(targets_for("a.rtf").data(), DOCUMENT_TARGETS.data());
  EXPECT_EQ(targets_for("a.mp4").data(), VIDEO_TARGETS.data());
  EXPECT_TRUE(targets_for("a.md").empty());
}

TEST(SharedTargets, DropsWhatEveryInputAlreadyIs) {
  struct Case {
    Names inputs;
    Names want;
  };
  // A target is dropped only when every input already has it: a.jpg with b.png keeps both JPG and
  // PNG. Spellings count: jpeg drops JPG and tif drops TIFF, but aif keeps AIFF and m4v keeps MP4.
  // Inputs with nothing in common, or with one that has no targets, give an empty list.
  const std::vector<Case> cases = {
      {{"photo.JPEG"}, {"PDF", "PNG", "WebP", "HEIC", "AVIF", "GIF", "TIFF", "BMP", "ICO", "ICNS"}},
      {{"a.jpg", "b.png"}, ALL_PICTURES},
      {{"scan.tif"}, {"PDF", "JPG", "PNG", "WebP", "HEIC", "AVIF", "GIF", "BMP", "ICO", "ICNS"}},
      {{"image.heic"}, {"PDF", "JPG", "PNG", "WebP", "AVIF", "GIF", "TIFF", "BMP", "ICO", "ICNS"}},
      {{"logo.webp"}, {"PDF", "JPG", "PNG", "HEIC", "AVIF", "GIF", "TIFF", "BMP", "ICO", "ICNS"}},
      {{"song.aif"}, {"MP3", "M4A", "WAV", "FLAC", "AAC", "AIFF"}},
      {{"song.aiff"}, {"MP3", "M4A", "WAV", "FLAC", "AAC"}},
      {{"clip.mp4"}, {"MOV", "MP3", "M4A", "WAV", "FLAC", "AAC", "AIFF"}},
      {{"clip.m4v"}, {"MP4", "MOV", "MP3", "M4A", "WAV", "FLAC", "AAC", "AIFF"}},
      {{"deck.pptx"}, {"PDF", "JPG", "PNG"}},
      {{"memo.docx"}, {"PDF"}},
      {{"deck.pptx", "memo.docx"}, {"PDF"}},
      {{"book.pdf"}, {"JPG", "PNG"}},
      {{"book.pdf", "photo.jpg"}, {"JPG", "PNG"}},
      {{"photo.jpg", "book.pdf"}, {"JPG", "PNG"}},
      {{"photo.jpg", "song.mp3"}, {}},
      {{"notes.txt"}, {}},
      {{"photo.jpg", "notes.txt"}, {}},
      {{"a.jpg", "b.JPEG"}, {"PDF", "PNG", "WebP", "HEIC", "AVIF", "GIF", "TIFF", "BMP", "ICO", "ICNS"}},
      {{"a.mp3", "b.mp3"}, {"M4A", "WAV", "FLAC", "AAC", "AIFF"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.inputs));
    EXPECT_EQ(shared(c.inputs), c.want);
  }
}

TEST(Text, TrimTakesUnicodeWhiteSpace) {
  // The no-break space and the ideographic space are several bytes each in UTF-8, so trimming has
  // to work on whole characters. The space between x and y stays.
  EXPECT_EQ(trim("  \t\r\n x y \u00A0\u3000\n"), "x y");
  EXPECT_EQ(trim(" \n "), "");
  EXPECT_EQ(trim_end("  3  \n"), "  3");
  EXPECT_EQ(trim("caf\xC3\xA9"), "caf\xC3\xA9");
}
