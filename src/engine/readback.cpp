#include "engine/readback.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <libdeflate.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fmt/format.h>
#include <optional>
#include <thread>
#include <vector>

#include "engine/codecs.hpp"
#include "engine/kinds.hpp"
#include "engine/paths.hpp"
#include "engine/picture.hpp"
#include "engine/process.hpp"

namespace tw {
namespace {

using codec::be32;

// The PDF reader, loaded only when a PDF is published: the qpdf library stays out of every other
// run's start-up.
struct PdfReader {
  long (*pages)(const char* path) = nullptr;
  static const PdfReader& get() {
    static const PdfReader reader = [] {
      PdfReader r;
      if (void* module = dlopen((platform_folder() + "/libtwpdf.so").c_str(), RTLD_NOW | RTLD_LOCAL))
        r.pages = reinterpret_cast<long (*)(const char*)>(dlsym(module, "tw_pdf_pages"));
      return r;
    }();
    return reader;
  }
};

// A PNG's chunks, each whole with its checksum, from the header to the end chunk that ends the
// file. The checksums were made over the bytes the encoder wrote, so a PNG that passes holds them
// all; inflating them again would cost a quarter of the time it took to make the file.
bool png_whole(std::span<const std::uint8_t> b) {
  constexpr size_t SIGNATURE = 8;
  if (b.size() < SIGNATURE + 25 || std::memcmp(&b[SIGNATURE + 4], "IHDR", 4) != 0) return false;
  for (size_t at = SIGNATURE; at < b.size();) {
    if (b.size() - at < 12) return false;
    const size_t length = be32(&b[at]);
    if (length > b.size() - at - 12) return false;
    const std::uint32_t crc = libdeflate_crc32(0, &b[at + 4], length + 4);
    if (crc != be32(&b[at + 8 + length])) return false;
    at += 12 + length;
    if (std::memcmp(&b[at - 8 - length], "IEND", 4) == 0) return at == b.size();
  }
  return false;
}

// A JPEG's segments from its start to the end marker that ends the file, with a frame header
// and coded data after each scan header. Decoding it again would cost a tenth of making it.
bool jpeg_whole(std::span<const std::uint8_t> b) {
  bool frame = false, scan = false;
  for (size_t at = 2; at + 1 < b.size();) {
    if (b[at] != 0xFF) return false;
    while (at + 1 < b.size() && b[at + 1] == 0xFF) ++at;  // fill bytes
    if (at + 1 >= b.size()) return false;
    const std::uint8_t marker = b[at + 1];
    at += 2;
    if (marker == 0xD9) return at == b.size() && frame && scan;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    if (b.size() - at < 2) return false;
    const size_t length = codec::be16(&b[at]);
    if (length < 2 || length > b.size() - at) return false;
    frame = frame || (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC);
    at += length;
    if (marker != 0xDA) continue;
    // Coded data runs to the next marker; FF 00 and restart markers belong to it.
    scan = true;
    while (at + 1 < b.size() && !(b[at] == 0xFF && b[at + 1] != 0 && (b[at + 1] < 0xD0 || b[at + 1] > 0xD7))) {
      const void* ff = std::memchr(&b[at + 1], 0xFF, b.size() - at - 1);
      at = ff ? static_cast<size_t>(static_cast<const std::uint8_t*>(ff) - b.data()) : b.size();
    }
  }
  return false;
}

// A TIFF's strips or tiles, every one lying inside the file, in each directory of the chain.
bool tiff_whole(std::span<const std::uint8_t> b) {
  if (b.size() < 8) return false;
  const bool le = b[0] == 'I';
  auto u16 = [&](size_t at) { return le ? codec::le16(&b[at]) : codec::be16(&b[at]); };
  auto u32 = [&](size_t at) { return le ? codec::le32(&b[at]) : codec::be32(&b[at]); };
  // BigTIFF: not a writer of ours; read it as any reader would.
  if (u16(2) != 42) return static_cast<bool>(decode_picture(b));
  size_t directories = 0;
  for (std::uint64_t ifd = u32(4); ifd != 0; ++directories) {
    if (directories > 1000 || ifd + 2 > b.size()) return false;
    const size_t entries = u16(ifd);
    if (entries * 12 + 6 > b.size() - ifd) return false;
    // The entries of the offsets and of the byte counts, of strips or of tiles.
    std::optional<size_t> offsets, counts;
    for (size_t i = 0; i < entries; ++i) {
      const size_t e = ifd + 2 + 12 * i;
      if (u16(e) == 273 || u16(e) == 324) offsets = e;
      if (u16(e) == 279 || u16(e) == 325) counts = e;
    }
    for (size_t i = 0; i < entries; ++i) {
      // Values that do not fit in an entry lie elsewhere in the file, whole.
      const size_t e = ifd + 2 + 12 * i;
      static constexpr std::uint8_t TYPE_SIZE[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
      const std::uint16_t type = u16(e + 2);
      const std::uint64_t bytes = std::uint64_t{type < std::size(TYPE_SIZE) ? TYPE_SIZE[type] : 0u} * u32(e + 4);
      if (bytes > 4 && u32(e + 8) + bytes > b.size()) return false;
    }
    if (!offsets || !counts || u32(*offsets + 4) != u32(*counts + 4) || u32(*offsets + 4) == 0) return false;
    const std::uint64_t n = u32(*offsets + 4);
    // Value i of a SHORT or LONG entry, in the entry itself when they all fit in four bytes.
    auto value = [&](size_t e, std::uint64_t i) -> std::optional<std::uint64_t> {
      const size_t size = u16(e + 2) == 3 ? 2 : u16(e + 2) == 4 ? 4 : 0;
      if (size == 0) return std::nullopt;
      const std::uint64_t at = (n * size <= 4 ? e + 8 : u32(e + 8)) + i * size;
      if (at + size > b.size()) return std::nullopt;
      return size == 2 ? std::uint64_t{u16(at)} : std::uint64_t{u32(at)};
    };
    for (std::uint64_t i = 0; i < n; ++i) {
      auto offset = value(*offsets, i), count = value(*counts, i);
      if (!offset || !count || *offset + *count > b.size()) return false;
    }
    ifd = u32(ifd + 2 + 12 * entries);
  }
  return directories > 0;
}

// A WebP's chunks spanning the file exactly, as its RIFF header says.
bool webp_whole(std::span<const std::uint8_t> b) {
  if (b.size() < 20 || codec::le32(&b[4]) != b.size() - 8) return false;
  for (size_t at = 12; at < b.size();) {
    if (b.size() - at < 8) return false;
    const std::uint64_t size = codec::le32(&b[at + 4]);
    at += 8 + size + (size & 1);
    if (at > b.size()) return false;
  }
  return true;
}

PictureFormat format_for(std::string_view ext) {
  if (ext == "jpg") return PictureFormat::Jpeg;
  if (ext == "png") return PictureFormat::Png;
  if (ext == "gif") return PictureFormat::Gif;
  if (ext == "webp") return PictureFormat::WebP;
  if (ext == "tiff") return PictureFormat::Tiff;
  if (ext == "bmp") return PictureFormat::Bmp;
  if (ext == "ico") return PictureFormat::Ico;
  return PictureFormat::Unknown;
}

// GIF, BMP and ICO are decoded; the formats that are slow to decode again are checked by their
// own structure, which a file cut short or changed on the way to the disk does not keep.
bool picture_whole(std::span<const std::uint8_t> b, PictureFormat format) {
  if (sniff_picture(b) != format) return false;
  switch (format) {
    case PictureFormat::Jpeg: return jpeg_whole(b);
    case PictureFormat::Png: return png_whole(b);
    case PictureFormat::Tiff: return tiff_whole(b);
    case PictureFormat::WebP: return webp_whole(b);
    // The decoder stops at the last picture; the trailer after it ends a whole file.
    case PictureFormat::Gif: return b.back() == 0x3B && decode_picture(b);
    default: return static_cast<bool>(decode_picture(b));
  }
}

// ISO base media boxes (HEIC, AVIF) from the file type box on, ending exactly at the file's end,
// with the metadata and the coded data among them.
bool boxes_whole(std::span<const std::uint8_t> b) {
  bool meta = false, data = false;
  for (std::uint64_t at = 0; at < b.size();) {
    if (b.size() - at < 8) return false;
    std::uint64_t size = be32(&b[at]);
    std::string_view type(reinterpret_cast<const char*>(&b[at + 4]), 4);
    if (size == 1) {
      if (b.size() - at < 16) return false;
      size = std::uint64_t{be32(&b[at + 8])} << 32 | be32(&b[at + 12]);
    } else if (size == 0) {
      size = b.size() - at;
    }
    if (size < 8 || size > b.size() - at || (at == 0 && type != "ftyp")) return false;
    meta = meta || type == "meta";
    data = data || type == "mdat";
    at += size;
  }
  return meta && data;
}

// An icon file: its length as its header says, whole elements, and every PNG in them whole.
bool icns_whole(std::span<const std::uint8_t> b) {
  if (b.size() < 8 || std::memcmp(b.data(), "icns", 4) != 0 || be32(&b[4]) != b.size()) return false;
  size_t elements = 0;
  for (size_t at = 8; at < b.size(); ++elements) {
    if (b.size() - at < 8) return false;
    const size_t size = be32(&b[at + 4]);
    if (size < 8 || size > b.size() - at) return false;
    auto payload = b.subspan(at + 8, size - 8);
    if (sniff_picture(payload) == PictureFormat::Png && !png_whole(payload)) return false;
    at += size;
  }
  return elements > 0;
}

// A PDF's last line is its end marker; readers look for it, and a file cut short lost it.
bool ends_with_eof(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char tail[32];
  struct stat st;
  ssize_t n = fstat(fd, &st) == 0 ? pread(fd, tail, sizeof tail, std::max<off_t>(0, st.st_size - off_t{sizeof tail})) : -1;
  close(fd);
  if (n <= 0) return false;
  std::string_view end = trim_end(std::string_view(tail, static_cast<size_t>(n)));
  return end.ends_with("%%EOF");
}

// "key=value" lines of a run's output.
std::vector<std::pair<std::string, std::string>> values_of(const std::string& out) {
  std::vector<std::pair<std::string, std::string>> values;
  std::string text = to_text(out);
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (size_t eq = line.find('='); eq != std::string_view::npos)
      values.emplace_back(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  return values;
}

std::optional<double> seconds(std::string_view text) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || !(v >= 0)) return std::nullopt;
  return v;
}

bool sound_only(std::string_view ext) { return file_kind(fmt::format("output.{}", ext)) != FileKind::Video; }

// How long the input's streams last that an output of `ext` keeps: its first sound stream, and for
// a video format its first picture stream too, the longer of them. None when the input does not
// say, or only guesses from its bit rate.
std::optional<double> kept_length(const std::string& input, std::string_view ext) {
  auto run = run_process("ffprobe", {"-v", "warning", "-show_entries",
                                     "stream=codec_type,duration:stream_disposition=attached_pic:format=duration",
                                     "-of", "default=noprint_wrappers=1", "file:" + input});
  if (!run || !run->ok() || run->err.find("Estimating duration from bitrate") != std::string::npos) return std::nullopt;
  std::optional<double> format, audio, video;
  bool audio_told = true, video_told = true, seen_audio = false, seen_video = false;
  std::string type, duration;
  // A stream's lines end with its disposition; the format's duration comes last.
  auto stream_done = [&](bool attached) {
    if (type == "audio" && !seen_audio) {
      seen_audio = true;
      audio = seconds(duration);
      audio_told = audio.has_value();
    } else if (type == "video" && !attached && !seen_video) {
      seen_video = true;
      video = seconds(duration);
      video_told = video.has_value();
    }
    type.clear();
  };
  for (const auto& [key, value] : values_of(run->out)) {
    if (key == "codec_type") {
      type = value;
    } else if (key == "duration") {
      if (type.empty()) format = seconds(value);
      duration = value;
    } else if (key == "DISPOSITION:attached_pic") {
      stream_done(value == "1");
    }
  }
  const bool video_kept = !sound_only(ext) && seen_video;
  if (!seen_audio && !video_kept) return std::nullopt;
  // A stream that does not tell its length has the container's, when it is the only one kept.
  if (!audio_told || (video_kept && !video_told)) {
    if (seen_audio && video_kept) return std::nullopt;
    return format;
  }
  return std::max(seen_audio ? audio.value_or(0) : 0.0, video_kept ? video.value_or(0) : 0.0);
}

}  // namespace

Result<bool> reads_whole(const std::string& path, std::string_view ext) {
  if (ext == "pdf") {
    const PdfReader& reader = PdfReader::get();
    if (!reader.pages) return std::unexpected(fmt::format("the PDF reader {}/libtwpdf.so is missing", platform_folder()));
    return ends_with_eof(path) && reader.pages(path.c_str()) >= 0;
  }
  const PictureFormat format = format_for(ext);
  if (format == PictureFormat::Unknown && ext != "heic" && ext != "avif" && ext != "icns") return true;
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  if (ext == "heic" || ext == "avif") return boxes_whole(*bytes);
  if (ext == "icns") return icns_whole(*bytes);
  return picture_whole(*bytes, format);
}

Result<bool> plays_whole(const std::string& path, std::string_view ext, const std::string& input) {
  // The input is asked while the output decodes: each run's start-up costs a tenth of a second.
  std::optional<double> length;
  std::jthread asking([&] { length = kept_length(input, ext); });
  // Decoded to the end, every error stopping it; the progress report's last time is how far it got.
  auto run = run_process("ffmpeg", {"-nostdin", "-v", "error", "-xerror", "-nostats", "-progress", "pipe:1", "-i",
                                    "file:" + path, "-map", "0:V?", "-map", "0:a?", "-f", "null", "-"});
  if (!run) return std::unexpected(fmt::format("ffmpeg: {}", os_error_text(run.error())));
  if (!run->ok() || !trim(to_text(run->err)).empty()) return false;
  std::optional<double> reached;
  for (const auto& [key, value] : values_of(run->out))
    if (key == "out_time_us") reached = seconds(value).transform([](double us) { return us / 1e6; });
  if (!reached) return false;
  asking.join();
  // A frame or two of the codec's own may come and go at the ends; a cut file loses far more.
  return !length || *reached >= *length * 0.98 - 0.1;
}

}  // namespace tw
