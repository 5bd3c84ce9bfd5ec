/*
 * Runs the converter with `--strip` on pictures that ImageMagick makes and exiftool fills with
 * metadata, then examines the copies with outside readers. Two things are compared: the tags that
 * remain, as a text listing, and the coded picture data, cut out of both files and matched byte
 * for byte to show that nothing was encoded again. Refusals and an unwritable folder are checked
 * by their exact error text.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support.hpp"

using namespace std::string_literals;

using twtest::read_file;
using twtest::run;
using twtest::TempDir;

namespace {

twtest::Run tw(const std::vector<std::string>& args) { return run(TW_CONVERT, args); }

// Every tag exiftool finds, one "[group] name: value" a line, numbers as numbers.
std::string tags(const std::string& path) {
  // `-a` keeps duplicate tags and `-G1` names the specific group, such as [IFD0] or [XMP-dc]. The
  // doubled `-q` also silences warnings, so the output holds tag lines alone.
  auto r = run("/usr/bin/exiftool", {"-a", "-G1", "-s", "-n", "-q", "-q", path});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string out;
  for (size_t p = 0; p < r.out.size();) {
    size_t e = r.out.find('\n', p);
    std::string line = r.out.substr(p, e - p);
    // [System] lines describe the file on disk, not its contents. Its FileModifyDate would
    // otherwise match "ModifyDate" in `METADATA` for every file.
    if (!line.starts_with("[System]")) out += line + "\n";
    p = e == std::string::npos ? r.out.size() : e + 1;
  }
  return out;
}

// Without `-overwrite_original` exiftool would leave a backup beside each picture. A failed
// assertion here ends the helper, not the calling test.
void exiftool(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-q", "-overwrite_original"};
  all.insert(all.end(), args.begin(), args.end());
  auto r = run("/usr/bin/exiftool", all);
  ASSERT_EQ(r.status, 0) << r.err;
}

// What follows the first occurrence of `marker`: the coded picture, whatever came before it.
std::string from(const std::string& bytes, const std::string& marker) {
  auto at = bytes.find(marker);
  EXPECT_NE(at, std::string::npos) << "no " << marker;
  return at == std::string::npos ? "" : bytes.substr(at);
}

// The IDAT chunks of a PNG, whole and in order.
std::string idat(const std::string& png) {
  std::string out;
  // Starts after the 8 byte signature. A chunk is a 4 byte big-endian length, a 4 byte type, the
  // data and a 4 byte checksum, so one with n = 100 spans 112 bytes. The loop condition guarantees
  // that the length and type can be read.
  for (size_t p = 8; p + 12 <= png.size();) {
    auto n = static_cast<size_t>(static_cast<unsigned char>(png[p]) << 24 | static_cast<unsigned char>(png[p + 1]) << 16 |
                                 static_cast<unsigned char>(png[p + 2]) << 8 | static_cast<unsigned char>(png[p + 3]));
    if (png.compare(p + 4, 4, "IDAT") == 0) out += png.substr(p, 12 + n);
    p += 12 + n;
  }
  // Two files without picture data would compare as equal, so an empty result is a failure in
  // itself.
  EXPECT_FALSE(out.empty());
  return out;
}

// The lossy frame chunk of a WebP, header included.
std::string vp8(const std::string& webp) {
  // The trailing space matters: it tells the lossy chunk from "VP8L" and "VP8X". The size that
  // follows is little-endian, unlike PNG's, and does not count the 8 header bytes, hence 8 + z.
  // Without such a chunk the result is empty.
  auto at = webp.find("VP8 ");
  if (at == std::string::npos || at + 8 > webp.size()) return "";
  auto z = static_cast<size_t>(static_cast<unsigned char>(webp[at + 4]) | static_cast<unsigned char>(webp[at + 5]) << 8 |
                               static_cast<unsigned char>(webp[at + 6]) << 16 | static_cast<unsigned char>(webp[at + 7]) << 24);
  return webp.substr(at, 8 + z);
}

// "[XMP" is left open so that it matches every XMP subgroup, such as [XMP-dc]. The entries without
// brackets match anywhere in a line, whatever the group.
const char* const METADATA[] = {"[IFD0]", "[ExifIFD]", "[GPS]", "[XMP", "[IPTC]", "[Ducky]", "[Photoshop]",
                                "Comment", "Artist", "Datecreate", "ModifyDate"};

// Suits copies that need no turn: a kept orientation is itself listed under [IFD0] and would fail
// here.
void expect_no_metadata(const std::string& path) {
  std::string found = tags(path);
  for (const char* m : METADATA) EXPECT_EQ(found.find(m), std::string::npos) << m << " left in " << path << "\n" << found;
}

TEST(Strip, JpegLosesEveryBlockButKeepsOrientationAndPictureBytes) {
  TempDir d;
  const std::string in = d / "photo.JPG";
  twtest::magick({"-size", "64x48", "plasma:fractal", "-quality", "90", in});
  // The `#` makes exiftool take 6 as the raw value. Orientation 6 means the picture must be turned
  // to be shown upright, so this entry has to survive while the others go.
  exiftool({"-Orientation#=6", "-Artist=me", "-XMP-dc:Title=hello", "-IPTC:Keywords=kw", "-Comment=cmt",
            "-GPSLatitude=10", "-GPSLatitudeRef=N", "-Ducky:Quality=50", in});
  const std::string before = read_file(in);

  auto r = tw({"--strip", in});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The ending comes out in lower case, from "JPG" to "jpg", but is not otherwise changed: a
  // "jpeg" input below stays "jpeg".
  const std::string out = d / "photo no info.jpg";
  ASSERT_TRUE(twtest::exists(out));
  EXPECT_EQ(r.out.substr(0, r.out.find(" \u00B7 ")), "photo no info.jpg");
  EXPECT_NE(r.out.find("% smaller\n"), std::string::npos) << r.out;

  const std::string copy = read_file(out);
  EXPECT_EQ(read_file(in), before) << "the input changed";
  // Only the one orientation entry is left, in a block of its own right after the start marker.
  EXPECT_EQ(copy.substr(2, 4), "\xFF\xE1\x00\x22"s);
  auto r2 = run("/usr/bin/exiftool", {"-n", "-s3", "-Orientation", out});
  EXPECT_EQ(r2.out, "6\n");
  std::string found = tags(out);
  for (const char* m : {"Artist", "[GPS]", "[XMP", "[IPTC]", "[Ducky]", "Comment", "YCbCrPositioning"})
    EXPECT_EQ(found.find(m), std::string::npos) << m << "\n" << found;
  EXPECT_NE(found.find("[JFIF]"), std::string::npos);
  // FF DA starts the scan, so everything from there to the end of the file must be identical.
  EXPECT_EQ(from(copy, "\xFF\xDA"), from(before, "\xFF\xDA"));

  // A second run takes the next free name; the first copy stays as it was.
  r = tw({"--strip", in});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(twtest::exists(d / "photo no info 2.jpg"));
  EXPECT_EQ(read_file(out), copy);
}

TEST(Strip, JpegWithoutTurnGetsNoExifAtAll) {
  TempDir d;
  const std::string in = d / "flat.jpeg";
  twtest::magick({"-size", "40x30", "gradient:red-blue", in});
  // Orientation 1 is already upright, so there is nothing worth keeping and the copy must carry no
  // Exif block.
  exiftool({"-Orientation#=1", "-Artist=me", in});
  auto r = tw({"--strip", in});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string out = d / "flat no info.jpeg";
  std::string copy = read_file(out);
  EXPECT_EQ(copy.find("Exif"), std::string::npos);
  expect_no_metadata(out);
  EXPECT_EQ(from(copy, "\xFF\xDA"), from(read_file(in), "\xFF\xDA"));
}

TEST(Strip, PngAndWebpLoseTextAndMetadataChunksOnly) {
  TempDir d;
  const std::string png = d / "shot.png", webp = d / "pic.webp";
  twtest::magick({"-size", "16x16", "plasma:", png});
  exiftool({"-PNG:Comment=hi", "-XMP-dc:Title=x", "-Artist=a", png});
  twtest::magick({"-size", "32x32", "plasma:", "-quality", "70", webp});
  exiftool({"-Artist=me", "-XMP-dc:Title=hi", webp});
  // Makes sure the input really has the extended WebP header before the test relies on its being
  // cleaned.
  ASSERT_NE(tags(webp).find("WebP_Flags"), std::string::npos);

  auto r = tw({"--strip", png, webp});
  EXPECT_EQ(r.status, 0) << r.err;
  // Takes the last line: searching from size - 2 skips the final newline and finds the one before
  // it.
  EXPECT_EQ(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1), "2 saved\n");
  for (const auto& [in, out] : {std::pair{png, d / "shot no info.png"}, std::pair{webp, d / "pic no info.webp"}}) {
    SCOPED_TRACE(out);
    ASSERT_TRUE(twtest::exists(out));
    expect_no_metadata(out);
    // `%#` is a signature of the decoded pixels, so this checks the picture itself whatever the
    // container looks like.
    EXPECT_EQ(twtest::identify(out, "%#"), twtest::identify(in, "%#"));
  }
  // The gamma and chromaticity chunks stay; the picture data is the same bytes.
  EXPECT_NE(tags(d / "shot no info.png").find("Gamma"), std::string::npos);
  EXPECT_EQ(idat(read_file(d / "shot no info.png")), idat(read_file(png)));
  const std::string wcopy = read_file(d / "pic no info.webp");
  EXPECT_FALSE(vp8(wcopy).empty());
  EXPECT_EQ(vp8(wcopy), vp8(read_file(webp)));
}

// A turned PNG or WebP keeps its turn as a JPEG does: an independent reader shows it upright, and
// the only information left is the orientation itself.
TEST(Strip, TurnedPngAndWebpStayUpright) {
  TempDir d;
  struct Case {
    std::string name;
    std::vector<std::string> make;
  };
  const Case cases[] = {
      {"turned.png", {}},
      {"lossy.webp", {"-quality", "80"}},
      {"lossless.webp", {"-define", "webp:lossless=true"}},
      {"alpha.webp", {"-alpha", "set", "-channel", "A", "-evaluate", "set", "60%", "+channel", "-quality", "80"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = d / c.name;
    // Stored 60 x 40, red on the left: shown upright it is 40 x 60 with red on top.
    std::vector<std::string> args = {"-size", "30x40", "xc:red", "-size", "30x40", "xc:blue", "+append"};
    args.insert(args.end(), c.make.begin(), c.make.end());
    args.push_back(in);
    twtest::magick(args);
    exiftool({"-Orientation#=6", "-Artist=me", "-XMP-dc:Title=hi", in});
    // Confirms that the turn was really stored; otherwise the checks on the copy would say nothing
    // about keeping it.
    ASSERT_EQ(run("/usr/bin/exiftool", {"-n", "-s3", "-Orientation", in}).out, "6\n");

    auto r = tw({"--strip", in});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string stem = c.name.substr(0, c.name.find('.')), ext = c.name.substr(c.name.find('.'));
    const std::string out = d / (stem + " no info" + ext);
    std::string found = tags(out);
    EXPECT_NE(found.find("[IFD0]          Orientation                     : 6"), std::string::npos) << found;
    for (const char* m : {"Artist", "[XMP", "[ExifIFD]", "XResolution"})
      EXPECT_EQ(found.find(m), std::string::npos) << m << "\n" << found;
    // Upright: 40 x 60 with the red half on top, as vips' auto-rotation shows it.
    const std::string upright = d / (stem + " upright.png");
    auto v = run("/usr/bin/vips", {"autorot", out, upright});
    ASSERT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(twtest::identify(upright, "%w %h"), "40 60");
    // Samples one point in each half of the 60 rows, at y = 10 and y = 50, and prints rounded red
    // then blue. "10" is red on top and "01" is blue below; rounding absorbs the loss from
    // compression.
    EXPECT_EQ(twtest::identify(upright, "%[fx:round(p{20,10}.r)]%[fx:round(p{20,10}.b)] %[fx:round(p{20,50}.r)]"
                                                 "%[fx:round(p{20,50}.b)]"),
              "10 01");
    if (ext == ".webp") EXPECT_EQ(vp8(read_file(out)), vp8(read_file(in)));
    else EXPECT_EQ(idat(read_file(out)), idat(read_file(in)));
  }
}

TEST(Strip, RefusalsNameTheInputAndLeaveNothingBehind) {
  TempDir d;
  twtest::write_file(d / "notes.txt", "hello");
  // The "png:" prefix forces PNG data under a .jpg name, so the refusal must come from the
  // contents.
  twtest::magick({"-size", "4x4", "xc:red", "png:" + d / "fake.jpg"});
  twtest::write_file(d / "empty.png", "");
  twtest::write_file(d / "riff.webp", "RIFF\x04\x00\x00\x00WAVE");
  // The reverse case: the bytes begin like a JPEG, but without an extension the file is refused by
  // name.
  twtest::write_file(d / "noext", "\xFF\xD8\xFF");
  auto r = tw({"--strip", d / "notes.txt", d / "fake.jpg", d / "empty.png", d / "riff.webp", d / "noext",
               d / "missing.jpg"});
  EXPECT_EQ(r.status, 1);
  // Errors come in argument order. The missing file yields the system's text without a name, and
  // the summary below quotes the first failure.
  EXPECT_EQ(r.err,
            "notes.txt: photo info comes out of JPG, PNG and WebP\n"
            "fake.jpg: not a JPEG\n"
            "empty.png: not a PNG\n"
            "riff.webp: not a WebP\n"
            "noext: photo info comes out of JPG, PNG and WebP\n"
            "No such file or directory (os error 2)\n");
  EXPECT_EQ(r.out, "0 saved \u00B7 6 failed (notes.txt: photo info comes out of JPG, PNG and WebP)\n");
  // Five inputs were written and the sixth never existed, so five entries mean that no output was
  // left.
  EXPECT_EQ(twtest::list_dir(d.path()).size(), 5u);
}

TEST(Strip, UnwritableFolderFailsWithTheSystemText) {
  TempDir d;
  const std::string in = d / "a.png";
  twtest::magick({"-size", "4x4", "xc:red", in});
  // 0555 still allows listing and reading, so the input opens and the failure comes from creating
  // the output.
  chmod(d.path().c_str(), 0555);
  // Root writes anywhere: run as nobody then, who may read the folder but not write in it.
  auto r = geteuid() != 0 ? tw({"--strip", in})
                          : twtest::run("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                                                             TW_CONVERT, "--strip", in},
                                        {.env = {{"TMPDIR", std::nullopt}}});
  // Write permission returns before the checks, so the folder can be emptied again whatever they
  // find.
  chmod(d.path().c_str(), 0755);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Permission denied (os error 13)\n");
}

}  // namespace
