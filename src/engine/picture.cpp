#include "engine/picture.hpp"

#include <fcntl.h>
#include <unistd.h>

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
  if (auto r = decode(*bytes)) return r;

  // What the engine cannot read, sips may turn into a JPEG it can.
  if (auto converted = sips_jpeg(path)) {
    auto r = decode(*converted);
    if (!r) return std::unexpected(fmt::format("{}: {}", name, r.error()));
    return r;
  }
  return std::unexpected(fmt::format("{}: not a picture, or it is damaged", name));
}

bool starts_as_jpeg(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::uint8_t head[3] = {};
  const bool jpeg = read(fd, head, 3) == 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
  close(fd);
  return jpeg;
}

}  // namespace

std::optional<Bytes> sips_jpeg(const std::string& path) {
  auto temp = temp_item(".jpg");
  if (!temp) return std::nullopt;
  auto run = run_process("sips", {"-s", "format", "jpeg", "-s", "formatOptions", "best", tool_argument(path), "--out", *temp});
  auto data = read_file(*temp);
  unlink(temp->c_str());
  if (!exited_ok(run) || !data) return std::nullopt;
  return std::move(*data);
}

Result<Raster> open_picture(const std::string& path) {
  return open_with(path, [](const Bytes& b) { return decode_picture(b); });
}

Result<Decoded> open_picture_for(const std::string& path, std::uint32_t box_w, std::uint32_t box_h) {
  return open_with(path, [&](const Bytes& b) { return decode_picture_for(b, box_w, box_h); });
}

std::optional<Result<Bytes>> streamed_picture(const std::string& path, std::string_view target) {
  if ((target != "png" && target != "tiff") || !starts_as_jpeg(path)) return std::nullopt;
  auto bytes = read_file(path);
  if (!bytes) return std::nullopt;
  if (auto o = picture_orientation(*bytes, PictureFormat::Jpeg); !o || *o != 1) return std::nullopt;
  auto feed = codec::jpeg_feed(*bytes);
  if (!feed) return std::nullopt;
  // Damage found partway is the decoder's to report, in the usual road's words.
  bool damaged = false;
  feed->read = [read = std::move(feed->read), &damaged](std::uint32_t rows, std::uint8_t* to) {
    auto got = read(rows, to);
    damaged = damaged || !got;
    return got;
  };
  auto encoded = target == "png" ? codec::encode_png_rows(*feed) : codec::encode_tiff_rows(*feed);
  if (damaged) return std::nullopt;
  return encoded;
}

}  // namespace tw
