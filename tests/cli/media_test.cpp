// The media roads and the afconvert, afinfo and avconvert stand-ins on sound and video made with
// ffmpeg at test time, every output read back with ffprobe.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>

#include "engine/media.hpp"
#include "engine/process.hpp"
#include "support.hpp"
#include "toolpath.hpp"

namespace {

using twtest::TempDir;

// The ASSERT returns from this helper alone, so a failed ffmpeg run marks the test failed while
// the caller carries on. An empty run means that the process gave no result, and then there is no
// stderr to show.
void make(const std::vector<std::string>& args) {
  std::vector<std::string> full{"-nostdin", "-v", "error", "-y"};
  full.insert(full.end(), args.begin(), args.end());
  auto run = tw::run_process("ffmpeg", full);
  ASSERT_TRUE(tw::exited_ok(run)) << (run ? run->err : "ffmpeg missing");
}

// ffprobe's values for one stream ("a:0", "v:0") and the container; the stream's come first.
std::map<std::string, std::string> probe(const std::string& file, const std::string& stream) {
  // Only the container is asked for a duration, so that key is never a stream's. Without wrappers
  // each value is printed as a plain key=value line, which the loop below splits.
  auto run = tw::run_process("ffprobe", {"-v", "error", "-select_streams", stream, "-show_entries",
                                         "stream=codec_name,sample_rate,channels,bit_rate,width,height:"
                                         "stream_side_data=rotation:format=duration,format_name",
                                         "-of", "default=noprint_wrappers=1", file});
  std::map<std::string, std::string> values;
  // A failed ffprobe gives an empty map: a lookup with [] then yields "" and seconds() yields -1,
  // so the caller's expectations fail instead of this helper.
  if (!tw::exited_ok(run)) return values;
  // A view into run->out, valid because run lives until the function returns; the keys and values
  // are copied into strings.
  std::string_view out = run->out;
  while (!out.empty()) {
    auto line = out.substr(0, out.find('\n'));
    // Lines without "=" are skipped. emplace keeps the value already stored for a key, so a
    // repeated key holds its first value.
    if (auto eq = line.find('='); eq != std::string_view::npos)
      values.emplace(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    // Drops the line and its newline. The last line may have no newline, and then size() + 1 would
    // reach past the end, which remove_prefix does not allow.
    out.remove_prefix(std::min(out.size(), line.size() + 1));
  }
  return values;
}

// Without a duration the result is -1, which lies outside every tolerance used here, so a missing
// value can't pass as a short file.
double seconds(const std::map<std::string, std::string>& p) {
  return p.contains("duration") ? std::atof(p.at("duration").c_str()) : -1;
}

// The inputs are made once and shared by all tests through in_, so a test must only read them.
// Outputs and temporary items go to out_ and tmp_, which are new for each test.
class Media : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Held by pointer so that the folder can be made just before the first test and removed right
    // after the last one, not at program exit.
    in_ = new TempDir;
    auto& d = *in_;
    make({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=22050:duration=3", d / "mono.wav"});
    make({"-f", "lavfi", "-i", "sine=frequency=330:sample_rate=48000:duration=3", "-ac", "2", "-c:a", "aac",
          d / "stereo.m4a"});
    // The sine source is left at its defaults, 44,100 Hz mono, which is where the rate and channel
    // count of the "clip.mov" to WAV case come from. The clip lasts 2 seconds, the sound files 3.
    make({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2", "-f", "lavfi", "-i",
          "sine=duration=2", "-c:v", "libx264", "-c:a", "aac", "-shortest", d / "clip.mov"});
    // No sound stream at all: this input serves the "it has no sound" failures, and its 1280 x 720
    // frame is large enough for the smaller presets to shrink.
    make({"-f", "lavfi", "-i", "testsrc=size=1280x720:rate=25:duration=1", "-c:v", "libx264", d / "silent.mp4"});
    // A phone-style video: stored 320 x 240, shown turned a quarter.
    make({"-i", d / "clip.mov", "-c", "copy", "-metadata:s:v:0", "rotate=90", d / "phone.mp4"});
    twtest::write_file(d / "junk.m4a", "not sound at all");
    // FFmpeg takes these for streams of the kinds their names say, with nothing in them to decode.
    twtest::write_file(d / "empty.flac", "");
    twtest::write_file(d / "empty.m4v", "");
    twtest::write_file(d / "junk.flac", "fLaC but nothing after it");
  }
  static void TearDownTestSuite() {
    delete in_;
    in_ = nullptr;
  }
  void SetUp() override {
    // Copied into a string before setenv, which may invalidate the pointer getenv gave. If
    // old_tmp_ stays empty the variable was unset, and TearDown unsets it again instead of leaving
    // it empty.
    if (const char* t = std::getenv("TMPDIR")) old_tmp_ = t;
    setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    // Runs after each test, so every conversion, failed ones included, has to clear up what it put
    // in TMPDIR. It must come before tmp_ is destroyed with the fixture.
    EXPECT_EQ(twtest::list_dir(tmp_.path()), std::vector<std::string>{}) << "temporary items left";
    if (old_tmp_) setenv("TMPDIR", old_tmp_->c_str(), 1);
    else unsetenv("TMPDIR");
  }
  static std::string in(const std::string& name) { return *in_ / name; }

  static TempDir* in_;
  TempDir out_, tmp_;
  twtest::FrontOfPath tools_{TW_PLATFORM};
  std::optional<std::string> old_tmp_;
};
TempDir* Media::in_ = nullptr;

// The three inputs differ in rate and channels (22,050 Hz mono, 48,000 Hz stereo, a video with
// mono sound), yet all must reach the same fixed format.
TEST_F(Media, Mp3IsStereo44100At192k) {
  for (std::string input : {"mono.wav", "stereo.m4a", "clip.mov"}) {
    SCOPED_TRACE(input);
    // The input's whole name stays in the output's, as in "clip.mov.mp3", so the outputs can't
    // collide.
    std::string mp3 = out_ / (input + ".mp3");
    auto made = tw::media_road(in(input), "mp3", mp3);
    ASSERT_TRUE(made.has_value()) << made.error();
    auto p = probe(mp3, "a:0");
    EXPECT_EQ(p["codec_name"], "mp3");
    EXPECT_EQ(p["sample_rate"], "44100");
    EXPECT_EQ(p["channels"], "2");
    EXPECT_EQ(p["bit_rate"], "192000");
    EXPECT_NEAR(seconds(p), input == "clip.mov" ? 2.0 : 3.0, 0.15);
  }
}

// A WAV of a few samples (64 bytes: five stereo samples), or of none, still gives an MP3 that a
// decoder opens and reads to its end; so does one just longer than an MP3 frame.
TEST_F(Media, Mp3OfATinyWavIsWhole) {
  // An MP3 frame at this rate holds 1,152 samples, so 1200 needs a second frame while 5, 1 and 0
  // don't fill the first.
  for (std::string samples : {"5", "1", "0", "1200"}) {
    SCOPED_TRACE(samples + " samples");
    const std::string wav = out_ / (samples + ".wav"), mp3 = out_ / (samples + ".mp3");
    // The header's bytes include zeros, so its length of 44 is passed; without it the string would
    // end at the first zero byte.
    if (samples == "0") {
      // The header alone: 16-bit stereo PCM at 44,100 Hz and an empty data chunk.
      twtest::write_file(wav, std::string("RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\1\0\2\0\x44\xAC\0\0\x10\xB1\2\0\4\0\x10\0data\0\0\0\0", 44));
    } else {
      // end_sample is exclusive: 5 keeps samples 0 to 4. The bitexact flag and the dropped
      // metadata keep ffmpeg from adding a chunk of its own, so the file is the 44-byte header and
      // the samples.
      make({"-f", "lavfi", "-i", "sine=sample_rate=44100", "-ac", "2", "-af", "atrim=end_sample=" + samples,
            "-fflags", "+bitexact", "-map_metadata", "-1", "-c:a", "pcm_s16le", wav});
    }
    // 44 bytes of header and 5 samples x 2 channels x 2 bytes make 64.
    if (samples == "5") {
      ASSERT_EQ(twtest::read_file(wav).size(), 64u);
    }
    ASSERT_TRUE(tw::media_road(wav, "mp3", mp3).has_value());
    auto p = probe(mp3, "a:0");
    EXPECT_EQ(p["codec_name"], "mp3");
    EXPECT_EQ(p["sample_rate"], "44100");
    // Decodes to nowhere. With -xerror a decoding error ends the run with a failure, and at this
    // log level any text on stderr is an error too, so both are checked.
    auto decoded = tw::run_process("ffmpeg", {"-nostdin", "-v", "error", "-xerror", "-i", mp3, "-f", "null", "-"});
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->status, 0) << decoded->err;
    EXPECT_EQ(decoded->err, "");
  }
}

// The afconvert step of the MP3 road copies a WAV that already holds 16-bit stereo at 44,100 Hz,
// samples untouched; any other input goes through FFmpeg. Either way the MP3 comes out the same
// bytes for the same samples.
TEST_F(Media, AWavAlreadyInTheMp3RoadsFormatIsCopiedAndTheMp3IsTheSame) {
  // Raw samples have no header, so each command that reads this file must state the format, rate
  // and channels itself.
  const std::string raw = out_ / "song.raw";
  make({"-f", "lavfi", "-i", "sine=frequency=523:sample_rate=44100:duration=2", "-ac", "2", "-f", "s16le", raw});
  // 2 seconds x 44,100 samples x 4 bytes: 352,800 bytes, the reference for every output below.
  const std::string samples = twtest::read_file(raw);
  // The same samples: a plain WAV, one with a chunk of its own before the data, and as FLAC and
  // AIFF, which FFmpeg decodes.
  make({"-f", "s16le", "-ar", "44100", "-ac", "2", "-i", raw, "-fflags", "+bitexact", out_ / "plain.wav"});
  // The title is what puts an extra chunk into this file. Its copy must still measure 44 bytes
  // plus the samples, so the chunk may not be carried over.
  make({"-f", "s16le", "-ar", "44100", "-ac", "2", "-i", raw, "-metadata", "title=a song", out_ / "tagged.wav"});
  make({"-f", "s16le", "-ar", "44100", "-ac", "2", "-i", raw, out_ / "song.flac"});
  make({"-f", "s16le", "-ar", "44100", "-ac", "2", "-i", raw, out_ / "song.aiff"});
  // Holds the MP3 of the first input; the later three are compared with it byte for byte.
  std::optional<std::string> first;
  for (const char* input : {"plain.wav", "tagged.wav", "song.flac", "song.aiff"}) {
    SCOPED_TRACE(input);
    const std::string wav = out_ / (std::string(input) + ".out.wav");
    // The result is an error text, so nullopt means success.
    EXPECT_EQ(tw::run_afconvert(out_ / input, {"-f", "WAVE", "-d", "LEI16@44100", "-c", "2"}, wav), std::nullopt);
    const std::string made = twtest::read_file(wav);
    // The samples are those of the input; a copied WAV is the plain 44-byte header and them.
    ASSERT_GE(made.size(), samples.size());
    // Compared from the end, because the header of a WAV that FFmpeg writes may be longer than 44
    // bytes. The exact size is therefore checked for the two copied inputs only.
    EXPECT_EQ(made.substr(made.size() - samples.size()), samples);
    if (std::string(input).ends_with(".wav")) {
      EXPECT_EQ(made.size(), 44 + samples.size());
    }
    auto p = probe(wav, "a:0");
    EXPECT_EQ(p["sample_rate"], "44100");
    EXPECT_EQ(p["channels"], "2");
    const std::string mp3 = out_ / (std::string(input) + ".mp3");
    ASSERT_TRUE(tw::media_road(out_ / input, "mp3", mp3).has_value());
    if (!first) first = twtest::read_file(mp3);
    EXPECT_EQ(twtest::read_file(mp3), *first);
  }
  // Not already the MP3 road's format: FFmpeg makes it so.
  EXPECT_EQ(tw::run_afconvert(in("mono.wav"), {"-f", "WAVE", "-d", "LEI16@44100", "-c", "2"}, out_ / "mono.out.wav"),
            std::nullopt);
  auto p = probe(out_ / "mono.out.wav", "a:0");
  EXPECT_EQ(p["sample_rate"], "44100");
  EXPECT_EQ(p["channels"], "2");
  EXPECT_NEAR(seconds(p), 3.0, 0.05);
}

// Unlike the MP3 road, these targets keep the input's rate and channels: mono.wav stays at 22,050
// Hz with one channel, as AIFF and in an MP4 alike.
TEST_F(Media, AudioTargets) {
  const struct {
    const char* input;
    const char* target;
    const char* codec;
    const char* rate;
    const char* channels;
    const char* format;
  } cases[] = {
      {"stereo.m4a", "wav", "pcm_s16le", "48000", "2", "wav"},
      {"mono.wav", "aiff", "pcm_s16be", "22050", "1", "aiff"},
      {"stereo.m4a", "flac", "flac", "48000", "2", "flac"},
      {"stereo.m4a", "aac", "aac", "48000", "2", "aac"},
      {"clip.mov", "wav", "pcm_s16le", "44100", "1", "wav"},  // a video gives its sound
      {"stereo.m4a", "m4a", "aac", "48000", "2", "mov,mp4,m4a,3gp,3g2,mj2"},
      {"mono.wav", "mp4", "aac", "22050", "1", "mov,mp4,m4a,3gp,3g2,mj2"},  // sound alone in an MP4
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input) + " to " + c.target);
    std::string output = out_ / (std::string(c.input) + "." + c.target);
    auto made = tw::media_road(in(c.input), c.target, output);
    ASSERT_TRUE(made.has_value()) << made.error();
    auto p = probe(output, "a:0");
    EXPECT_EQ(p["codec_name"], c.codec);
    EXPECT_EQ(p["sample_rate"], c.rate);
    EXPECT_EQ(p["channels"], c.channels);
    EXPECT_EQ(p["format_name"], c.format);
    EXPECT_NEAR(seconds(p), std::string(c.input) == "clip.mov" ? 2.0 : 3.0, 0.1);
    // Asking for a stream that isn't there leaves codec_name out of the map, and [] then gives an
    // empty string. This is how a video is shown to have lost its picture.
    EXPECT_TRUE(probe(output, "v:0")["codec_name"].empty());
  }
  // The bit rate of raw AAC and of AAC in an M4A file follows -b.
  ASSERT_EQ(tw::run_afconvert(in("stereo.m4a"), {"-f", "m4af", "-d", "aac", "-b", "64000"}, out_ / "low.m4a"),
            std::nullopt);
  // The encoder only aims at the requested rate, hence the margin: 56,000 to 72,000 passes.
  EXPECT_NEAR(std::atof(probe(out_ / "low.m4a", "a:0")["bit_rate"].c_str()), 64000, 8000);
  // Raw AAC has no container to state a rate, so it is worked out from the size: bytes x 8 over 3
  // seconds. At 192,000 that is about 72,000 bytes. The file comes from the loop above, so this
  // must follow it.
  auto aac_size = static_cast<double>(twtest::read_file(out_ / "stereo.m4a.aac").size());
  EXPECT_NEAR(aac_size * 8 / 3, 192000, 30000);
}

// A preset's size is a box to fit into with the shape kept. For 1280 x 720 in 640 x 480 the
// smaller of 0.5 and 0.667 applies, giving 640 x 360. A picture that already fits keeps its size.
TEST_F(Media, VideoPresets) {
  const struct {
    const char* input;
    const char* preset;
    const char* output;
    const char* codec;
    const char* width;
    const char* height;
    bool sound;
  } cases[] = {
      {"clip.mov", "PresetHighestQuality", "clip.mp4", "h264", "320", "240", true},
      {"silent.mp4", "PresetHighestQuality", "silent.mov", "h264", "1280", "720", false},
      {"silent.mp4", "Preset1920x1080", "big.mp4", "h264", "1280", "720", false},  // never enlarged
      {"silent.mp4", "Preset960x540", "540.mp4", "h264", "960", "540", false},
      {"silent.mp4", "Preset640x480", "480.mp4", "h264", "640", "360", false},
      {"silent.mp4", "PresetMediumQuality", "medium.mp4", "h264", "480", "270", false},
      {"silent.mp4", "PresetLowQuality", "low.mp4", "h264", "320", "180", false},
      {"silent.mp4", "PresetHEVC1920x1080", "hevc.mp4", "hevc", "1280", "720", false},
      {"phone.mp4", "Preset640x480", "phone.mov", "h264", "240", "320", true},  // turned as it is shown
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input) + " " + c.preset);
    std::string output = out_ / c.output;
    ASSERT_EQ(tw::run_tool("avconvert", {"-s", in(c.input), "-p", c.preset, "-o", output}), std::nullopt);
    auto v = probe(output, "v:0");
    EXPECT_EQ(v["codec_name"], c.codec);
    EXPECT_EQ(v["width"], c.width);
    EXPECT_EQ(v["height"], c.height);
    // The turn has to be in the pixels: phone.mp4 comes out 240 x 320 with no rotation left, or a
    // player would turn it a second time. count() asks without adding the key.
    EXPECT_EQ(v.count("rotation"), 0u);
    EXPECT_EQ(probe(output, "a:0")["codec_name"], c.sound ? "aac" : "");
  }
  auto size = [&](const char* name) { return twtest::read_file(out_ / name).size(); };
  // Sizes are only compared with each other, for the same source at 640, 480 and 320 wide, as
  // exact sizes depend on the encoder.
  EXPECT_GT(size("480.mp4"), size("medium.mp4"));
  EXPECT_GT(size("medium.mp4"), size("low.mp4"));
  // The road for m4a takes the sound of a video alone.
  ASSERT_TRUE(tw::media_road(in("clip.mov"), "m4a", out_ / "clip.m4a").has_value());
  // Either ffprobe gives nothing for the missing video stream or it lists the container alone;
  // both mean there is no picture.
  EXPECT_TRUE(probe(out_ / "clip.m4a", "v:0").empty() || probe(out_ / "clip.m4a", "v:0")["codec_name"].empty());
  EXPECT_EQ(probe(out_ / "clip.m4a", "a:0")["codec_name"], "aac");
}

// The file put here first serves two ends: it is the output that may not be overwritten, and the
// only name allowed in the folder after each case.
TEST_F(Media, StandInFailuresLeaveNothing) {
  twtest::write_file(out_ / "taken.mp4", "mine");
  const struct {
    const char* tool;
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {"avconvert", {"-s", in("clip.mov"), "-p", "PresetUltra", "-o", out_ / "a.mp4"}, "unknown preset PresetUltra"},
      {"avconvert", {"-s", in("junk.m4a"), "-p", "Preset640x480", "-o", out_ / "b.mp4"},
       "can't read it (Invalid data found when processing input)"},
      {"avconvert", {"-s", in("gone.mov"), "-p", "Preset640x480", "-o", out_ / "c.mp4"},
       "can't open the input: No such file or directory (os error 2)"},
      {"avconvert", {"-s", in("clip.mov"), "-p", "PresetAppleM4A", "-o", out_ / "no/such/d.m4a"},
       "can't write the output: No such file or directory (os error 2)"},
      {"avconvert", {"-s", in("clip.mov"), "-p", "Preset640x480", "-o", out_ / "taken.mp4"}, "taken.mp4 already exists"},
      {"avconvert", {"-s", in("silent.mp4"), "-p", "PresetAppleM4A", "-o", out_ / "e.m4a"}, "it has no sound"},
      {"avconvert", {"-s", in("clip.mov"), "-p", "Preset640x480", "-o", out_ / "f.ogg"},
       "can't write a .ogg file; give the output .mp4, .mov or .m4a"},
      {"afconvert", {in("silent.mp4"), "-f", "WAVE", "-d", "LEI16", out_ / "g.wav"}, "it has no sound"},
      {"afconvert", {in("junk.m4a"), "-f", "flac", "-d", "flac", out_ / "h.flac"},
       "can't read it (Invalid data found when processing input)"},
      {"afconvert", {in("mono.wav"), "-f", "WAVE", "-d", "aac", out_ / "i.wav"}, "can't write aac data in a WAVE file"},
      {"afconvert", {in("empty.flac"), "-f", "WAVE", "-d", "LEI16", out_ / "k.wav"},
       "can't read it (Invalid data found when processing input)"},
      {"afconvert", {in("junk.flac"), "-f", "adts", "-d", "aac", out_ / "l.aac"},
       "can't read it (Invalid data found when processing input)"},
      {"avconvert", {"-s", in("empty.m4v"), "-p", "PresetHighestQuality", "-o", out_ / "m.mp4"},
       "can't read it (Invalid data found when processing input)"},
      {"avconvert", {"-s", in("junk.flac"), "-p", "PresetAppleM4A", "-o", out_ / "n.m4a"},
       "can't read it (Invalid data found when processing input)"},
      {"afconvert", {in("mono.wav"), "-f", "WAVE", out_ / "j.wav"},
       "usage: afconvert IN -f FORMAT -d DATA[@RATE] [-c CHANNELS] [-b BITRATE] OUT"},
  };
  for (const auto& c : cases) {
    // An unexpected success gives nullopt, which equals no text, so it fails here as a wrong
    // message does.
    EXPECT_EQ(tw::run_tool(c.tool, c.args), c.text) << c.text;
    // Listed after every case, not once at the end, so that a partial output is reported under the
    // case that left it.
    EXPECT_EQ(twtest::list_dir(out_.path()), std::vector<std::string>{"taken.mp4"}) << c.text;
  }
  // The listing shows only the name; this shows that the refused run left the content alone too.
  EXPECT_EQ(twtest::read_file(out_ / "taken.mp4"), "mine");
  // Through the road the message is the stand-in's line; no temporary WAV stays (checked at the end).
  EXPECT_EQ(tw::media_road(in("junk.m4a"), "mp3", out_ / "junk.mp3").error(),
            "can't read it (Invalid data found when processing input)");
}

TEST_F(Media, AfinfoGivesTheDuration) {
  for (std::string input : {"stereo.m4a", "clip.mov"}) {
    auto run = tw::run_process("afinfo", {in(input)});
    ASSERT_TRUE(tw::exited_ok(run)) << input;
    // The leading newline ties the match to the start of a line; at + 1 then steps over it, and
    // the length stops before the next newline.
    auto at = run->out.find("\nestimated duration: ");
    ASSERT_NE(at, std::string::npos) << run->out;
    std::string line = run->out.substr(at + 1, run->out.find('\n', at + 1) - at - 1);
    ASSERT_TRUE(line.ends_with(" sec")) << line;
    // "estimated duration: " is 20 characters long, so atof starts at the number and stops at "
    // sec".
    EXPECT_NEAR(std::atof(line.c_str() + 20), input == "clip.mov" ? 2.0 : 3.0, 0.1) << line;
  }
  // For an unreadable file the reason goes to stderr and no duration line is printed, so a reader
  // of stdout can't take a duration from a failed run.
  auto run = tw::run_process("afinfo", {in("junk.m4a")});
  ASSERT_TRUE(run.has_value());
  EXPECT_NE(run->status, 0);
  EXPECT_EQ(run->out.find("estimated duration"), std::string::npos);
  EXPECT_EQ(run->err, "can't read it (Invalid data found when processing input)\n");
}

}  // namespace
