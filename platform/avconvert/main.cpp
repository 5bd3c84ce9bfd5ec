// avconvert -s IN -p PRESET -o OUT, done by ffmpeg. The container comes from the output's
// extension; video is H.264 (HEVC for the HEVC preset) and sound AAC.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "standin.hpp"

namespace {

using namespace tw::standin;

struct Preset {
  std::string_view name;
  int long_side, short_side;  // the box to fit into without enlarging; 0: the picture's own size
  const char* video;          // encoder; nullptr: sound only
  int crf;                    // constant quality, lower is better
  const char* audio_rate;
};

// The box holds for either orientation: a portrait video fits its long side to the long side.
constexpr Preset kPresets[] = {
    {"PresetHighestQuality", 0, 0, "libx264", 18, "256k"},
    {"PresetAppleM4A", 0, 0, nullptr, 0, "256k"},
    {"Preset1920x1080", 1920, 1080, "libx264", 23, "192k"},
    {"PresetHEVC1920x1080", 1920, 1080, "libx265", 26, "192k"},
    {"Preset1280x720", 1280, 720, "libx264", 23, "160k"},
    {"Preset960x540", 960, 540, "libx264", 24, "128k"},
    {"Preset640x480", 640, 480, "libx264", 25, "128k"},
    {"PresetMediumQuality", 480, 360, "libx264", 28, "96k"},
    {"PresetLowQuality", 320, 240, "libx264", 33, "64k"},
};

struct Container {
  std::string_view extension;
  const char* muxer;
};

constexpr Container kContainers[] = {{"mp4", "mp4"}, {"m4v", "mp4"}, {"mov", "mov"}, {"m4a", "ipod"}, {"3gp", "3gp"}};

constexpr const char* kUsage = "usage: avconvert -s IN -p PRESET -o OUT";

// Fits inside the box (or keeps the size), never enlarges, and keeps both sides even for 4:2:0.
std::string scale_filter(const Preset& p) {
  int l = p.long_side ? p.long_side : 1 << 16, s = p.short_side ? p.short_side : 1 << 16;
  return fmt::format(
      "scale=w=if(gte(iw\\,ih)\\,min(iw\\,{0})\\,min(iw\\,{1})):h=if(gte(iw\\,ih)\\,min(ih\\,{1})\\,min(ih\\,{0}))"
      ":force_original_aspect_ratio=decrease:force_divisible_by=2,format=yuv420p",
      l, s);
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> source, preset_name, output;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto* slot = a == "-s" ? &source : a == "-p" ? &preset_name : a == "-o" ? &output : nullptr;
    if (!slot || i + 1 >= argc || *slot) fail(kUsage);
    *slot = argv[++i];
  }
  if (!source || !preset_name || !output) fail(kUsage);
  const Preset* preset = nullptr;
  for (const auto& p : kPresets)
    if (p.name == *preset_name) preset = &p;
  if (!preset) fail(fmt::format("unknown preset {}", *preset_name));
  const Container* container = nullptr;
  std::string ext = extension_of(*output);
  for (const auto& c : kContainers)
    if (c.extension == ext) container = &c;
  if (!container)
    fail(ext.empty() ? std::string("give the output the extension .mp4, .mov or .m4a")
                     : fmt::format("can't write a .{} file; give the output .mp4, .mov or .m4a", ext));
  if (preset->video && std::string_view(container->muxer) == "ipod")
    fail(fmt::format("{} makes video; an .m4a file holds sound only", preset->name));

  check_input(*source);
  PendingOutput out(*output);
  std::vector<std::string> args{"-i", ff_path(*source), "-map_metadata", "0"};
  if (preset->video) {
    // Frames come out turned the way the video is shown, so the rotation is kept as seen.
    args.insert(args.end(), {"-map", "0:V:0?", "-map", "0:a:0?", "-vf", scale_filter(*preset), "-c:v", preset->video,
                             "-crf", std::to_string(preset->crf), "-preset", "medium"});
    if (std::string_view(preset->video) == "libx265") args.insert(args.end(), {"-tag:v", "hvc1", "-x265-params", "log-level=error"});
  } else {
    args.insert(args.end(), {"-map", "0:a:0", "-vn"});
  }
  args.insert(args.end(), {"-sn", "-dn", "-c:a", "aac", "-b:a", preset->audio_rate, "-movflags", "+faststart", "-f",
                           container->muxer, ff_path(out.temp())});
  if (auto reason = run_ffmpeg(args, *source, out)) fail(*reason);
  out.commit();
  return 0;
}
