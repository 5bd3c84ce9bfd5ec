#include "engine/convert.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fmt/format.h>

#include "docs.hpp"
#include "engine/kinds.hpp"
#include "engine/media.hpp"
#include "engine/paths.hpp"
#include "engine/pdf.hpp"
#include "engine/picture.hpp"
#include "engine/process.hpp"
#include "engine/resize.hpp"

namespace tw {
namespace {

// A road's own failure: the caller puts the file name in front.
struct RoadError {
  std::string text;
  bool named = false;  // already begins with the file name
};
using Road = std::expected<std::string, RoadError>;

std::unexpected<RoadError> bare(std::string text) { return std::unexpected(RoadError{std::move(text), false}); }

// Writes encoded bytes at the output's free name; nothing stays behind when writing fails.
Road write_output(const Result<Bytes>& encoded, std::string output, const std::string& input, std::string_view ext) {
  if (!encoded) return bare(encoded.error());
  if (auto w = write_new(output, input, "", ext, *encoded); !w) return bare(w.error());
  return output;
}

Raster fitted(const Raster& rgba, Size box) {
  Size to = fit_inside({rgba.width, rgba.height}, box);
  if (to == Size{rgba.width, rgba.height}) return rgba;
  return resize(rgba, to.width, to.height, Filter::Lanczos3);
}

// The ten pictures an icon set holds, made from the picture centred on a 1024 x 1024 canvas.
Road icns_road(const Raster& picture, const std::string& output) {
  Raster fit = fitted(convert_layout(picture, Layout::Rgba8), {1024, 1024});
  auto canvas = Raster::make(1024, 1024, Layout::Rgba8);
  if (!canvas) return bare(canvas.error());
  overlay(*canvas, fit, (1024 - static_cast<std::int64_t>(fit.width)) / 2,
          (1024 - static_cast<std::int64_t>(fit.height)) / 2);

  auto folder = fresh_temp_folder(".iconset");
  if (!folder) return bare(folder.error());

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
  bool ok = made && exited_ok(run_process("iconutil", {"-c", "icns", "-o", output, *folder}));
  remove_all_quietly(*folder);
  if (!made) return bare(made.error());
  if (!ok) return bare("macOS couldn't write icns");
  return output;
}

// HEIC and AVIF are written by sips from a PNG of the picture.
Road sips_export_road(const Raster& picture, std::string_view target, const std::string& output) {
  auto png = encode_png(picture, false);
  if (!png) return bare(png.error());
  auto temp = temp_item("-out.png");
  if (!temp) return bare(temp.error());
  unlink(temp->c_str());
  std::string path = *temp;
  if (auto w = write_new(path, *temp, "", "png", *png); !w) return bare(w.error());
  auto run = run_process("sips", {"-s", "format", std::string(target), path, "--out", output});
  unlink(path.c_str());
  struct stat st;
  if (!exited_ok(run) || stat(output.c_str(), &st) != 0) return bare(fmt::format("macOS couldn't write {}", target));
  return output;
}

Road picture_road(const std::string& input, std::string_view target, const std::string& output) {
  if (auto streamed = streamed_picture(input, target)) return write_output(*streamed, output, input, target);
  auto picture = open_picture(input);
  if (!picture) return std::unexpected(RoadError{picture.error(), true});
  const Raster& r = *picture;
  if (target == "jpg") return write_output(encode_jpeg(flatten_rgb(r), 92), output, input, target);
  if (target == "png") return write_output(encode_png(r, false), output, input, target);
  if (target == "tiff") return write_output(encode_tiff(r), output, input, target);
  if (target == "gif") return write_output(encode_gif(convert_layout(r, Layout::Rgba8)), output, input, target);
  if (target == "bmp") return write_output(encode_bmp(convert_layout(r, Layout::Rgba8)), output, input, target);
  if (target == "webp") return write_output(encode_webp(r), output, input, target);
  if (target == "ico") {
    Raster rgba = convert_layout(r, Layout::Rgba8);
    if (rgba.width > 256 || rgba.height > 256) rgba = fitted(rgba, {256, 256});
    return write_output(encode_ico(rgba), output, input, target);
  }
  if (target == "icns") return icns_road(r, output);
  if (target == "heic" || target == "avif") return sips_export_road(r, target, output);
  return bare(fmt::format("can't convert to {}", target));
}

}  // namespace

std::vector<Outcome> convert_files(std::span<const std::string> inputs, std::string_view target) {
  std::vector<Outcome> out;
  out.reserve(inputs.size());
  for (const auto& in : inputs) {
    auto made = convert_file(in, target);
    out.push_back(made ? Outcome::ok(saved_line(std::span(&in, 1), std::move(*made))) : Outcome::fail(made.error()));
  }
  return out;
}

Result<std::string> convert_file(const std::string& input, std::string_view format) {
  const std::string target = lower(format);
  const FileKind kind = file_kind(input);
  const std::string name = file_name_of(input);
  auto named = [&](const std::string& text) { return std::unexpected(fmt::format("{}: {}", name, text)); };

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

  const std::string output = free_name(input, "", target);
  struct stat st;
  const bool taken = lstat(output.c_str(), &st) == 0;  // by someone else, between the two looks
  Road made;
  switch (kind) {
    case FileKind::Picture:
      // Written in process, and only ever as a whole: a failure leaves nothing at the output.
      made = picture_road(input, target, output);
      break;
    case FileKind::Audio:
    case FileKind::Video: {
      auto converted = media_road(input, target, output);
      made = converted ? Road(output) : bare(converted.error());
      break;
    }
    default: {
      // Claimed empty first, so the printed PDF only ever replaces a file of ours.
      std::string claimed = output;
      auto fd = create_new(claimed, input, "", target);
      if (!fd) {
        made = bare(fd.error());
        break;
      }
      close(*fd);
      auto printed = document_to_pdf(input, target, claimed);
      if (!printed) unlink(claimed.c_str());
      made = printed ? Road(claimed) : bare(printed.error());
    }
  }
  if (made) return std::move(*made);
  // A tool may have left part of its output behind; our own writes never do.
  const bool tool_road = kind == FileKind::Audio || kind == FileKind::Video ||
                         (kind == FileKind::Picture && (target == "icns" || target == "heic" || target == "avif"));
  if (tool_road && !taken) unlink(output.c_str());
  return std::unexpected(made.error().named ? made.error().text : fmt::format("{}: {}", name, made.error().text));
}

}  // namespace tw
