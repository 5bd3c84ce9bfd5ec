/*
 * Checks tw::media_road, which converts audio and video by running afconvert or avconvert and
 * makes MP3 with LAME from a temporary WAV. FakeTools puts logging scripts at the front of PATH
 * and points TMPDIR at a folder of its own, so a test can compare the arguments, the output and
 * what is left behind. The MP3 tests build WAV files with stereo_wav, have the fake afconvert copy
 * them to the temporary name, and examine the stream that comes out.
 */
#include <gtest/gtest.h>
#include <lame/lame.h>

#include <cstdarg>
#include <cstdint>
#include <vector>

#include "engine/media.hpp"
#include "support.hpp"
#include "toolpath.hpp"

namespace {

using twtest::TempDir;

// Fake afconvert and avconvert that log their arguments, one a line, and copy `fixture` (when
// there is one) to their last argument.
struct FakeTools {
  TempDir bin, tmp;
  // Declared after bin, because members are initialised in order and this one needs the folder's
  // path.
  twtest::FrontOfPath front{bin.path()};
  std::string old_tmpdir;
  // The tail runs after the logging loop, so it can use $1, the input, and $last, the output. It
  // also decides the exit status.
  FakeTools(const std::string& afconvert_tail = "exit 0") {
    if (const char* t = std::getenv("TMPDIR")) old_tmpdir = t;
    setenv("TMPDIR", tmp.path().c_str(), 1);
    for (std::string tool : {"afconvert", "avconvert"})
      twtest::write_script(bin / tool, "echo " + tool + " >> '" + log() + "'\nfor a; do echo \"$a\" >> '" + log() +
                                           "'; last=$a; done\n" + (tool == "afconvert" ? afconvert_tail : "exit 0"));
  }
  ~FakeTools() {
    if (old_tmpdir.empty()) unsetenv("TMPDIR");
    else setenv("TMPDIR", old_tmpdir.c_str(), 1);
  }
  std::string log() const { return bin / "log"; }
  // The road runs inside the test process, so the process id in the temporary name is our own.
  std::string wav_temp() const { return tmp / ("tw-convert-" + std::to_string(getpid()) + ".wav"); }
};

// The space in the input name shows that it arrives as one argument: split in two, it would take
// two lines of the log.
TEST(MediaRoad, EachTargetRunsItsToolWithItsArguments) {
  const struct {
    const char* target;
    const char* log;
  } cases[] = {
      {"mp4", "avconvert\n-s\nin put.wav\n-p\nPresetHighestQuality\n-o\nout\n"},
      {"mov", "avconvert\n-s\nin put.wav\n-p\nPresetHighestQuality\n-o\nout\n"},
      {"m4a", "avconvert\n-s\nin put.wav\n-p\nPresetAppleM4A\n-o\nout\n"},
      {"wav", "afconvert\nin put.wav\n-f\nWAVE\n-d\nLEI16\nout\n"},
      {"aac", "afconvert\nin put.wav\n-f\nadts\n-d\naac\n-b\n192000\nout\n"},
      {"flac", "afconvert\nin put.wav\n-f\nflac\n-d\nflac\nout\n"},
      {"aiff", "afconvert\nin put.wav\n-f\nAIFF\n-d\nBEI16\nout\n"},
  };
  FakeTools tools;
  for (const auto& c : cases) {
    // The scripts append to the log, so it must go before the next case.
    unlink(tools.log().c_str());
    EXPECT_TRUE(tw::media_road("in put.wav", c.target, "out").has_value()) << c.target;
    EXPECT_EQ(twtest::read_file(tools.log()), c.log) << c.target;
  }
  // Target names must match exactly: aif is refused although aiff works, and MP3 in capitals is
  // refused too. No log means that no tool was started.
  for (const char* refused : {"aif", "m4v", "ogg", "jpg", "MP3"}) {
    unlink(tools.log().c_str());
    EXPECT_EQ(tw::media_road("song.wav", refused, "out").error(), std::string("can't convert to ") + refused);
    EXPECT_FALSE(twtest::exists(tools.log())) << refused;
  }
}

TEST(MediaRoad, ToolFailureIsTheRoadsMessage) {
  TempDir out;
  // The blank line after the message must be skipped when the error text is picked.
  FakeTools tools("echo 'Error: ExtAudioFileOpenURL failed' >&2; echo >&2; exit 1");
  EXPECT_EQ(tw::media_road("bad.m4a", "wav", out / "bad.wav").error(), "Error: ExtAudioFileOpenURL failed");
  unlink(tools.log().c_str());
  EXPECT_EQ(tw::media_road("bad.m4a", "mp3", out / "bad.mp3").error(), "Error: ExtAudioFileOpenURL failed");
  // The MP3 road first asks for 16-bit stereo at 44100 Hz, the form the encoder takes, and passes
  // on afconvert's message when that step fails.
  EXPECT_EQ(twtest::read_file(tools.log()),
            "afconvert\nbad.m4a\n-f\nWAVE\n-d\nLEI16@44100\n-c\n2\n" + tools.wav_temp() + "\n");
  EXPECT_EQ(twtest::list_dir(tools.tmp.path()), std::vector<std::string>{});
  EXPECT_TRUE(twtest::list_dir(out.path()).empty());
}

// Little-endian, as RIFF wants it: 44100 is 0xAC44 and becomes the bytes 44 AC 00 00.
std::string u32(std::uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

std::string stereo_wav(std::uint32_t rate, std::size_t frames) {
  std::string data(frames * 4, '\0');
  // Sets the high byte of each 16-bit sample, giving a square wave of +8192 and -8192. The sign
  // changes every 50 interleaved samples, which is 25 frames.
  for (std::size_t i = 0; i < frames * 2; ++i) data[2 * i + 1] = static_cast<char>((i / 50) % 2 ? 0x20 : 0xE0);
  // PCM, two channels, the rate, bytes a second, 4 bytes a frame, 16 bits. The explicit lengths
  // keep the NUL bytes in the literals.
  std::string fmt = std::string("\1\0\2\0", 4) + u32(rate) + u32(rate * 4) + std::string("\4\0\x10\0", 4);
  std::string body = "WAVEfmt " + u32(16) + fmt + "data" + u32(static_cast<std::uint32_t>(data.size())) + data;
  return "RIFF" + u32(static_cast<std::uint32_t>(body.size())) + body;
}

// What LAME gives for no samples at all: the flush alone.
std::vector<unsigned char> flush_only() {
  // These settings have to agree with the road's, since the result is compared byte for byte.
  lame_global_flags* gf = lame_init();
  lame_set_errorf(gf, [](const char*, va_list) {});
  lame_set_num_channels(gf, 2);
  lame_set_in_samplerate(gf, 44100);
  lame_set_brate(gf, 192);
  lame_set_quality(gf, 5);
  lame_init_params(gf);
  std::vector<unsigned char> buf(7200);
  int n = lame_encode_flush(gf, buf.data(), static_cast<int>(buf.size()));
  lame_close(gf);
  // A negative count is a LAME error and gives an empty buffer.
  buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return buf;
}

TEST(MediaRoad, AnMp3IsWholeFramesOfOneKindOrNothing) {
  TempDir fixtures, out;
  twtest::write_file(fixtures / "long.wav", stereo_wav(44100, 100000));
  FakeTools tools("cp \"$1\" \"$last\"");
  ASSERT_TRUE(tw::media_road(fixtures / "long.wav", "mp3", out / "long.mp3").has_value());
  const std::string mp3 = twtest::read_file(out / "long.mp3");
  auto frames = [](const std::string& b) {
    return tw::mp3_frames(std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
  };
  // 100,000 samples a channel, LAME's delay and padding, and the frame it keeps for a tag.
  auto whole = frames(mp3);
  ASSERT_TRUE(whole.has_value());
  // An MPEG-1 Layer III frame holds 1152 samples, so the two bounds allow 89 to 91 frames.
  EXPECT_GE(*whole * 1152, 100000u + 576 + 1152);
  EXPECT_LT(*whole * 1152, 100000u + 576 + 4 * 1152);
  EXPECT_EQ(frames(mp3.substr(0, mp3.size() - 1)), std::nullopt);
  // A frame at 192 kbit/s is 626 or 627 bytes, so this removes one whole frame and cuts into the
  // one before it.
  EXPECT_EQ(frames(mp3.substr(0, mp3.size() - 700)), std::nullopt);
  EXPECT_EQ(frames(mp3 + "TAG"), std::nullopt);
  // A frame of another bit rate among them is no stream the road wrote.
  std::string mixed = mp3;
  // The high half of the third header byte is the bit rate index: 9 means 128 kbit/s, where 192
  // has 11. The low half stays as it was.
  mixed[2] = static_cast<char>((mixed[2] & 0x0F) | 0x90);
  EXPECT_EQ(frames(mixed), std::nullopt);
}

TEST(MediaRoad, Mp3FromTheTemporaryWav) {
  TempDir fixtures;
  twtest::write_file(fixtures / "empty.wav", stereo_wav(44100, 0));
  twtest::write_file(fixtures / "long.wav", stereo_wav(44100, 100000));  // several chunks of samples
  // The fake afconvert copies without resampling, so the wrong rate reaches the road's own check.
  twtest::write_file(fixtures / "slow.wav", stereo_wav(22050, 10));
  // A RIFF header of 12 bytes with no chunk after it, hence no format.
  twtest::write_file(fixtures / "broken.wav", std::string("RIFF\4\0\0\0WAVE", 12));
  TempDir out;
  FakeTools tools("cp \"$1\" \"$last\"");

  ASSERT_TRUE(tw::media_road(fixtures / "empty.wav", "mp3", out / "empty.mp3").has_value());
  auto flushed = flush_only();
  std::string empty = twtest::read_file(out / "empty.mp3");
  EXPECT_EQ(std::vector<unsigned char>(empty.begin(), empty.end()), flushed);

  ASSERT_TRUE(tw::media_road(fixtures / "long.wav", "mp3", out / "long.mp3").has_value());
  std::string mp3 = twtest::read_file(out / "long.mp3");
  // 100,000 frames at 192 kbit/s are about 54 KB; frames start with the sync bits, no tag first.
  EXPECT_NEAR(static_cast<double>(mp3.size()), 100000.0 / 44100 * 192000 / 8, 3000);
  ASSERT_GE(mp3.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(mp3[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(mp3[1]) & 0xE0, 0xE0);

  EXPECT_EQ(tw::media_road(fixtures / "broken.wav", "mp3", out / "broken.mp3").error(), "the WAV file has no format");
  EXPECT_EQ(tw::media_road(fixtures / "slow.wav", "mp3", out / "slow.mp3").error(), "the WAV file is not stereo at 44100 Hz");
  // The output name was taken meanwhile: nothing is replaced.
  twtest::write_file(out / "taken.mp3", "mine");
  EXPECT_EQ(tw::media_road(fixtures / "long.wav", "mp3", out / "taken.mp3").error(), "File exists (os error 17)");
  EXPECT_EQ(twtest::read_file(out / "taken.mp3"), "mine");

  // The broken and slow runs left no output behind, not even an empty file.
  EXPECT_EQ(twtest::list_dir(out.path()), (std::vector<std::string>{"empty.mp3", "long.mp3", "taken.mp3"}));
  EXPECT_EQ(twtest::list_dir(tools.tmp.path()), std::vector<std::string>{});
}

}  // namespace
