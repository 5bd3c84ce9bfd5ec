/*
 * Makes a smaller copy of each input and publishes it beside the original. compress_files turns
 * down inputs already within a byte target, then sends each one by its kind to a routine for
 * pictures, audio, video or PDF. The routine fills a Pending place named with " small", by the
 * engine's encoders or a macOS tool, and leaves it to keep_if_smaller to publish or discard the
 * result. Byte targets are met by repeated tries: a quality search with shrinking for pictures,
 * falling bit rates for audio, a ladder of presets for video.
 */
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
#include <thread>

#include "engine/batch.hpp"
#include "engine/kinds.hpp"
#include "engine/paths.hpp"
#include "engine/picture.hpp"
#include "engine/process.hpp"
#include "engine/publish.hpp"
#include "engine/resize.hpp"
#include "engine/scripts.hpp"

namespace tw {
namespace {

constexpr std::uint32_t AUTO_BOX = 2560;
constexpr std::uint8_t BOX_QUALITY = 85;
constexpr std::uint32_t SMALLEST_SIDE = 16;
// Share of the byte target that sets the sound's bit rate; the other 8 percent is headroom for
// whatever else the file holds.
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
  // Whole kilobytes, rounded down: 1,999 bytes read "1 KB". Megabytes keep their digits: 1,234,567
  // bytes read "1.234567 MB".
  return n <= 999999 ? fmt::format("{} KB", n / 1000) : megabytes(n);
}

// A failure message skips the size test and discards the output. Without one the copy must be
// strictly smaller than the input, as an equal size counts as no gain. Failures, those of
// publishing included, start with the input's file name.
Result<std::string> keep_if_smaller(const std::string& input, Pending& output, Check check, Step message) {
  if (!message) {
    // Nothing or an empty file is no copy: publishing refuses it and says so.
    auto size = size_of(output.path());
    auto published = [&]() -> Result<std::string> {
      auto name = output.publish(check);
      if (!name) return std::unexpected(fmt::format("{}: {}", file_name_of(input), name.error()));
      return name;
    };
    // An input whose size can't be read counts as the largest possible, so the copy is published
    // rather than dropped for want of a comparison.
    if (!size || *size == 0 || *size < size_of(input).value_or(std::numeric_limits<std::uint64_t>::max()))
      return published();
    message = "already as small as it gets";
  }
  output.discard();
  return std::unexpected(fmt::format("{}: {}", file_name_of(input), *message));
}

namespace {

// Fits inside the box when the picture is larger than it (or always, when `always` is set):
// sides times the smaller ratio, halves away from zero, at least 1.
// `size` is the picture's own, which `r` may hold decoded smaller.
Raster fit_box(const Raster& r, double w, double h, bool always, Size size) {
  if (!always && size.width <= w && size.height <= h) return r;
  // The ratio comes from `size`, not from `r`, so a picture decoded smaller still ends with the
  // same sides: 4000 x 3000 into 2560 x 2560 has ratios 0.64 and 0.853, takes 0.64 and becomes
  // 2560 x 1920.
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

// An alpha channel that is 255 throughout doesn't count, so such a picture can still become a
// JPEG.
bool keeps_transparency(const Raster& r) {
  if (!has_alpha(r.layout)) return false;
  Raster rgba = convert_layout(r, Layout::Rgba8);
  for (size_t i = 3; i < rgba.samples.size(); i += 4)
    if (rgba.samples[i] < 255) return true;
  return false;
}

// The highest quality the halving search finds within n bytes, shrinking the picture between passes.
// With cores to spare (a narrow batch), the two tries that may follow each one run beside it,
// each given up where the search one after another would give it up, so the outcome is the same.
Result<Bytes> search_under(Raster picture, std::uint64_t n, bool keep, const std::string& name) {
  const bool ahead = !keep && cores_for_one() >= 3;
  for (;;) {
    // Bounds of the qualities still open. With transparency kept there is a single try per pass,
    // so only the shrinking can bring the size down.
    int lo = keep ? 92 : 60, hi = 92;
    std::optional<Bytes> best;
    std::uint64_t last = 0;
    const Raster rgb = keep ? Raster() : flatten_rgb(picture);  // shared by the pass's JPEG tries
    // A try that passes n may stop there, except the last try of a pass that found nothing:
    // the next pass shrinks by its full size.
    auto attempt = [&](int q, bool sized) {
      return keep ? encode_picture(picture, true, static_cast<std::uint8_t>(q))
                  : encode_jpeg(rgb, q, sized ? SIZE_MAX : static_cast<size_t>(n));
    };
    // Takes one try's result into the search; whether it was too large.
    auto take = [&](int q, Result<Bytes>& encoded) {
      // Too large closes the upper half. A fit closes the lower half and replaces `best`, which is
      // right because each later try has a higher quality.
      if (encoded->size() > n) {
        hi = q - 1;
        last = encoded->size();
        return true;
      }
      best = std::move(*encoded);
      lo = q + 1;
      return false;
    };
    while (lo <= hi) {
      const int q = (lo + hi) / 2;
      // From 60 to 92 the first q is 76; next comes 67 if 76 is too large, or 84 if it fits. Both
      // must match what the loop would work out from the changed bounds, or the outcome would
      // depend on the number of cores.
      const int below = (lo + q - 1) / 2, above = (q + 1 + hi) / 2;  // next, when q is too large or fits
      const bool try_below = ahead && lo <= q - 1, try_above = ahead && q + 1 <= hi;
      Result<Bytes> encoded, if_large, if_fits;
      {
        // The threads are joined at the end of this block, so their results are complete before
        // they are read. `sized` is worked out before its thread starts, and `best` changes only
        // in take, after the join.
        std::jthread large, fits;
        if (try_below) large = std::jthread([&, sized = !best && below == lo] { if_large = attempt(below, sized); });
        if (try_above) fits = std::jthread([&] { if_fits = attempt(above, false); });
        encoded = attempt(q, !best && q == lo);
      }
      if (!encoded) return std::unexpected(fmt::format("{}: {}", name, encoded.error()));
      const bool large = take(q, encoded);
      // Only the try on the side the search turned to counts; the other one's result, even an
      // error, is dropped.
      Result<Bytes>& next = large ? if_large : if_fits;
      if (!(large ? try_below : try_above)) continue;
      if (!next) return std::unexpected(fmt::format("{}: {}", name, next.error()));
      take(large ? below : above, next);
    }
    if (best) return std::move(*best);
    if (std::min(picture.width, picture.height) < SMALLEST_SIDE)
      return std::unexpected(fmt::format("{}: can't get under {}", name, size_text(n)));
    // Size goes roughly with area, so the sides scale by the root of the wanted share, less 5
    // percent. `last` is the size at the pass's lowest quality: with n at 1,000,000 and `last` at
    // 4,000,000 the factor is 0.95 x 0.5 = 0.475, and 2000 x 1000 becomes 950 x 475. The cap of
    // 0.9 keeps the passes few when the last try barely missed.
    double f = std::min(0.95 * std::sqrt(static_cast<double>(n) / static_cast<double>(last)), 0.9);
    auto clamp = [](double v) { return std::trunc(std::clamp(v, 0.0, 4294967295.0)); };
    picture = fit_box(picture, clamp(f * picture.width), clamp(f * picture.height), true);
  }
}

// A byte target decodes the picture in full and searches; the other modes encode once at a fixed
// quality. Errors from opening pass unchanged because they already name the file, while encoder
// errors get the name added.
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
  // The decoded picture went with its branch: it is not held while this input waits to publish.
  if (!encoded) return std::unexpected(encoded.error());

  auto output = Pending::beside(input, " small", keep ? "png" : "jpg");
  if (!output) return std::unexpected(fmt::format("{}: {}", name, output.error()));
  Step step;
  if (auto w = output->write(*encoded); !w) step = w.error();
  return keep_if_smaller(input, *output, Check::Whole, step);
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
    // A line that fails one of these tests is passed over, and a later one may still give the
    // duration.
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
  auto pending = Pending::beside(input, " small", "m4a");
  if (!pending) return std::unexpected(fmt::format("{}: {}", file_name_of(input), pending.error()));
  const std::string& output = pending->path();
  auto keep = [&](Step step) { return keep_if_smaller(input, *pending, Check::Media, std::move(step)); };
  auto info = run_process("afinfo", {tool_argument(input)});
  if (!info) return keep(os_error_text(info.error()));
  auto duration = duration_of(info->out);

  const bool bytes = target.mode == CompressTarget::Mode::Bytes;
  const std::uint64_t n = target.bytes;
  // 1,000,000 bytes over 60 seconds give 8,000,000 / 60 x 0.92, about 122,667 bits a second. With
  // no usable duration the tries start from the default rate and work down.
  double rate = bytes && duration && *duration > 0 ? static_cast<double>(n) * 8 / *duration * AUDIO_BUDGET
                                                   : DEFAULT_AUDIO_RATE;
  for (int attempt = 1; attempt <= AUDIO_TRIES; ++attempt) {
    // Only our own earlier try can be there.
    if (attempt > 1) unlink(output.c_str());
    double limited = std::clamp(rate, 32000.0, 192000.0);
    // Rounded down to a multiple of 8000: 122,667 gives 120,000. Each further try takes 0.8 of the
    // rounded rate, so 96,000 follows, then 76,800 rounded to 72,000, then 57,600 rounded to
    // 56,000.
    auto b = static_cast<std::uint64_t>(limited / 8000) * 8000;
    if (auto failed = run_afconvert(input, {"-f", "m4af", "-d", "aac", "-b", std::to_string(b)}, output))
      return keep(failed);
    if (!bytes) return keep(std::nullopt);
    auto size = size_of(output);
    // Another try is pointless when the file is missing, fits already or was made at the lowest
    // rate; the steps after the loop sort out which it was.
    if (!size || *size <= n || b <= 32000) break;
    rate = static_cast<double>(b) * 0.8;
    if (attempt == AUDIO_TRIES) return keep("can't get it that small");
  }
  auto size = size_of(output);
  Step step;
  if (size && *size > n) step = fmt::format("can't get under {} KB", n / 1000);
  return keep(step);
}

// Takes the largest preset whose height the side reaches: 800 gives 1280x720. Sides under 540
// share the last one.
const char* video_preset(std::uint32_t side) {
  if (side >= 1080) return "Preset1920x1080";
  if (side >= 720) return "Preset1280x720";
  if (side >= 540) return "Preset960x540";
  return "Preset640x480";
}

// Without a byte target a single preset is run. With one, the ladder is walked in order and the
// first file that fits is published; a failure of the tool ends the walk at once, with no lower
// preset tried.
Result<std::string> compress_video(const std::string& input, const CompressTarget& target) {
  auto pending = Pending::beside(input, " small", "mp4");
  if (!pending) return std::unexpected(fmt::format("{}: {}", file_name_of(input), pending.error()));
  const std::string& output = pending->path();
  auto keep = [&](Step step) { return keep_if_smaller(input, *pending, Check::Media, std::move(step)); };
  auto avconvert = [&](const char* preset) {
    return run_tool("avconvert", {"-s", input, "-p", preset, "-o", output});
  };
  if (target.mode != CompressTarget::Mode::Bytes) {
    const char* preset = target.mode == CompressTarget::Mode::Auto ? "Preset1280x720"
                                                                   : video_preset(std::min(target.width, target.height));
    return keep(avconvert(preset));
  }
  bool first = true;
  for (const char* preset : VIDEO_LADDER) {
    // Removes the previous preset's file, so that the size read below can only belong to this one.
    if (!first) unlink(output.c_str());
    first = false;
    if (auto failed = avconvert(preset)) return keep(failed);
    if (auto size = size_of(output); size && *size <= target.bytes) return keep(std::nullopt);
  }
  return keep(fmt::format("can't get under {}", megabytes(target.bytes)));
}

// The target plays no part here: a PDF is rewritten in one way and judged only against the size of
// its input.
Result<std::string> compress_pdf(const std::string& input) {
  auto output = Pending::beside(input, " small", "pdf");
  if (!output) return std::unexpected(fmt::format("{}: {}", file_name_of(input), output.error()));
  auto rewritten = run_jxa(COMPRESS_PDF_JS, {input, output->path()});
  return keep_if_smaller(input, *output, Check::Whole, rewritten ? Step() : Step(rewritten.error()));
}

}  // namespace

std::vector<Outcome> compress_files(std::span<const std::string> inputs, const CompressTarget& target,
                                    const BatchReport& report) {
  // Handles one input, possibly while others are under way, so it only reads what it captures and
  // hands back an Outcome of its own.
  auto one = [&](size_t i) {
    const std::string& input = inputs[i];
    const std::string name = file_name_of(input);
    if (target.mode == CompressTarget::Mode::Bytes) {
      if (auto size = size_of(input); size && *size <= target.bytes)
        return Outcome::fail(fmt::format("{} is already under {}", name, size_text(target.bytes)));
    }
    Result<std::string> made;
    switch (file_kind(input)) {
      case FileKind::Picture: made = compress_picture(input, target); break;
      case FileKind::Audio: made = compress_audio(input, target); break;
      case FileKind::Video: made = compress_video(input, target); break;
      case FileKind::Pdf: made = compress_pdf(input); break;
      default: made = std::unexpected(fmt::format("{}: convert it to PDF first, then compress the PDF", name));
    }
    return made ? Outcome::ok(saved_line(std::span(&input, 1), std::move(*made))) : Outcome::fail(std::move(made.error()));
  };
  return run_batch(plan_batch(inputs), one, report);
}

}  // namespace tw
