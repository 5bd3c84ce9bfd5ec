#include "engine/compress.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <optional>

#include "engine/kinds.hpp"
#include "engine/paths.hpp"
#include "engine/picture.hpp"
#include "engine/process.hpp"
#include "engine/resize.hpp"
#include "engine/scripts.hpp"

namespace tw {
namespace {

constexpr std::uint32_t AUTO_BOX = 2560;
constexpr std::uint8_t BOX_QUALITY = 85;
constexpr std::uint32_t SMALLEST_SIDE = 16;
constexpr double AUDIO_BUDGET = 0.92;
constexpr double DEFAULT_AUDIO_RATE = 96000;
constexpr int AUDIO_TRIES = 4;
constexpr std::array VIDEO_LADDER = {"Preset1920x1080", "PresetHEVC1920x1080", "Preset1280x720", "Preset960x540",
                                     "Preset640x480",   "PresetMediumQuality", "PresetLowQuality"};

// The failure text of one step; none when it worked.
using Step = std::optional<std::string>;

std::optional<std::uint64_t> size_of(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// Shortest decimal form without an exponent: 2, 1.5, 2.000001.
std::string shortest(double v) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf, end) : fmt::format("{}", v);
}

std::string megabytes(std::uint64_t n) { return shortest(static_cast<double>(n) / 1e6) + " MB"; }

}  // namespace

std::string size_text(std::uint64_t n) {
  return n <= 999999 ? fmt::format("{} KB", n / 1000) : megabytes(n);
}

Result<std::string> keep_if_smaller(const std::string& input, const std::string& output, Step message) {
  if (!message) {
    constexpr auto unknown = std::numeric_limits<std::uint64_t>::max();
    if (size_of(output).value_or(unknown) < size_of(input).value_or(unknown)) return output;
    message = "already as small as it gets";
  }
  unlink(output.c_str());
  return std::unexpected(fmt::format("{}: {}", file_name_of(input), *message));
}

namespace {

// Fits inside the box when the picture is larger than it (or always, when `always` is set):
// sides times the smaller ratio, halves away from zero, at least 1.
// `size` is the picture's own, which `r` may hold decoded smaller.
Raster fit_box(const Raster& r, double w, double h, bool always, Size size) {
  if (!always && size.width <= w && size.height <= h) return r;
  double ratio = std::min(w / size.width, h / size.height);
  if (std::isnan(ratio)) ratio = w / size.width;
  auto side = [&](double v) {
    double s = std::round(v * ratio);
    return s < 1 ? 1u : s >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(s);
  };
  std::uint32_t nw = side(size.width), nh = side(size.height);
  if (nw == r.width && nh == r.height) return r;
  return resize(r, nw, nh, Filter::Lanczos3);
}
Raster fit_box(const Raster& r, double w, double h, bool always) { return fit_box(r, w, h, always, {r.width, r.height}); }

bool keeps_transparency(const Raster& r) {
  if (!has_alpha(r.layout)) return false;
  Raster rgba = convert_layout(r, Layout::Rgba8);
  for (size_t i = 3; i < rgba.samples.size(); i += 4)
    if (rgba.samples[i] < 255) return true;
  return false;
}

// The highest quality the halving search finds within n bytes, shrinking the picture between passes.
Result<Bytes> search_under(Raster picture, std::uint64_t n, bool keep, const std::string& name) {
  for (;;) {
    int lo = keep ? 92 : 60, hi = 92;
    std::optional<Bytes> best;
    std::uint64_t last = 0;
    while (lo <= hi) {
      int q = (lo + hi) / 2;
      auto encoded = encode_picture(picture, keep, static_cast<std::uint8_t>(q));
      if (!encoded) return std::unexpected(fmt::format("{}: {}", name, encoded.error()));
      if (encoded->size() > n) {
        hi = q - 1;
        last = encoded->size();
      } else {
        best = std::move(*encoded);
        lo = q + 1;
      }
    }
    if (best) return std::move(*best);
    if (std::min(picture.width, picture.height) < SMALLEST_SIDE)
      return std::unexpected(fmt::format("{}: can't get under {}", name, size_text(n)));
    double f = std::min(0.95 * std::sqrt(static_cast<double>(n) / static_cast<double>(last)), 0.9);
    auto clamp = [](double v) { return std::trunc(std::clamp(v, 0.0, 4294967295.0)); };
    picture = fit_box(picture, clamp(f * picture.width), clamp(f * picture.height), true);
  }
}

Result<std::string> compress_picture(const std::string& input, const CompressTarget& target) {
  const std::string name = file_name_of(input);
  Result<Bytes> encoded;
  bool keep = false;
  if (target.mode == CompressTarget::Mode::Bytes) {
    auto picture = open_picture(input);
    if (!picture) return std::unexpected(picture.error());
    keep = keeps_transparency(*picture);
    encoded = search_under(std::move(*picture), target.bytes, keep, name);
  } else {
    const double w = target.mode == CompressTarget::Mode::Auto ? AUTO_BOX : target.width;
    const double h = target.mode == CompressTarget::Mode::Auto ? AUTO_BOX : target.height;
    // Into a box, a picture is decoded no larger than the fit needs.
    auto decoded = open_picture_for(input, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
    if (!decoded) return std::unexpected(decoded.error());
    keep = keeps_transparency(decoded->picture);
    encoded = encode_picture(fit_box(decoded->picture, w, h, false, {decoded->width, decoded->height}), keep, BOX_QUALITY);
    if (!encoded) encoded = std::unexpected(fmt::format("{}: {}", name, encoded.error()));
  }
  if (!encoded) return std::unexpected(encoded.error());

  const char* ext = keep ? "png" : "jpg";
  std::string output = free_name(input, " small", ext);
  Step step;
  if (auto w = write_new(output, input, " small", ext, *encoded); !w) step = w.error();
  return keep_if_smaller(input, output, step);
}

// The seconds on afinfo's "estimated duration: 12.5 sec" line, if it has one that reads.
std::optional<double> duration_of(const std::string& afinfo_out) {
  std::string text = to_text(afinfo_out);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line = trim(std::string_view(text).substr(start, end - start));
    start = end + 1;
    constexpr std::string_view KEY = "estimated duration:";
    if (!line.starts_with(KEY)) continue;
    std::string_view rest = trim(line.substr(KEY.size()));
    if (!rest.ends_with("sec")) continue;
    std::string number(trim(rest.substr(0, rest.size() - 3)));
    if (number.empty()) continue;
    char* stop = nullptr;
    double d = std::strtod(number.c_str(), &stop);
    if (stop != number.c_str() + number.size()) continue;
    return d;
  }
  return std::nullopt;
}

Result<std::string> compress_audio(const std::string& input, const CompressTarget& target) {
  std::string output = free_name(input, " small", "m4a");
  auto info = run_process("afinfo", {tool_argument(input)});
  if (!info) return keep_if_smaller(input, output, os_error_text(info.error()));
  auto duration = duration_of(info->out);

  const bool bytes = target.mode == CompressTarget::Mode::Bytes;
  const std::uint64_t n = target.bytes;
  double rate = bytes && duration && *duration > 0 ? static_cast<double>(n) * 8 / *duration * AUDIO_BUDGET
                                                   : DEFAULT_AUDIO_RATE;
  for (int attempt = 1; attempt <= AUDIO_TRIES; ++attempt) {
    // The name was free a moment ago: only our own earlier tries can be there.
    if (attempt > 1) unlink(output.c_str());
    double limited = std::clamp(rate, 32000.0, 192000.0);
    auto b = static_cast<std::uint64_t>(limited / 8000) * 8000;
    if (auto failed = run_afconvert(input, {"-f", "m4af", "-d", "aac", "-b", std::to_string(b)}, output))
      return keep_if_smaller(input, output, failed);
    if (!bytes) return keep_if_smaller(input, output, std::nullopt);
    auto size = size_of(output);
    if (!size || *size <= n || b <= 32000) break;
    rate = static_cast<double>(b) * 0.8;
    if (attempt == AUDIO_TRIES) return keep_if_smaller(input, output, "can't get it that small");
  }
  auto size = size_of(output);
  Step step;
  if (size && *size > n) step = fmt::format("can't get under {} KB", n / 1000);
  return keep_if_smaller(input, output, step);
}

const char* video_preset(std::uint32_t side) {
  if (side >= 1080) return "Preset1920x1080";
  if (side >= 720) return "Preset1280x720";
  if (side >= 540) return "Preset960x540";
  return "Preset640x480";
}

Result<std::string> compress_video(const std::string& input, const CompressTarget& target) {
  std::string output = free_name(input, " small", "mp4");
  auto avconvert = [&](const char* preset) {
    return run_tool("avconvert", {"-s", input, "-p", preset, "-o", output});
  };
  if (target.mode != CompressTarget::Mode::Bytes) {
    const char* preset = target.mode == CompressTarget::Mode::Auto ? "Preset1280x720"
                                                                   : video_preset(std::min(target.width, target.height));
    return keep_if_smaller(input, output, avconvert(preset));
  }
  bool first = true;
  for (const char* preset : VIDEO_LADDER) {
    if (!first) unlink(output.c_str());
    first = false;
    if (auto failed = avconvert(preset)) return keep_if_smaller(input, output, failed);
    if (auto size = size_of(output); size && *size <= target.bytes) return keep_if_smaller(input, output, std::nullopt);
  }
  return keep_if_smaller(input, output, fmt::format("can't get under {}", megabytes(target.bytes)));
}

Result<std::string> compress_pdf(const std::string& input) {
  // Claimed empty first: the rewrite then only ever replaces a file of ours.
  std::string output = free_name(input, " small", "pdf");
  auto claimed = create_new(output, input, " small", "pdf");
  if (!claimed) return std::unexpected(fmt::format("{}: {}", file_name_of(input), claimed.error()));
  close(*claimed);
  auto rewritten = run_jxa(COMPRESS_PDF_JS, {input, output});
  return keep_if_smaller(input, output, rewritten ? Step() : Step(rewritten.error()));
}

}  // namespace

std::vector<Outcome> compress_files(std::span<const std::string> inputs, const CompressTarget& target) {
  std::vector<Outcome> out;
  out.reserve(inputs.size());
  for (const auto& input : inputs) {
    const std::string name = file_name_of(input);
    if (target.mode == CompressTarget::Mode::Bytes) {
      if (auto size = size_of(input); size && *size <= target.bytes) {
        out.push_back(Outcome::fail(fmt::format("{} is already under {}", name, size_text(target.bytes))));
        continue;
      }
    }
    Result<std::string> made;
    switch (file_kind(input)) {
      case FileKind::Picture: made = compress_picture(input, target); break;
      case FileKind::Audio: made = compress_audio(input, target); break;
      case FileKind::Video: made = compress_video(input, target); break;
      case FileKind::Pdf: made = compress_pdf(input); break;
      default: made = std::unexpected(fmt::format("{}: convert it to PDF first, then compress the PDF", name));
    }
    out.push_back(made ? Outcome::ok(saved_line(std::span(&input, 1), std::move(*made)))
                       : Outcome::fail(std::move(made.error())));
  }
  return out;
}

}  // namespace tw
