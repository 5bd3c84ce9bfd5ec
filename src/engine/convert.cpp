/*
 * Converts inputs to a wanted format and publishes the results beside them. convert_file chooses
 * by the kind of input and the target: pictures bound for PDF, slides and PDF pages go to other
 * engine modules, and the rest takes a road here that encodes or runs a tool and then publishes. A
 * road fails with a RoadError, and convert_file puts the file name in front unless the text
 * already has it. convert_files runs the same conversion over a batch and turns each result into
 * an Outcome.
 */
#include "engine/convert.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fmt/format.h>

#include "engine/batch.hpp"
#include "engine/kinds.hpp"
#include "engine/media.hpp"
#include "engine/office.hpp"
#include "engine/pages.hpp"
#include "engine/paths.hpp"
#include "engine/pdf.hpp"
#include "engine/picture.hpp"
#include "engine/process.hpp"
#include "engine/publish.hpp"
#include "engine/resize.hpp"
#include "engine/written.hpp"

namespace tw {
namespace {

// A road's own failure: the caller puts the file name in front.
struct RoadError {
  std::string text;
  bool named = false;  // already begins with the file name
};
using Road = std::expected<std::string, RoadError>;

std::unexpected<RoadError> bare(std::string text) { return std::unexpected(RoadError{std::move(text), false}); }

// An output made in a pending place by `make` and published beside the input once it is whole.
template <class Make>
Road made_output(const std::string& input, std::string_view ext, Check check, Make make) {
  // The place is taken before `make` runs, since `make` needs its path, and publishing is reached
  // only when `make` succeeded. Errors stay bare for convert_file to name.
  auto pending = Pending::beside(input, "", std::string(ext));
  if (!pending) return bare(pending.error());
  if (auto made = make(*pending); !made) return bare(made.error());
  auto name = pending->publish(check);
  if (!name) return bare(name.error());
  return std::move(*name);
}

// Encoded bytes, published beside the input.
Road write_output(const Result<Bytes>& encoded, const std::string& input, std::string_view ext) {
  if (!encoded) return bare(encoded.error());
  auto name = publish_bytes(input, "", std::string(ext), *encoded);
  if (!name) return bare(name.error());
  return std::move(*name);
}

// "macOS couldn't write {target}". A disk that took no more on the way is told in its own words,
// as the tool gave them.
std::string couldnt_write(std::string_view target, const std::expected<FinishedRun, int>& run) {
  // Only a run that started and then failed can have words of its own. Its last error line is used
  // when it carries a system error that means the disk refused; everything else gets the general
  // text.
  if (run && !run->ok())
    if (auto said = last_line(to_text(run->err)))
      if (auto err = system_error_number(*said); err && disk_refused(*err)) return *said;
  return fmt::format("macOS couldn't write {}", target);
}

// The ten pictures an icon set holds, made from the picture centred on a 1024 x 1024 canvas.
Result<void> icns_at(const Raster& picture, const std::string& output) {
  Raster fit = fitted(convert_layout(picture, Layout::Rgba8), {1024, 1024});
  auto canvas = Raster::make(1024, 1024, Layout::Rgba8);
  if (!canvas) return std::unexpected(canvas.error());
  // Half of the space left over goes before the picture on each axis: a fit of 1024 x 512 lands at
  // 0, 256.
  overlay(*canvas, fit, (1024 - static_cast<std::int64_t>(fit.width)) / 2,
          (1024 - static_cast<std::int64_t>(fit.height)) / 2);

  auto folder = fresh_temp_folder(".iconset");
  if (!folder) return std::unexpected(folder.error());

  // Wrapped in a lambda so that a failure returns to this point, not out of icns_at, and the
  // folder is removed on either outcome.
  auto made = [&]() -> std::expected<void, std::string> {
    for (std::uint32_t s : {16u, 32u, 128u, 256u, 512u}) {
      for (std::uint32_t scale : {1u, 2u}) {
        auto png = encode_png(resize(*canvas, s * scale, s * scale, Filter::Lanczos3), false);
        if (!png) return std::unexpected(png.error());
        std::string name = fmt::format("{}/icon_{}x{}{}.png", *folder, s, s, scale == 2 ? "@2x" : "");
        std::string path = name;
        if (auto w = write_new(path, name, "", "png", *png); !w) return std::unexpected(w.error());
      }
    }
    return {};
  }();
  // Stays a failed run until all ten pictures are written; only then is iconutil started.
  std::expected<FinishedRun, int> run = std::unexpected(0);
  if (made) run = run_process("iconutil", {"-c", "icns", "-o", output, *folder});
  remove_all_quietly(*folder);
  if (!made) return std::unexpected(made.error());
  if (!exited_ok(run)) return std::unexpected(couldnt_write("icns", run));
  return {};
}

// HEIC and AVIF are written by sips from a PNG of the picture.
Result<void> sips_export_at(const Raster& picture, std::string_view target, const std::string& output) {
  auto png = encode_png(picture, false);
  if (!png) return std::unexpected(png.error());
  auto temp = temp_item("-out.png");
  if (!temp) return std::unexpected(temp.error());
  unlink(temp->c_str());
  std::string path = *temp;
  if (auto w = write_new(path, *temp, "", "png", *png); !w) return std::unexpected(w.error());
  auto run = run_process("sips", {"-s", "format", std::string(target), path, "--out", output});
  unlink(path.c_str());
  // A good exit isn't enough, the output must exist as well. The PNG is already removed by now,
  // whatever the result.
  struct stat st;
  if (!exited_ok(run) || stat(output.c_str(), &st) != 0) return std::unexpected(couldnt_write(target, run));
  return {};
}

// The order matters: streaming comes first, as it needs no picture opened here, then the engine's
// own encoders, then the macOS tools. The first that takes the target decides, so its error ends
// the road and nothing later is tried.
Road picture_road(const std::string& input, std::string_view target) {
  if (auto streamed = streamed_picture(input, target)) return write_output(*streamed, input, target);
  auto picture = open_picture(input);
  if (!picture) return std::unexpected(RoadError{picture.error(), true});
  const Raster& r = *picture;
  if (auto encoded = encode_target(r, target)) return write_output(*encoded, input, target);
  if (target == "icns")
    return made_output(input, target, Check::Whole, [&](Pending& p) { return icns_at(r, p.path()); });
  if (target == "heic" || target == "avif")
    return made_output(input, target, Check::Whole,
                       [&](Pending& p) { return sips_export_at(r, target, p.path()); });
  return bare(fmt::format("can't convert to {}", target));
}

}  // namespace

std::vector<Outcome> convert_files(std::span<const std::string> inputs, std::string_view target,
                                   const BatchReport& report) {
  return run_batch(
      plan_batch(inputs),
      [&](size_t i) {
        const std::string& in = inputs[i];
        auto made = convert_file(in, target);
        return made ? Outcome::ok(saved_line(std::span(&in, 1), std::move(*made))) : Outcome::fail(made.error());
      },
      report);
}

Result<std::string> convert_file(const std::string& input, std::string_view format) {
  const std::string target = lower(format);
  const FileKind kind = file_kind(input);
  const std::string name = file_name_of(input);
  auto named = [&](const std::string& text) { return std::unexpected(fmt::format("{}: {}", name, text)); };

  // These cases must come before the switch, which would send a picture bound for PDF down
  // picture_road and slides bound for images to document_to_pdf. The error of pictures_to_pdf is
  // passed on as it is; the other two get the file name here.
  if (kind == FileKind::Picture && target == "pdf") return pictures_to_pdf(std::span(&input, 1));
  if (kind == FileKind::Document && (target == "jpg" || target == "png")) {
    auto made = slides_to_images(input, target);
    return made ? made : named(made.error());
  }
  if (kind == FileKind::Pdf) {
    auto made = pdf_to_images(input, target);
    return made ? made : named(made.error());
  }
  if (kind == FileKind::Other) return named("can't read this kind of file");

  Road made;
  switch (kind) {
    case FileKind::Picture:
      made = picture_road(input, target);
      break;
    case FileKind::Audio:
    case FileKind::Video:
      // The MP3 road reads back the frames it wrote itself.
      made = made_output(input, target, target == "mp3" ? Check::Written : Check::Media,
                         [&](Pending& p) { return media_road(input, target, p.path()); });
      break;
    default:
      made = made_output(input, target, Check::Whole,
                         [&](Pending& p) { return document_to_pdf(input, target, p.path()); });
  }
  if (made) return std::move(*made);
  // Without the flag, a picture that fails to open would be reported with its name twice, as in
  // "a.png: a.png: ...".
  return std::unexpected(made.error().named ? made.error().text : fmt::format("{}: {}", name, made.error().text));
}

}  // namespace tw
