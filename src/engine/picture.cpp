#include "engine/picture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fmt/format.h>

#include "engine/codecs.hpp"
#include "engine/names.hpp"
#include "engine/process.hpp"

namespace tw {
namespace {

// Reads and decodes a file with `decode`, giving sips one chance when the engine cannot.
template <class Decode>
auto open_with(const std::string& path, Decode decode) -> decltype(decode(Bytes{})) {
  const std::string name = file_name_of(path);
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(fmt::format("{}: {}", name, bytes.error()));
  auto first = decode(*bytes);
  if (first) return first;
  *bytes = {};

  // What the engine cannot read, sips may turn into a JPEG it can.
  if (auto converted = sips_jpeg(path)) {
    auto r = decode(*converted);
    if (!r) return std::unexpected(fmt::format("{}: {}", name, r.error()));
    return r;
  }
  return std::unexpected(unreadable_text(name, first.error()));
}

// The format by the first bytes of a file, read without reading it all.
PictureFormat format_of_file(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PictureFormat::Unknown;
  std::uint8_t head[8] = {};
  const bool got = read(fd, head, sizeof head) == sizeof head;
  close(fd);
  return got ? sniff_picture(head) : PictureFormat::Unknown;
}

// A strip of rows of `layout` turned into 8-bit RGB as flatten_rgb turns the whole picture.
codec::RowFeed flattened(codec::RowFeed feed) {
  const std::uint32_t width = feed.width;
  const Layout layout = feed.layout;
  return {width, feed.height, Layout::Rgb8,
          [width, layout, read = std::move(feed.read)](std::uint32_t rows, std::uint8_t* to) -> Result<void> {
            Raster strip;
            strip.width = width, strip.height = rows, strip.layout = layout;
            strip.samples.resize(strip.row_bytes() * rows);
            if (auto got = read(rows, strip.samples.data()); !got) return got;
            const Raster flat = flatten_rgb(strip);
            std::memcpy(to, flat.samples.data(), flat.samples.size());
            return {};
          }};
}

}  // namespace

std::optional<Bytes> sips_jpeg(const std::string& path) {
  auto temp = temp_item(".jpg");
  if (!temp) return std::nullopt;
  // A leftover of an earlier process with our id would make sips refuse to write.
  unlink(temp->c_str());
  auto run = run_process("sips", {"-s", "format", "jpeg", "-s", "formatOptions", "best", tool_argument(path), "--out", *temp});
  auto data = read_file(*temp);
  unlink(temp->c_str());
  if (!exited_ok(run) || !data) return std::nullopt;
  return std::move(*data);
}

std::string unreadable_text(std::string_view name, const Failure& decode_error) {
  // A valid picture over the limit is not damaged; the refusal already says how large it is.
  if (is_too_large(decode_error))
    return fmt::format("{}: too large to open{}", name, decode_error.substr(decode_error.find(" (")));
  return fmt::format("{}: not a picture, or it is damaged", name);
}

Result<Raster> open_picture(const std::string& path) {
  return open_with(path, [](const Bytes& b) { return decode_picture(b); });
}

Result<Decoded> open_picture_for(const std::string& path, std::uint32_t box_w, std::uint32_t box_h) {
  return open_with(path, [&](const Bytes& b) { return decode_picture_for(b, box_w, box_h); });
}

std::optional<Result<Bytes>> streamed_picture(const std::string& path, std::string_view target) {
  const PictureFormat format = format_of_file(path);
  const bool from_jpeg = format == PictureFormat::Jpeg && (target == "png" || target == "tiff");
  const bool from_png = format == PictureFormat::Png && target == "jpg";
  if (!from_jpeg && !from_png) return std::nullopt;
  auto bytes = read_file(path);
  if (!bytes) return std::nullopt;
  if (auto o = picture_orientation(*bytes, format); !o || *o != 1) return std::nullopt;
  auto feed = from_jpeg ? codec::jpeg_feed(*bytes) : codec::png_feed(*bytes);
  if (!feed) return std::nullopt;
  // Damage found partway is the decoder's to report, in the usual road's words.
  bool damaged = false;
  feed->read = [read = std::move(feed->read), &damaged](std::uint32_t rows, std::uint8_t* to) {
    auto got = read(rows, to);
    damaged = damaged || !got;
    return got;
  };
  Result<Bytes> encoded;
  if (from_png) {
    codec::RowFeed rgb = flattened(std::move(*feed));
    encoded = codec::encode_jpeg_rows(rgb, 92);
  } else {
    encoded = target == "png" ? codec::encode_png_rows(*feed) : codec::encode_tiff_rows(*feed);
  }
  if (damaged) return std::nullopt;
  return encoded;
}

}  // namespace tw
