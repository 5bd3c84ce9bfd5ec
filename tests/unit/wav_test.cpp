/*
 * Feeds tw::WavReader small WAV files built byte by byte and checks the samples it returns or the
 * error it gives. The helpers nest: u16 and u32 make the fields, fmt_body and samples the chunk
 * bodies, chunk adds the header, and riff wraps the result. Each test writes those bytes into a
 * temporary directory, opens them, and either drains the reader through read_all or compares the
 * error text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/wav.hpp"
#include "support.hpp"

namespace {

// Low byte first, as RIFF requires: 1000 becomes E8 03 00 00. The braces build the string from a
// list of chars, so zero bytes are kept.
std::string u32(std::uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
std::string u16(std::uint16_t v) { return {char(v), char(v >> 8)}; }

// The default 0xFFFFFFFE is a marker for "use the real size and pad to an even length". The body
// "odd" gets size 3 plus one uncounted zero byte. Any other value is written as given, without
// padding, which lets a test state a false size.
std::string chunk(const std::string& id, const std::string& body, std::uint32_t declared = 0xFFFFFFFE) {
  std::string c = id + u32(declared == 0xFFFFFFFE ? static_cast<std::uint32_t>(body.size()) : declared) + body;
  if (body.size() % 2 && declared == 0xFFFFFFFE) c += '\0';
  return c;
}

std::string fmt_body(std::uint16_t tag, int channels, std::uint32_t rate, int bits) {
  // Bytes per frame across all channels: 2 channels of 16 bits give 4, so 44100 Hz gives a byte
  // rate of 176400.
  auto block = static_cast<std::uint16_t>(channels * bits / 8);
  return u16(tag) + u16(static_cast<std::uint16_t>(channels)) + u32(rate) + u32(rate * block) + u16(block) +
         u16(static_cast<std::uint16_t>(bits));
}

std::string samples(std::initializer_list<std::int16_t> values) {
  std::string s;
  for (auto v : values) s += u16(static_cast<std::uint16_t>(v));
  return s;
}

std::string riff(const std::string& chunks) { return "RIFF" + u32(static_cast<std::uint32_t>(4 + chunks.size())) + "WAVE" + chunks; }

std::vector<std::int16_t> read_all(tw::WavReader& w, std::size_t chunk_size) {
  std::vector<std::int16_t> all, buf(chunk_size);
  for (;;) {
    auto n = w.read(buf);
    EXPECT_TRUE(n.has_value());
    // A failed read also ends the loop; otherwise an error that persists would spin forever.
    if (!n || *n == 0) return all;
    // Only the first *n entries are fresh; the rest of buf may hold samples from an earlier round.
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
  }
}

TEST(WavReader, FindsChunksPastOddPaddingAndReadsInPieces) {
  twtest::TempDir dir;
  // With tag 0xFFFE the real format sits in the extension, whose 22 bytes are 2 + 4 + 2 + 14; the
  // u16(1) there marks PCM.
  std::string ext = fmt_body(0xFFFE, 2, 44100, 16) + u16(22) + u16(16) + u32(3) + u16(1) + std::string(14, 'x');
  twtest::write_file(dir / "a.wav", riff(chunk("LIST", "odd") + chunk("fmt ", ext) + chunk("junk", "z") +
                                         chunk("data", samples({1, -2, 300, -32768, 32767}))));
  auto w = tw::WavReader::open(dir / "a.wav");
  ASSERT_TRUE(w.has_value()) << w.error();
  EXPECT_EQ(w->channels(), 2);
  EXPECT_EQ(w->sample_rate(), 44100u);
  // A two-sample buffer forces several reads, and five samples in two channels leave a half frame
  // that must still come out.
  EXPECT_EQ(read_all(*w, 2), (std::vector<std::int16_t>{1, -2, 300, -32768, 32767}));
}

TEST(WavReader, OpenSizedDataRunsToTheEndAndTrailingChunksAreNotSamples) {
  twtest::TempDir dir;
  std::string f = chunk("fmt ", fmt_body(1, 1, 8000, 16));
  // The declared size runs far past the end of the file, so the reader has to stop at the last
  // whole sample.
  twtest::write_file(dir / "stream.wav", riff(f + chunk("data", samples({7, 8, 9}), 0xFFFFFFFF) + "\x05"));
  twtest::write_file(dir / "tail.wav", riff(f + chunk("data", samples({4, 5})) + chunk("LIST", "info")));
  auto s = tw::WavReader::open(dir / "stream.wav");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(read_all(*s, 65536), (std::vector<std::int16_t>{7, 8, 9}));  // the odd last byte is no sample
  auto t = tw::WavReader::open(dir / "tail.wav");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(read_all(*t, 65536), (std::vector<std::int16_t>{4, 5}));
}

TEST(WavReader, RefusesWhatItCannotRead) {
  const struct {
    const char* name;
    // A std::string, because the bytes contain zeros that would cut a C string short.
    std::string bytes;
    const char* error;
  } cases[] = {
      {"empty", "", "not a WAV file"},
      {"not RIFF", "RIFX" + u32(4) + "WAVE", "not a WAV file"},
      {"no chunks", riff(""), "the WAV file has no format"},
      {"data before fmt", riff(chunk("data", samples({1}))), "the WAV file has no format"},
      {"no data", riff(chunk("fmt ", fmt_body(1, 2, 44100, 16))), "the WAV file has no sound data"},
      {"8-bit", riff(chunk("fmt ", fmt_body(1, 2, 44100, 8)) + chunk("data", "ab")), "the WAV file does not hold 16-bit samples"},
      {"float", riff(chunk("fmt ", fmt_body(3, 2, 44100, 16)) + chunk("data", "ab")), "the WAV file does not hold 16-bit samples"},
      {"short fmt", riff(chunk("fmt ", "abcd")), "the WAV file's format is damaged"},
      {"chunk past the end", riff(chunk("fmt ", fmt_body(1, 2, 44100, 16)) + "LIST" + u32(1000)), "the WAV file has no sound data"},
  };
  twtest::TempDir dir;
  for (const auto& c : cases) {
    twtest::write_file(dir / "x.wav", c.bytes);
    auto w = tw::WavReader::open(dir / "x.wav");
    // "opened" matches none of the expected errors, so a file accepted by mistake fails under its
    // row's name and the later rows still run.
    EXPECT_EQ(w ? std::string("opened") : w.error(), c.error) << c.name;
  }
  EXPECT_EQ(tw::WavReader::open(dir / "missing.wav").error(), "No such file or directory (os error 2)");
}

}  // namespace
