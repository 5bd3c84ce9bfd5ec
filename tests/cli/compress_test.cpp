/*
 * Checks --compress for pictures, audio, video and PDFs: which copies are kept, what they are
 * called and which message a refused one gives. The audio, video and PDF tests put shell scripts
 * named after the platform's tools in a folder that comes first in PATH. Most scripts hand over a
 * file prepared beforehand or fail on purpose, and some append their arguments to a log that the
 * test reads back. A test therefore writes its scripts before it calls tw().
 */
#include <gtest/gtest.h>

#include "engine/pdf.hpp"
#include "support.hpp"

using namespace twtest;

namespace {

// A PDF of one page that reads whole, `size` bytes long (its picture's data is never decoded).
std::string pdf_of_size(size_t size) {
  auto with = [](size_t n) {
    tw::PdfImage image{tw::Bytes(n, 'x'), 8, 8, false, tw::PdfFilter::FlateDecode};
    tw::Bytes pdf = tw::pdf_document(std::span(&image, 1));
    return std::string(pdf.begin(), pdf.end());
  };
  // The first guess counts a one-digit stream length. At 11000 bytes the length has five digits,
  // so the document comes out too long, and the second pass takes that excess off. `size` must be
  // larger than the empty document, or the subtraction wraps.
  size_t n = size - with(0).size();
  // The stream's length takes as many more digits as it has.
  return with(n - (with(n).size() - size));
}

struct Compress : testing::Test {
  TempDir dir, tmp, fakes;
  twtest::Run tw(const std::vector<std::string>& args) {
    // `fakes` comes first, so a script there hides the tool of the same name; without one the
    // search goes on to the later folders.
    return run(TW_CONVERT, args,
               {.env = {{"TMPDIR", tmp.path()}, {"PATH", fakes.path() + ":" + TW_PLATFORM + ":/usr/bin:/bin"}}});
  }
  void TearDown() override { EXPECT_EQ(list_dir(tmp.path()), std::vector<std::string>{}); }
  // The log, with the pending folders tools write in (".tw-{pid}-XXXXXX/") taken out of paths.
  std::string log() {
    std::string text = read_file(fakes / "log");
    // Erases from "/.tw-" up to the next slash and keeps that one: "d/.tw-7-abc/song.m4a" becomes
    // "d/song.m4a". The folder names vary between runs, so an exact comparison needs them gone.
    for (size_t at; (at = text.find("/.tw-")) != std::string::npos;) text.erase(at, text.find('/', at + 1) - at);
    return text;
  }
  // A real file of `format` made by ffmpeg, followed by `padding` zero bytes.
  std::string media(const std::string& name, const std::string& source, const std::string& format, int padding) {
    std::string path = fakes / name;
    auto r = tool("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", source, "-t", "1", "-f", format, path});
    EXPECT_EQ(r.status, 0) << r.err;
    // The zeros raise the size to at least `padding` without touching the real media in front.
    write_file(path, read_file(path) + std::string(static_cast<size_t>(padding), '\0'));
    return path;
  }
};

}  // namespace

TEST_F(Compress, AlreadyUnderAndRefusedKindsWriteNothing) {
  // Plain x's are enough, since a file already under the target is answered by its size.
  write_file(dir / "photo.jpg", std::string(150000, 'x'));
  write_file(dir / "big.jpg", std::string(1500000, 'x'));
  // Exactly 200000 bytes counts as under 200 KB: the limit is included.
  write_file(dir / "exact.jpg", std::string(200000, 'x'));
  write_file(dir / "report.docx", std::string(300000, 'x'));
  auto r = tw({"--compress", "200 KB", dir / "photo.jpg", dir / "exact.jpg", dir / "report.docx"});
  EXPECT_EQ(r.err,
            "photo.jpg is already under 200 KB\nexact.jpg is already under 200 KB\n"
            "report.docx: convert it to PDF first, then compress the PDF\n");
  // With a larger target the document is under it, and that answer comes before the advice to
  // convert.
  r = tw({"--compress", "2mb", dir / "big.jpg", dir / "report.docx"});
  EXPECT_EQ(r.err, "big.jpg is already under 2 MB\nreport.docx is already under 2 MB\n");
  r = tw({"--compress", "1.5 MB", dir / "report.docx"});
  EXPECT_EQ(r.err, "report.docx is already under 1.5 MB\n");
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"big.jpg", "exact.jpg", "photo.jpg", "report.docx"}));
}

TEST_F(Compress, PicturesFitTheBoxAtQuality85) {
  magick({"-size", "3000x2000", "xc:gray", "+noise", "Random", "-quality", "95", dir / "photo.jpg"});
  auto r = tw({"--compress", "1080", dir / "photo.jpg"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("photo small.jpg \u00B7 ")) << r.out;
  EXPECT_EQ(identify(dir / "photo small.jpg", "%m %w %h %Q"), "JPEG 1080 720 85");

  // Already inside the box: written again only, and dropped when that is no smaller.
  magick({"-size", "800x600", "gradient:", "-quality", "40", dir / "small.jpg"});
  r = tw({"--compress", "1080", dir / "small.jpg"});
  EXPECT_EQ(r.err, "small.jpg: already as small as it gets\n");
  EXPECT_FALSE(exists(dir / "small small.jpg"));
}

TEST_F(Compress, TransparencyChoosesPng) {
  // Makes a single pixel, at 3,3, half transparent; that is enough to choose PNG. The picture
  // below has an alpha channel too, but a fully opaque one, and becomes a JPEG.
  magick({"-size", "600x400", "xc:white", "+noise", "Random", "-alpha", "set", "-channel", "A", "-fx",
          "i==3&&j==3?0.5:1", "+channel", dir / "clear.png"});
  magick({"-size", "600x400", "xc:white", "+noise", "Random", "-alpha", "on", dir / "opaque.png"});
  auto r = tw({"--compress", "auto", dir / "clear.png", dir / "opaque.png"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(identify(dir / "clear small.png", "%m %A"), "PNG True");
  EXPECT_EQ(identify(dir / "opaque small.jpg"), "JPEG 600 400");
}

TEST_F(Compress, ByteTargetsAreMetOrRefused) {
  magick({"-size", "1200x900", "xc:gray", "+noise", "Random", "-quality", "95", dir / "photo.jpg"});
  auto r = tw({"--compress", "100 KB", dir / "photo.jpg"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string out = read_file(dir / "photo small.jpg");
  EXPECT_LE(out.size(), 100000u);
  EXPECT_EQ(identify(dir / "photo small.jpg", "%m"), "JPEG");

  magick({"-size", "15x300", "xc:gray", "+noise", "Random", "-quality", "100", dir / "thin.jpg"});
  r = tw({"--compress", "1kb", dir / "thin.jpg"});
  EXPECT_EQ(r.err, "thin.jpg: can't get under 1 KB\n");
  EXPECT_FALSE(exists(dir / "thin small.jpg"));
}

TEST_F(Compress, AudioRatesFollowTheDuration) {
  // 8,000,000 bits over 180 seconds is about 44,400 a second, so 40000 is tried first and 32000
  // after it.
  write_script(fakes / "afinfo", "echo 'File: x'; echo '  estimated duration: 180 sec'");
  // Writes 1.1 MB whatever the rate, so no try gets under 1 MB.
  std::string m4a = media("made.m4a", "sine=d=1", "ipod", 1100000);
  // The empty loop leaves the last argument, the output path, in `last`.
  write_script(fakes / "afconvert",
               "echo \"$@\" >> \"$(dirname \"$0\")/log\"; for last; do :; done; cat '" + m4a + "' > \"$last\"");
  write_file(dir / "song.mp3", std::string(3000000, 'x'));
  auto r = tw({"--compress", "1 MB", dir / "song.mp3"});
  EXPECT_EQ(r.err, "song.mp3: can't get under 1000 KB\n");
  EXPECT_EQ(log(), dir / "song.mp3" + " -f m4af -d aac -b 40000 " + dir / "song small.m4a\n" + dir / "song.mp3" +
                       " -f m4af -d aac -b 32000 " + dir / "song small.m4a\n");
  EXPECT_FALSE(exists(dir / "song small.m4a"));

  std::remove((fakes / "log").c_str());
  r = tw({"--compress", "auto", dir / "song.mp3"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(log().find("-b 96000"), std::string::npos);
  EXPECT_TRUE(exists(dir / "song small.m4a"));
}

TEST_F(Compress, VideoPresetsByBoxAndLadder) {
  // Just over 6 MB: too large for the 5 MB target, so the presets are tried one after another, yet
  // smaller than the 8 MB clip, so a pixel box keeps the copy.
  std::string mp4 = media("made.mp4", "testsrc=s=64x48", "mp4", 6000000);
  // The fake reads the preset from its fourth argument and the output path from its sixth.
  write_script(fakes / "avconvert", "echo \"$4\" >> \"$(dirname \"$0\")/log\"; cat '" + mp4 + "' > \"$6\"");
  write_file(dir / "clip.mov", std::string(8000000, 'x'));
  auto r = tw({"--compress", "5mb", dir / "clip.mov"});
  EXPECT_EQ(r.err, "clip.mov: can't get under 5 MB\n");
  EXPECT_EQ(log(),
            "Preset1920x1080\nPresetHEVC1920x1080\nPreset1280x720\nPreset960x540\nPreset640x480\n"
            "PresetMediumQuality\nPresetLowQuality\n");
  // In these rows the height decides: 539 misses 540 by one and drops to 640x480, and 4000x1079
  // gets 1280x720 however wide it is.
  const std::pair<const char*, const char*> boxes[] = {
      {"480", "Preset640x480"}, {"539", "Preset640x480"}, {"540", "Preset960x540"}, {"720", "Preset1280x720"},
      {"4000x1079", "Preset1280x720"}, {"1920x1080", "Preset1920x1080"}, {"auto", "Preset1280x720"}};
  for (auto [value, preset] : boxes) {
    std::remove((fakes / "log").c_str());
    r = tw({"--compress", value, dir / "clip.mov"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(log(), std::string(preset) + "\n") << value;
    std::remove((dir / "clip small.mp4").c_str());
  }
  write_script(fakes / "avconvert", "echo 'cannot open the movie' >&2; exit 1");
  r = tw({"--compress", "480", dir / "clip.mov"});
  EXPECT_EQ(r.err, "clip.mov: cannot open the movie\n");
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"clip.mov"});
}

TEST_F(Compress, PdfRewriteStaysOnlyWhenSmaller) {
  write_file(dir / "doc.pdf", std::string(12000, 'x'));
  // Only the middle of this text reaches the user: the prefix and the error number are cut off.
  write_script(fakes / "osascript", "echo 'execution error: Error: the PDF has a password (-2700)' >&2; exit 1");
  auto r = tw({"--compress", "10kb", dir / "doc.pdf"});
  EXPECT_EQ(r.err, "doc.pdf: the PDF has a password\n");
  // A rewrite that claims success but wrote nothing is no copy.
  write_script(fakes / "osascript", "exit 0");
  r = tw({"--compress", "10kb", dir / "doc.pdf"});
  EXPECT_EQ(r.err, "doc.pdf: no pdf file came out\n");
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"doc.pdf"});
  // A rewrite that is smaller but still above the target stays.
  write_file(fakes / "rewritten.pdf", pdf_of_size(11000));
  write_script(fakes / "osascript", "cp '" + (fakes / "rewritten.pdf") + "' \"$6\"");
  r = tw({"--compress", "10kb", dir / "doc.pdf"});
  EXPECT_EQ(r.status, 0) << r.err;
  // 1000 of 12000 bytes saved is 8.3 percent, printed as 8.
  EXPECT_EQ(r.out, "doc small.pdf \u00B7 8% smaller\n");
}
