#include <gtest/gtest.h>

#include <string>

#include "main/strip.hpp"

namespace {

using namespace std::string_literals;
using Bytes = tw::Bytes;

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A JPEG marker segment: FF, the marker, the length (counting itself) and the payload.
std::string seg(unsigned char marker, const std::string& payload) {
  size_t n = payload.size() + 2;
  return std::string{'\xFF', static_cast<char>(marker), static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)} +
         payload;
}

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string le32(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}
// A PNG chunk with a made-up CRC (the walk copies it, never checks it).
std::string chunk(const std::string& type, const std::string& data) { return be32(data.size()) + type + data + "CRC!"; }
// A RIFF chunk with its padding byte when the size is odd.
std::string riff(const std::string& fourcc, const std::string& data) {
  return fourcc + le32(data.size()) + data + (data.size() % 2 ? std::string(1, '\0') : "");
}

const std::string SOI = "\xFF\xD8";
const std::string SCAN = seg(0xDA, "scanhdr") + "coded\xFF\x00picture\xFF\xD9"s;

TEST(StripJpeg, DropsMetadataSegmentsAndKeepsTheRestInOrder) {
  const std::string app0 = seg(0xE0, std::string("JFIF\0\1\1", 7)), icc = seg(0xE2, "ICC_PROFILE"),
                    dqt = seg(0xDB, "tables"), sof = seg(0xC0, "frame"), dht = seg(0xC4, "huff");
  const std::string in = SOI + app0 + seg(0xE1, std::string("Exif\0\0MM", 8)) + seg(0xE1, "http://ns.adobe.com/xap/") +
                         icc + seg(0xEC, "Ducky") + seg(0xED, "Photoshop 3.0") + dqt + seg(0xFE, "a comment") + sof +
                         dht + SCAN;
  const std::string kept = app0 + icc + dqt + sof + dht + SCAN;

  EXPECT_EQ(text(tw::strip_jpeg(bytes(in), 1)), SOI + kept);

  // Orientation 6: the 36-byte block right after the start marker, before APP0.
  const std::string block("\xFF\xE1\x00\x22"
                          "Exif\0\0MM\x00\x2A\x00\x00\x00\x08\x00\x01\x01\x12\x00\x03\x00\x00\x00\x01\x00\x06"
                          "\x00\x00\x00\x00\x00\x00",
                          36);
  EXPECT_EQ(text(tw::strip_jpeg(bytes(in), 6)), SOI + block + kept);
  for (int v : {2, 8}) {
    Bytes out = tw::strip_jpeg(bytes(in), v);
    ASSERT_EQ(out.size(), 2 + 36 + kept.size());
    EXPECT_EQ(out[2 + 29], v);
  }
  // Values that are no turn or flip add nothing.
  for (int v : {0, 9, -1}) EXPECT_EQ(text(tw::strip_jpeg(bytes(in), v)), SOI + kept) << v;
}

TEST(StripJpeg, DamagedStructureShortensOrStopsTheWalk) {
  const std::string app0 = seg(0xE0, "JFIF");
  struct Case {
    const char* what;
    std::string in, out;
  } cases[] = {
      // The length of the last segment runs past the end: copied up to the end.
      {"length past end", SOI + app0 + "\xFF\xC0\x40\x00" "abc"s, SOI + app0 + "\xFF\xC0\x40\x00" "abc"s},
      // A dropped segment that runs past the end leaves nothing after it.
      {"dropped past end", SOI + app0 + "\xFF\xFE\x40\x00" "abc"s, SOI + app0},
      // No FF where a marker belongs: everything from there on is copied unchanged, comments included.
      {"no marker", SOI + app0 + "junk" + seg(0xFE, "c"), SOI + app0 + "junk" + seg(0xFE, "c")},
      {"shorter than 6", "\xFF\xD8\xFF\xFE", "\xFF\xD8\xFF\xFE"},
      {"start marker only", SOI, SOI},
      // Fewer than four bytes left for a marker and length: appended as they are.
      {"tail", SOI + app0 + "\xFF\xE1\x00"s, SOI + app0 + "\xFF\xE1\x00"s},
  };
  for (const auto& c : cases) EXPECT_EQ(text(tw::strip_jpeg(bytes(c.in), 1)), c.out) << c.what;
}

const std::string PNG_SIG = "\x89PNG\r\n\x1A\n";

TEST(StripPng, DropsTheFiveTextAndTimeChunksAnywhere) {
  const std::string ihdr = chunk("IHDR", std::string(13, '\1')), plte = chunk("PLTE", "rgb"),
                    iccp = chunk("iCCP", "profile"), gama = chunk("gAMA", "gama"), phys = chunk("pHYs", "physical!"),
                    idat = chunk("IDAT", "compressed"), iend = chunk("IEND", ""), after = chunk("zzZz", "x");
  const std::string in = PNG_SIG + ihdr + chunk("tEXt", "Comment\0hi") + iccp + gama + chunk("zTXt", "z") + plte +
                         chunk("iTXt", "XML:com.adobe.xmp") + phys + idat + chunk("tIME", "1234567") +
                         chunk("eXIf", "MM\0*"s) + chunk("TEXT", "case matters") + iend + chunk("tEXt", "late") + after;
  EXPECT_EQ(text(tw::strip_png(bytes(in), 1)), PNG_SIG + ihdr + iccp + gama + plte + phys + idat +
                                                 chunk("TEXT", "case matters") + iend + after);
}

TEST(StripPng, CutChunksAndShortFiles) {
  const std::string ihdr = chunk("IHDR", std::string(13, '\1'));
  // A length past the end is cut at the end; fewer than 12 trailing bytes are not copied.
  EXPECT_EQ(text(tw::strip_png(bytes(PNG_SIG + ihdr + be32(1000) + "IDATabcdefgh"), 1)),
            PNG_SIG + ihdr + be32(1000) + "IDATabcdefgh");
  EXPECT_EQ(text(tw::strip_png(bytes(PNG_SIG + ihdr + "01234567890"), 1)), PNG_SIG + ihdr);
  // Under 20 bytes only the signature is kept.
  EXPECT_EQ(text(tw::strip_png(bytes(PNG_SIG + "0123456789a"), 1)), PNG_SIG);
  // A huge length does not wrap around.
  EXPECT_EQ(text(tw::strip_png(bytes(PNG_SIG + be32(0xFFFFFFFF) + "tEXtabcdefgh"), 1)), PNG_SIG);
}

std::string webp(const std::string& chunks) { return "RIFF" + le32(chunks.size() + 4) + "WEBP" + chunks; }

TEST(StripWebp, KeepsPictureChunksClearsFlagsAndResizes) {
  const std::string vp8x_in = riff("VP8X", std::string("\x3C\0\0\0" "dimens", 10));
  const std::string vp8x_out = riff("VP8X", std::string("\x30\0\0\0" "dimens", 10));
  const std::string iccp = riff("ICCP", "odd"), vp8 = riff("VP8 ", "frame data");
  const std::string in = webp(vp8x_in + iccp + vp8 + riff("EXIF", "MM\0*exif"s) + riff("XMP ", "<x:xmpmeta/>"));
  const std::string out = text(tw::strip_webp(bytes(in), 1));
  EXPECT_EQ(out, webp(vp8x_out + iccp + vp8));
  EXPECT_EQ(out.substr(4, 4), le32(out.size() - 8));

  // A simple WebP: only the size field changes (here it was wrong to begin with).
  std::string simple = webp(riff("VP8L", "lossless"));
  const std::string expected = simple;
  simple.replace(4, 4, le32(9999));
  EXPECT_EQ(text(tw::strip_webp(bytes(simple), 1)), expected);
}

TEST(StripWebp, DamagedChunks) {
  // A chunk size past the end is cut there; a VP8X without payload is kept as it is.
  const std::string cut = "VP8 " + le32(500) + "abc";
  EXPECT_EQ(text(tw::strip_webp(bytes(webp(cut)), 1)), webp(cut));
  EXPECT_EQ(text(tw::strip_webp(bytes(webp("VP8X" + le32(0) + riff("EXIF", "e"))), 1)), webp("VP8X" + le32(0)));
  // Under 20 bytes nothing after the header is walked or kept, but the size is still set.
  EXPECT_EQ(text(tw::strip_webp(bytes("RIFF" + le32(0) + "WEBPabcdefg"), 1)), "RIFF" + le32(4) + "WEBP");
}

// The EXIF block a turned PNG or WebP keeps: only Orientation, big-endian.
std::string turn_block(int v) {
  return "MM\0*"s + be32(8) + "\0\1\x01\x12\0\x03"s + be32(1) + std::string{'\0', static_cast<char>(v)} + be32(0) +
         std::string(2, '\0');
}

TEST(StripPng, TurnIsKeptInAnExifChunkRightAfterTheHeader) {
  const std::string ihdr = chunk("IHDR", std::string(13, '\1')), idat = chunk("IDAT", "compressed"),
                    iend = chunk("IEND", "");
  const std::string in = PNG_SIG + ihdr + chunk("eXIf", "MM\0*old") + idat + iend;
  const std::string out = text(tw::strip_png(bytes(in), 6));
  // The chunk's CRC covers its type and data (zlib's check value for this block).
  const std::string exif = be32(26) + "eXIf" + turn_block(6) + be32(0xD6674B69);
  EXPECT_EQ(out, PNG_SIG + ihdr + exif + idat + iend);
  for (int v : {1, 0, 9}) EXPECT_EQ(text(tw::strip_png(bytes(in), v)), PNG_SIG + ihdr + idat + iend) << v;
  // Without a whole IHDR first there is no safe place for it.
  EXPECT_EQ(text(tw::strip_png(bytes(PNG_SIG + idat + ihdr + iend), 6)), PNG_SIG + idat + ihdr + iend);
}

TEST(StripWebp, TurnIsKeptInAnExifChunkAnnouncedByVp8x) {
  const std::string exif = riff("EXIF", turn_block(8));
  // An extended file: the EXIF flag is set again for the new chunk, the XMP flag stays clear.
  const std::string vp8 = riff("VP8 ", "frame data");
  const std::string in = webp(riff("VP8X", std::string("\x3C\0\0\0" "dimens", 10)) + vp8 + riff("EXIF", "MM\0*x"s));
  EXPECT_EQ(text(tw::strip_webp(bytes(in), 8)), webp(riff("VP8X", std::string("\x38\0\0\0" "dimens", 10)) + vp8 + exif));

  // Simple files get a VP8X with the canvas of their frame header (sides less one, 24 bits each).
  const std::string lossy = riff("VP8 ", "\x10\x02\x00\x9D\x01\x2A\x40\x01\xF0\x00rest"s);  // 320 x 240
  EXPECT_EQ(text(tw::strip_webp(bytes(webp(lossy)), 8)),
            webp(riff("VP8X", "\x08\0\0\0\x3F\x01\0\xEF\0\0"s) + lossy + exif));
  // 100 x 50, alpha used: bits 0-13 width-1, 14-27 height-1, 28 alpha.
  const std::uint32_t bits = 99 | 49 << 14 | 1 << 28;
  const std::string lossless = riff("VP8L", "\x2F" + le32(bits) + "rest");
  EXPECT_EQ(text(tw::strip_webp(bytes(webp(lossless)), 8)),
            webp(riff("VP8X", "\x18\0\0\0\x63\0\0\x31\0\0"s) + lossless + exif));
  // A last chunk of odd size that lacks its pad byte gets it: the new chunk starts where readers
  // look for the next one.
  const std::string unpadded = "VP8 " + le32(11) + "frame data!";
  EXPECT_EQ(text(tw::strip_webp(bytes(webp(riff("VP8X", std::string("\x38\0\0\0" "dimens", 10)) + unpadded)), 8)),
            webp(riff("VP8X", std::string("\x38\0\0\0" "dimens", 10)) + riff("VP8 ", "frame data!") + exif));
  // A frame header that cannot be read leaves the copy without the turn.
  const std::string junk = riff("VP8 ", "not a frame");
  EXPECT_EQ(text(tw::strip_webp(bytes(webp(junk)), 8)), webp(junk));
}

}  // namespace
