// afconvert IN -f FORMAT -d DATA[@RATE] [-c CHANNELS] [-b BITRATE] OUT, done by ffmpeg: the
// first audio stream of any file ffmpeg reads (a video gives its sound).
#include <fmt/format.h>

#include <cstdint>
#include <cstring>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/wav.hpp"
#include "standin.hpp"

namespace {

using namespace tw::standin;

struct Form {
  std::string_view format, data;  // afconvert's names
  const char* muxer;
  const char* codec;
  bool takes_bit_rate;
};

constexpr Form kForms[] = {
    {"WAVE", "LEI16", "wav", "pcm_s16le", false}, {"AIFF", "BEI16", "aiff", "pcm_s16be", false},
    {"flac", "flac", "flac", "flac", false},      {"adts", "aac", "adts", "aac", true},
    {"m4af", "aac", "ipod", "aac", true},
};

// A WAV of 16-bit samples, two channels at 44,100 Hz, is already what the MP3 road asks for: its
// samples go into a plain WAV as they are, not decoded and encoded again. False for anything else,
// which FFmpeg then converts.
bool copied_as_it_is(const std::string& input, const Form& form, std::optional<long> rate, std::optional<long> channels,
                     PendingOutput& out) {
  if (std::string_view(form.muxer) != "wav" || (rate && *rate != 44100) || (channels && *channels != 2)) return false;
  auto wav = tw::WavReader::open(input);
  // A data chunk that leaves its length open is read by FFmpeg its own way.
  if (!wav || wav->channels() != 2 || wav->sample_rate() != 44100 || !wav->data_told()) return false;
  const std::uint64_t bytes = wav->data_bytes() / 4 * 4;
  if (bytes > 0xFFFFFFFFull - 36) return false;
  auto le = [](std::uint8_t* at, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  std::uint8_t head[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 2, 0};
  le(head + 4, static_cast<std::uint32_t>(36 + bytes), 4);
  le(head + 24, 44100, 4);
  le(head + 28, 44100 * 4, 4);
  le(head + 32, 4, 2);
  le(head + 34, 16, 2);
  std::memcpy(head + 36, "data", 4);
  le(head + 40, static_cast<std::uint32_t>(bytes), 4);
  out.write_from(head, input, wav->data_offset(), bytes);
  return true;
}

constexpr const char* kUsage = "usage: afconvert IN -f FORMAT -d DATA[@RATE] [-c CHANNELS] [-b BITRATE] OUT";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> files;
  std::optional<std::string> format, data, channels, bit_rate;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    std::optional<std::string>* slot = a == "-f" ? &format : a == "-d" ? &data : a == "-c" ? &channels : a == "-b" ? &bit_rate : nullptr;
    if (slot) {
      if (i + 1 >= argc || *slot) fail(kUsage);
      *slot = argv[++i];
    } else if (a.size() > 1 && a.front() == '-') {
      fail(fmt::format("unknown option {}", a));
    } else {
      files.emplace_back(a);
    }
  }
  if (files.size() != 2 || !format || !data) fail(kUsage);

  std::string data_type = *data;
  std::optional<long> rate;
  if (size_t at = data_type.find('@'); at != std::string::npos) {
    rate = positive(std::string_view(data_type).substr(at + 1), 768000);
    if (!rate) fail(fmt::format("bad sample rate in {}", *data));
    data_type.resize(at);
  }
  const Form* form = nullptr;
  for (const auto& f : kForms)
    if (f.format == *format && f.data == data_type) form = &f;
  if (!form) fail(fmt::format("can't write {} data in a {} file", data_type, *format));
  std::optional<long> ch, bits;
  if (channels && !(ch = positive(*channels, 8))) fail(fmt::format("bad channel count {}", *channels));
  if (bit_rate && !(bits = positive(*bit_rate, 1000000))) fail(fmt::format("bad bit rate {}", *bit_rate));
  if (bits && !form->takes_bit_rate) fail(fmt::format("{} data has no bit rate", data_type));

  const std::string& input = files[0];
  check_input(input);
  PendingOutput out(files[1]);
  if (copied_as_it_is(input, *form, rate, ch, out)) {
    out.commit();
    return 0;
  }
  std::vector<std::string> args{"-i", ff_path(input), "-map", "0:a:0", "-vn", "-sn", "-dn", "-c:a", form->codec};
  if (bits) args.insert(args.end(), {"-b:a", std::to_string(*bits)});
  if (rate) args.insert(args.end(), {"-ar", std::to_string(*rate)});
  if (ch) args.insert(args.end(), {"-ac", std::to_string(*ch)});
  args.insert(args.end(), {"-f", form->muxer, ff_path(out.temp())});
  if (auto reason = run_ffmpeg(args, input, out)) fail(*reason);
  out.commit();
  return 0;
}
