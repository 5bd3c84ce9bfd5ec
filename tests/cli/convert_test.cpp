/*
 * Runs tw-convert as a separate program on small pictures made for the purpose, then judges it
 * from outside: exit status, the lines it prints, the files it leaves and their pixels.
 * ImageMagick makes most inputs and reads results back, so the converter is not checked by its own
 * decoder. The fixture holds two folders, one for inputs and results and one that the program gets
 * as TMPDIR, and tw() ties them to a run. A test makes its inputs, calls tw(), reads the results
 * and often ends by comparing the whole folder listing, which catches stray or half-written files.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <cstdio>
#include <cstring>

#include "support.hpp"

using namespace twtest;

namespace {

// tw-convert in a scratch folder with its own TMPDIR, so leftovers can be seen.
struct Convert : testing::Test {
  // GoogleTest builds a new fixture object for each test, so both folders start fresh. Keeping
  // them apart lets a test list dir exactly while TearDown looks at tmp.
  TempDir dir, tmp;
  // env is taken by value so that TMPDIR can be put in last: a caller may add variables such as
  // PATH, but its own TMPDIR would be overwritten.
  twtest::Run tw(const std::vector<std::string>& args, std::map<std::string, std::optional<std::string>> env = {}) {
    env["TMPDIR"] = tmp.path();
    return run(TW_CONVERT, args, {.env = env});
  }
  // Runs even after an ASSERT has ended the test body early, so failing paths are checked for
  // leftovers too.
  void TearDown() override { EXPECT_EQ(list_dir(tmp.path()), std::vector<std::string>{}) << "temporary items left"; }
};

// Reads four bytes, highest first: 00 00 01 08 gives 264. The step through unsigned char matters
// where char is signed, since a byte of 0x80 or more would otherwise widen with its upper bits set
// and spoil the others. The caller must make sure that at + 4 is within the string.
std::uint32_t be32(const std::string& s, size_t at) {
  auto b = [&](size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

}  // namespace

TEST_F(Convert, EachPictureTargetIsReadBackByAnIndependentReader) {
  magick({"-size", "64x48", "gradient:red-blue", dir / "photo.png"});
  struct Case {
    std::string target, file, identified;
  };
  // The upper-case PNG shows that the target's case doesn't matter. Its result is "photo 2.png"
  // because the source already holds the name photo.png and must not be overwritten.
  const std::vector<Case> cases = {
      {"jpg", "photo.jpg", "JPEG 64 48"}, {"PNG", "photo 2.png", "PNG 64 48"}, {"tiff", "photo.tiff", "TIFF 64 48"},
      {"gif", "photo.gif", "GIF 64 48"},  {"bmp", "photo.bmp", "BMP 64 48"},   {"webp", "photo.webp", "WEBP 64 48"},
      {"ico", "photo.ico", "PNG 64 48"},  {"heic", "photo.heic", "HEIC 64 48"}, {"avif", "photo.avif", "HEIC 64 48"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = tw({"--to", c.target, dir / "photo.png"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // A result line is the file name alone, or the name, a middle dot and further details. Both
    // forms are accepted, but the name must come first.
    EXPECT_TRUE(r.out.starts_with(c.file + "\n") || r.out.starts_with(c.file + " \u00B7 ")) << r.out;
    EXPECT_EQ(identify(dir / c.file), c.identified);
  }
  // ImageMagick reads both HEIF brands as HEIC and an icon by its PNG entry: the headers tell them apart.
  EXPECT_EQ(read_file(dir / "photo.heic").substr(4, 8), "ftypheic");
  // An HEIF file starts with a four-byte box size, then "ftyp" and the four-letter brand, so eight
  // bytes from offset 4 show both.
  EXPECT_EQ(read_file(dir / "photo.avif").substr(4, 8), "ftypavif");
  // An icon's header is three little-endian 16-bit numbers: 0, type 1 for an icon, and a count of
  // 1 picture. The length 6 has to be given, as the literal would otherwise end at its first zero
  // byte.
  EXPECT_EQ(read_file(dir / "photo.ico").substr(0, 6), std::string("\0\0\1\0\1\0", 6));
}

TEST_F(Convert, JpegToPngAndTiffKeepEveryPixelTurnAndReportDamage) {
  // Large enough for the PNG to be coded in many pieces.
  magick({"-size", "1600x1200", "-seed", "5", "plasma:fractal", "-quality", "90", dir / "photo.jpg"});
  for (const char* target : {"png", "tiff"}) {
    SCOPED_TRACE(target);
    ASSERT_EQ(tw({"--to", target, dir / "photo.jpg"}).status, 0);
    // "%#" is ImageMagick's hash over the decoded pixels, so equal hashes mean that no pixel
    // changed. The / binds tighter than the +, so the target is appended to the finished path
    // "…/photo.".
    EXPECT_EQ(identify(dir / "photo." + target, "%# %w %h"), identify(dir / "photo.jpg", "%# %w %h"));
  }

  write_file(dir / "turned.jpg", read_file(dir / "photo.jpg"));
  // The # makes exiftool take 6 as the raw value. Orientation 6 means a quarter turn for viewing,
  // so the stored 1600 x 1200 has to come out as 1200 x 1600.
  ASSERT_EQ(tool("exiftool", {"-q", "-Orientation#=6", "-overwrite_original", dir / "turned.jpg"}).status, 0);
  ASSERT_EQ(tw({"--to", "png", dir / "turned.jpg"}).status, 0);
  EXPECT_EQ(identify(dir / "turned.png"), "PNG 1200 1600");

  // Cut short, it fails as a target read from the whole picture does, and leaves nothing.
  write_file(dir / "cut.jpg", read_file(dir / "photo.jpg").substr(0, 300000));
  // The GIF run sets the wording that the PNG and TIFF runs below are compared with, so the same
  // damage must be reported alike on both roads.
  auto gif = tw({"--to", "gif", dir / "cut.jpg"});
  EXPECT_EQ(gif.err, "cut.jpg: not a picture, or it is damaged\n");
  for (const char* target : {"png", "tiff"}) {
    auto r = tw({"--to", target, dir / "cut.jpg"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, gif.err) << target;
  }
  // The exact listing proves that none of the three failed runs left a cut.gif, cut.png or
  // cut.tiff, not even a partial one.
  EXPECT_EQ(list_dir(dir.path()),
            (std::vector<std::string>{"cut.jpg", "photo.jpg", "photo.png", "photo.tiff", "turned.jpg", "turned.png"}));
}

TEST_F(Convert, PngToJpegIsFlattenedStripByStripAndReportsDamage) {
  // 16-bit with alpha, rows in many strips: red on top, a transparent band, then blue.
  magick({"(", "-size", "64x20", "xc:red", ")", "(", "-size", "64x10", "xc:none", ")", "(", "-size", "64x20",
          "xc:blue", ")", "-append", "-depth", "16", "png64:" + dir / "deep.png"});
  // An interlaced PNG stores its picture in several passes, so its rows are not complete one after
  // another as in deep.png. It must still give a full 64 x 50 JPEG.
  magick({"-size", "64x50", "gradient:red-blue", "-interlace", "PNG", dir / "interlaced.png"});
  for (const char* name : {"deep", "interlaced"}) {
    ASSERT_EQ(tw({"--to", "jpg", dir / (std::string(name) + ".png")}).status, 0) << name;
    EXPECT_EQ(identify(dir / (std::string(name) + ".jpg")), "JPEG 64 50");
  }
  // The colour of a row as red, green and blue, each within the JPEG's loss of 0..255.
  auto near = [&](int y, int r, int g, int b) {
    // Asks for the pixel in column 32, the middle of the width, of row y. fx values run from 0 to
    // 1, hence the factor 255, and the three results are printed with blanks between them for
    // sscanf.
    const std::string p = identify(dir / "deep.jpg", "%[fx:int(255*p{32," + std::to_string(y) + "}.r)] %[fx:int(255*p{32," +
                                                         std::to_string(y) + "}.g)] %[fx:int(255*p{32," +
                                                         std::to_string(y) + "}.b)]");
    int got[3];
    // The count is tested first, so got is not read unless all three numbers were found; an empty
    // answer makes the check false.
    return std::sscanf(p.c_str(), "%d %d %d", &got[0], &got[1], &got[2]) == 3 && std::abs(got[0] - r) <= 4 &&
           std::abs(got[1] - g) <= 4 && std::abs(got[2] - b) <= 4;
  };
  // The bands are rows 0 to 19 red, 20 to 29 transparent and 30 to 49 blue, so rows 5, 25 and 45
  // each lie inside one, away from its edges. The transparent band must come out white.
  EXPECT_TRUE(near(5, 255, 0, 0));
  EXPECT_TRUE(near(25, 255, 255, 255));
  EXPECT_TRUE(near(45, 0, 0, 255));

  // Cut short, it goes the way of a target read from the whole picture (sips may still read it).
  write_file(dir / "cut.png", read_file(dir / "deep.png").substr(0, 400));
  auto gif = tw({"--to", "gif", dir / "cut.png"});
  auto jpg = tw({"--to", "jpg", dir / "cut.png"});
  // No fixed status is expected: whether a cut PNG can still be read depends on the tools. What
  // must hold is that both targets agree on status, message and whether a file was made.
  EXPECT_EQ(jpg.status, gif.status);
  EXPECT_EQ(jpg.err, gif.err);
  EXPECT_EQ(exists(dir / "cut.jpg"), exists(dir / "cut.gif"));
}

TEST_F(Convert, TransparencyIsFlattenedForJpegAndKeptForPng) {
  // The clear pixels are black underneath. Merely dropping the alpha channel would give black, so
  // white in the JPEG proves that they were blended onto a white ground.
  magick({"-size", "8x8", "xc:rgba(0,0,0,0)", dir / "clear.png"});
  ASSERT_EQ(tw({"--to", "jpg", dir / "clear.png"}).status, 0);
  EXPECT_EQ(identify(dir / "clear.jpg", "%[pixel:p{4,4}]"), "srgb(255,255,255)");
  magick({"-size", "8x8", "xc:rgba(0,0,255,0.5)", dir / "half.png"});
  ASSERT_EQ(tw({"--to", "tiff", dir / "half.png"}).status, 0);
  EXPECT_EQ(identify(dir / "half.tiff", "%A"), "True");
  ASSERT_EQ(tw({"--to", "webp", dir / "half.png"}).status, 0);
  EXPECT_EQ(identify(dir / "half.webp", "%A"), "True");
}

TEST_F(Convert, SixteenBitPicturesStaySixteenBitInPngAndTiff) {
  magick({"-size", "16x16", "gradient:red-blue", "-depth", "16", "PNG48:" + dir / "deep.png"});
  // Checks the fixture itself first; an 8-bit input would make the comparison below meaningless.
  ASSERT_EQ(identify(dir / "deep.png", "%z"), "16");
  ASSERT_EQ(tw({"--to", "tiff", dir / "deep.png"}).status, 0);
  EXPECT_EQ(identify(dir / "deep.tiff", "%z"), "16");
}

TEST_F(Convert, IconsAreFittedInto256AndIcnsHoldsTenPictures) {
  magick({"-size", "1000x500", "xc:green", dir / "wide.png"});
  magick({"-size", "100x50", "xc:green", dir / "small.png"});
  ASSERT_EQ(tw({"--to", "ico", dir / "wide.png", dir / "small.png"}).status, 0);
  // The longer side is brought to 256, so 1000 x 500 becomes 256 x 128. The small picture already
  // fits and keeps its 100 x 50, as icons are not enlarged.
  EXPECT_EQ(identify(dir / "wide.ico"), "PNG 256 128");
  EXPECT_EQ(identify(dir / "small.ico"), "PNG 100 50");

  magick({"-size", "512x256", "xc:red", dir / "banner.png"});
  auto r = tw({"--to", "icns", dir / "banner.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string icns = read_file(dir / "banner.icns");
  ASSERT_GE(icns.size(), 8u);
  EXPECT_EQ(icns.substr(0, 4), "icns");
  // The four bytes after the "icns" mark give the length of the whole file, these eight header
  // bytes included.
  EXPECT_EQ(be32(icns, 4), icns.size());
  std::vector<std::string> types;
  // Each entry is a four-letter type, a big-endian length that counts its own eight header bytes,
  // and the picture. Adding the length leads to the next entry, and the loop condition keeps both
  // header fields inside the file when they are read.
  for (size_t at = 8; at + 8 <= icns.size(); at += be32(icns, at + 4)) {
    types.push_back(icns.substr(at, 4));
    if (types.back() == "ic10") {  // the 1024 x 1024 picture: transparent above and below the banner
      // The picture is the entry without its eight header bytes. Even at the full width of 1024
      // the 2:1 banner is 512 rows high, centred on rows 256 to 767, so row 100 must be clear and
      // row 512 red.
      write_file(dir / "big.png", icns.substr(at + 8, be32(icns, at + 4) - 8));
      EXPECT_EQ(identify(dir / "big.png"), "PNG 1024 1024");
      EXPECT_EQ(identify(dir / "big.png", "%[pixel:p{512,100}]"), "srgba(0,0,0,0)");
      EXPECT_EQ(identify(dir / "big.png", "%[pixel:p{512,512}]"), "srgba(255,0,0,1)");
    }
  }
  // Compares the order of the entries as well as their types.
  EXPECT_EQ(types, (std::vector<std::string>{"icp4", "ic11", "icp5", "ic12", "ic07", "ic13", "ic08", "ic14", "ic09",
                                             "ic10"}));
}

TEST_F(Convert, FailuresNameTheFileAndLeaveNothingBehind) {
  write_file(dir / "x.png", "this is text, not a picture");
  write_file(dir / "notes.txt", "hello");
  magick({"-size", "4x4", "xc:red", dir / "ok.png"});
  // Three different failures in one run: contents that don't match the name, a kind that isn't
  // read, and a good picture with an unknown target. The expected lines show that a bad input is
  // reported as such even when the target is unknown too, and that one failure doesn't stop the
  // rest.
  auto r = tw({"--to", "nonsense", dir / "x.png", dir / "notes.txt", dir / "ok.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "x.png: not a picture, or it is damaged\nnotes.txt: can't read this kind of file\n"
            "ok.png: can't convert to nonsense\n");
  // Every failure has its line on standard error, while the summary on standard output counts them
  // and quotes the first.
  EXPECT_EQ(r.out, "0 saved \u00B7 3 failed (x.png: not a picture, or it is damaged)\n");
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"notes.txt", "ok.png", "x.png"}));

  // The target is spelled "jpg"; "jpeg" is refused like any unknown name.
  r = tw({"--to", "jpeg", dir / "ok.png"});
  EXPECT_EQ(r.err, "ok.png: can't convert to jpeg\n");
  r = tw({"--to", "png", dir / "missing.jpg"});
  EXPECT_EQ(r.err, "missing.jpg: No such file or directory (os error 2)\n");
}

TEST_F(Convert, SipsThatClaimsSuccessButWritesNothingFails) {
  TempDir fake;
  write_script(fake / "sips", "exit 0");
  magick({"-size", "4x4", "xc:red", dir / "ok.png"});
  // The folder searched first wins, so the fake sips hides any other, while the remaining tools
  // are still found further along.
  std::string path = fake.path() + ":" + TW_PLATFORM + ":/usr/bin:/bin";
  auto r = tw({"--to", "heic", dir / "ok.png"}, {{"PATH", path}});
  EXPECT_EQ(r.status, 1);
  // The script exits with 0, so this message can come only from noticing that the output is
  // missing.
  EXPECT_EQ(r.err, "ok.png: macOS couldn't write heic\n");
  // When sips refuses too, a file the engine cannot read is reported as damaged.
  TempDir refusing;
  write_script(refusing / "sips", "echo 'cannot read it' >&2; exit 1");
  write_file(dir / "odd.heic", "not really");
  r = tw({"--to", "png", dir / "odd.heic"}, {{"PATH", refusing.path() + ":" + TW_PLATFORM + ":/usr/bin:/bin"}});
  EXPECT_EQ(r.err, "odd.heic: not a picture, or it is damaged\n");
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"odd.heic", "ok.png"}));
}

TEST_F(Convert, HeicComesInThroughSips) {
  magick({"-size", "40x30", "xc:blue", dir / "seed.png"});
  ASSERT_EQ(tw({"--to", "heic", dir / "seed.png"}).status, 0);
  auto r = tw({"--to", "png", dir / "seed.heic"});
  ASSERT_EQ(r.status, 0) << r.err;
  // seed.png is the picture the HEIC was made from and still holds the plain name, so the result
  // is numbered.
  EXPECT_EQ(identify(dir / "seed 2.png"), "PNG 40 30");
}

TEST_F(Convert, ABrokenLinkAtTheFreeNameIsReplacedAndALiveOneIsNeverFollowedOrRemoved) {
  // Random noise hardly shrinks without loss, so this PNG stays large and leaves --compress
  // something to save.
  magick({"-size", "300x200", "xc:gray", "+noise", "Random", dir / "a.png"});
  magick({"-size", "300x200", "xc:gray", "+noise", "Random", "-quality", "95", dir / "p.jpg"});
  ASSERT_EQ(tool("img2pdf", {dir / "p.jpg", dir / "p.jpg", "-o", dir / "book.pdf"}).status, 0);
  struct Case {
    std::vector<std::string> args;
    const char* name;  // the free name a link lies at
    const char* next;  // the name taken beside a live link
  };
  // A result line names the output first: alone, or followed by a blank.
  auto begins_with_name = [](const std::string& line, const std::string& name) {
    return line == name + "\n" || line.starts_with(name + " ");
  };
  const Case cases[] = {
      {{"--to", "jpg", dir / "a.png"}, "a.jpg", "a 2.jpg"},
      {{"--compress", "auto", dir / "a.png"}, "a small.jpg", "a small 2.jpg"},
      {{"--strip", dir / "a.png"}, "a no info.png", "a no info 2.png"},
      {{"--qr", "hello", dir / "a.png"}, "QR hello.png", "QR hello 2.png"},
      {{"--to", "png", dir / "book.pdf"}, "book pages", "book pages 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string at = dir / c.name, target = dir / "target";
    // A link that leads nowhere counts as free: the result takes the link's own place, and what
    // the link points to is never made.
    ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0);
    auto r = tw(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(begins_with_name(r.out, c.name)) << r.out;
    struct stat st;
    // lstat describes the entry itself; stat would follow a link and hide that it is still there.
    ASSERT_EQ(lstat(at.c_str(), &st), 0);
    EXPECT_FALSE(S_ISLNK(st.st_mode));
    EXPECT_FALSE(exists(target));
    tool("rm", {"-rf", at});
    // A link that leads to something is taken: neither it nor its target is touched.
    write_file(target, "theirs");
    ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0);
    r = tw(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(begins_with_name(r.out, c.next)) << r.out;
    // Reads through the link, so this covers both the link and the file it leads to.
    EXPECT_EQ(read_file(at), "theirs");
    char link[PATH_MAX] = {};
    // The length of the stored path shows that the entry is still a link. One byte of the buffer
    // is kept back because readlink adds no terminator.
    EXPECT_EQ(readlink(at.c_str(), link, sizeof link - 1), static_cast<ssize_t>(target.size()));
    // Clears the names for the next case, whose target must not exist at first, and for the exact
    // listing at the end. The -r is for results that are folders.
    tool("rm", {"-rf", at, target, dir / c.next});
  }
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"a.png", "book.pdf", "p.jpg"}));
}
