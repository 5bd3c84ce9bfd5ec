#include "engine/media.hpp"

#include <fcntl.h>
#include <lame/lame.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <fmt/format.h>
#include <vector>

#include "engine/codecs.hpp"
#include "engine/process.hpp"
#include "engine/wav.hpp"

namespace tw {

namespace {

std::string settings_text(int code) {
  switch (code) {
    case -1: return "error";
    case -10: return "alloc failure";
    case -11: return "bad bitrate";
    case -12: return "bad sample frequency";
    case -13: return "internal error";
    default: return fmt::format("error code={}", code);
  }
}

std::string encoding_text(int code) {
  switch (code) {
    case -1: return "output buffer is insufficient for encoder output";
    case -2: return "alloc failure";
    case -3: return "attempt to use uninitialized encoder";
    case -4: return "psycho acoustic problems";
    default: return fmt::format("error code={}", code);
  }
}

Result<void> tool_result(std::optional<std::string> message) {
  if (message) return std::unexpected(std::move(*message));
  return {};
}

struct Encoder {
  lame_global_flags* gf = lame_init();
  ~Encoder() {
    if (gf) lame_close(gf);
  }
};

// The growing MP3 stream: `need` bytes are made free after what it holds.
struct Stream {
  std::vector<unsigned char> bytes;
  std::size_t len = 0;
  unsigned char* room(std::size_t need) {
    if (bytes.size() - len < need) bytes.resize(len + need);
    return bytes.data() + len;
  }
  int room_size() const { return static_cast<int>(bytes.size() - len); }
};

constexpr std::size_t kChunk = 65536;

void quiet(const char*, va_list) {}

Result<void> encode_mp3(const std::string& wav_path, const std::string& output) {
  auto wav = WavReader::open(wav_path);
  if (!wav) return std::unexpected(wav.error());
  // The encoder is told two channels at 44,100 Hz; anything else would come out at the wrong speed.
  if (wav->channels() != 2 || wav->sample_rate() != 44100)
    return std::unexpected("the WAV file is not stereo at 44100 Hz");

  Encoder enc;
  if (!enc.gf) return std::unexpected("LAME didn't start");
  // tw-convert prints nothing but its outcome lines; LAME's own reports would go to stderr.
  lame_set_errorf(enc.gf, quiet);
  lame_set_debugf(enc.gf, quiet);
  lame_set_msgf(enc.gf, quiet);
  // In this order, stopping at the first refusal.
  int (*const settings[])(lame_global_flags*) = {
      [](lame_global_flags* g) { return lame_set_num_channels(g, 2); },
      [](lame_global_flags* g) { return lame_set_in_samplerate(g, 44100); },
      [](lame_global_flags* g) { return lame_set_brate(g, 192); },
      [](lame_global_flags* g) { return lame_set_quality(g, 5); },
      lame_init_params,
  };
  for (auto set : settings)
    if (int code = set(enc.gf); code < 0) return std::unexpected(settings_text(code));

  Stream mp3;
  std::vector<std::int16_t> chunk(kChunk);
  for (;;) {
    auto n = wav->read(chunk);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    std::size_t s = *n / 2;
    unsigned char* room = mp3.room(s + (s + 3) / 4 + 7200);
    int code = lame_encode_buffer_interleaved(enc.gf, chunk.data(), static_cast<int>(s), room, mp3.room_size());
    if (code < 0) return std::unexpected(encoding_text(code));
    mp3.len += static_cast<std::size_t>(code);
  }
  // The full flush, not the no-gap one: it pads and encodes the samples LAME still holds, so
  // the last moment of sound is kept and even a few samples give whole frames a reader opens.
  unsigned char* room = mp3.room(7200);
  int code = lame_encode_flush(enc.gf, room, mp3.room_size());
  if (code < 0) return std::unexpected(encoding_text(code));
  mp3.len += static_cast<std::size_t>(code);

  int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  auto written = write_and_close(fd, std::span(mp3.bytes.data(), mp3.len));
  if (!written) {
    unlink(output.c_str());
    return written;
  }
  // Read back, the file is the frames LAME made, every one whole: those of the samples and the
  // one it keeps at the start for a tag.
  const std::uint64_t made = static_cast<std::uint64_t>(lame_get_frameNum(enc.gf)) + (lame_get_bWriteVbrTag(enc.gf) ? 1 : 0);
  auto back = read_file(output);
  if (!back) return std::unexpected(back.error());
  if (mp3_frames(*back) != made) return std::unexpected("the mp3 file came out damaged");
  return {};
}

struct Row {
  std::string_view target;
  std::string_view tool;
  std::array<std::string_view, 6> options;  // empty words are not passed
};

constexpr Row kRows[] = {
    {"mp4", "avconvert", {"PresetHighestQuality"}},
    {"mov", "avconvert", {"PresetHighestQuality"}},
    {"m4a", "avconvert", {"PresetAppleM4A"}},
    {"wav", "afconvert", {"-f", "WAVE", "-d", "LEI16"}},
    {"aac", "afconvert", {"-f", "adts", "-d", "aac", "-b", "192000"}},
    {"flac", "afconvert", {"-f", "flac", "-d", "flac"}},
    {"aiff", "afconvert", {"-f", "AIFF", "-d", "BEI16"}},
};

}  // namespace

std::optional<std::uint64_t> mp3_frames(std::span<const std::uint8_t> b) {
  // Bit rates of MPEG-1 Layer III in kbit/s, and its sample rates.
  static constexpr int RATES[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
  static constexpr int SAMPLING[4] = {44100, 48000, 32000, 0};
  std::uint64_t frames = 0;
  std::uint32_t kind = 0;  // the header bits every frame of the stream shares
  for (size_t at = 0; at < b.size(); ++frames) {
    if (b.size() - at < 4) return std::nullopt;
    const std::uint32_t h = codec::be32(&b[at]);
    // Sync, MPEG-1, Layer III; then the bit rate, the sample rate and the padding bit.
    if ((h & 0xFFFE0000) != 0xFFFA0000) return std::nullopt;
    const int kbps = RATES[h >> 12 & 15], rate = SAMPLING[h >> 10 & 3];
    if (kbps == 0 || rate == 0) return std::nullopt;
    if (frames == 0) kind = h & 0xFFFFFC00;
    if ((h & 0xFFFFFC00) != kind) return std::nullopt;
    const size_t length = static_cast<size_t>(144 * kbps * 1000 / rate) + (h >> 9 & 1);
    if (length > b.size() - at) return std::nullopt;
    at += length;
  }
  return frames;
}

Result<void> media_road(const std::string& input, std::string_view target, const std::string& output) {
  for (const auto& row : kRows) {
    if (row.target != target) continue;
    if (row.tool == "avconvert")
      return tool_result(run_tool("avconvert", {"-s", input, "-p", std::string(row.options[0]), "-o", output}));
    std::vector<std::string> options;
    for (auto word : row.options)
      if (!word.empty()) options.emplace_back(word);
    return tool_result(run_afconvert(input, options, output));
  }
  if (target != "mp3") return std::unexpected(fmt::format("can't convert to {}", target));

  auto wav = temp_item(".wav");
  if (!wav) return std::unexpected(wav.error());
  // A stale temp of an earlier process with our id would make afconvert refuse to write.
  unlink(wav->c_str());
  auto made = tool_result(run_afconvert(input, {"-f", "WAVE", "-d", "LEI16@44100", "-c", "2"}, *wav));
  if (made) made = encode_mp3(*wav, output);
  unlink(wav->c_str());
  return made;
}

}  // namespace tw
