#include "main/qr.hpp"

#include <glib.h>
#include <qrencode.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fmt/format.h>

#include "engine/child.hpp"
#include "engine/kinds.hpp"
#include "engine/pages.hpp"
#include "engine/paths.hpp"
#include "engine/picture.hpp"
#include "engine/process.hpp"
#include "engine/publish.hpp"
#include "engine/qr.hpp"
#include "main/setup.hpp"
#include "main/text.hpp"

namespace tw {
namespace {

// The text of the first code on the pages of a PDF, read in order until one has one. The page
// pictures live in the qr folder only while this one PDF is scanned.
Result<QrText> scan_pdf(const std::string& input) {
  // The qr folder is made with every missing parent, a TMPDIR that does not exist yet included.
  if (auto base = temp_folder()) {
    std::error_code ec;
    std::filesystem::create_directories(*base, ec);
    if (ec) return std::unexpected(os_error_text(ec.value()));
  }
  auto folder = fresh_temp_folder("-qr");
  if (!folder) return std::unexpected(folder.error());
  auto pages = render_pdf_pages(input, *folder, "png");
  Result<QrText> text = std::nullopt;
  if (pages)
    for (std::uint64_t page = 1; page <= *pages && text && !*text; ++page) text = scan_page(*folder, page);
  remove_all_quietly(*folder);
  if (!pages) return std::unexpected(fmt::format("{}: {}", file_name_of(input), pages.error()));
  if (!text) return std::unexpected(fmt::format("{}: {}", file_name_of(input), text.error()));
  return text;
}

Outcome scan_one(const std::string& input) {
  const std::string name = file_name_of(input);
  QrText text;
  if (file_kind(input) == FileKind::Pdf) {
    auto found = scan_pdf(input);
    if (!found) return Outcome::fail(std::move(found.error()));
    text = std::move(*found);
  } else {
    auto picture = open_picture(input);
    if (!picture) return Outcome::fail(std::move(picture.error()));
    auto found = find_qr(std::move(*picture));
    if (!found) return Outcome::fail(fmt::format("{}: {}", name, found.error()));
    text = std::move(*found);
  }
  if (!text) return Outcome::fail(fmt::format("{}: no QR code found", name));

  const std::string_view bytes = *text;
  // What pbcopy says is its own, not a line of ours: kept for the note only.
  std::string said;
  auto copied = run_sharing_output("pbcopy", {}, {.input = &bytes, .output = &said});
  if (!copied) return Outcome::fail(std::move(copied.error()));
  if (*copied != 0) {
    // The text itself must not be lost; the note says why it is only shown.
    std::string note = fmt::format("{}: not copied to the clipboard", name);
    if (auto why = last_line(to_text(said))) {
      std::string_view reason = *why;
      if (reason.starts_with("pbcopy: ")) reason.remove_prefix(8);
      note += fmt::format(" ({})", reason);
    }
    return Outcome::ok(std::move(*text), std::move(note));
  }
  return Outcome::ok(fmt::format("Copied: {}", *text));
}

// The user's download folder: XDG_DOWNLOAD_DIR of user-dirs.dirs ("$HOME/..." or an absolute
// path, localised names included), else ~/Downloads.
std::string download_folder(const std::string& home) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const std::string dirs = join_path(config && config[0] == '/' ? std::string(config) : join_path(home, ".config"), "user-dirs.dirs");
  std::string found;
  if (auto bytes = read_file(dirs)) {
    std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    for (size_t at = 0; at < text.size();) {
      size_t nl = text.find('\n', at);
      std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
      at = nl == std::string_view::npos ? text.size() : nl + 1;
      constexpr std::string_view KEY = "XDG_DOWNLOAD_DIR=\"";
      if (!line.starts_with(KEY)) continue;
      line.remove_prefix(KEY.size());
      std::string value;
      for (size_t i = 0; i < line.size() && line[i] != '"'; ++i) value += line[i] == '\\' && i + 1 < line.size() ? line[++i] : line[i];
      if (value.starts_with("$HOME/")) value = join_path(home, value.substr(6));
      found = value;
    }
  }
  // Only an absolute folder other than home itself (which is how a folder is switched off) counts.
  while (found.size() > 1 && found.back() == '/') found.pop_back();
  if (!found.starts_with('/') || found == home) return join_path(home, "Downloads");
  return found;
}

bool keeps(gunichar c) {
  if (c == '-' || c == '.' || g_unichar_isalpha(c)) return true;
  auto type = g_unichar_type(c);
  return type == G_UNICODE_DECIMAL_NUMBER || type == G_UNICODE_LETTER_NUMBER || type == G_UNICODE_OTHER_NUMBER;
}

// The square gray picture of a symbol: a quiet zone of four modules, each module s x s pixels.
Result<Raster> render_symbol(const QRcode& code) {
  const std::uint32_t w = static_cast<std::uint32_t>(code.width), modules = w + 8;
  std::uint32_t s = 1024 / modules;
  if (s < 5) s = 4;
  auto r = Raster::make(modules * s, modules * s, Layout::Gray8);
  if (!r) return r;
  std::fill(r->samples.begin(), r->samples.end(), 255);
  const size_t side = r->width;
  for (std::uint32_t y = 0; y < w; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      if (!(code.data[y * w + x] & 1)) continue;
      for (std::uint32_t dy = 0; dy < s; ++dy) {
        std::uint8_t* row = r->samples.data() + ((y + 4) * s + dy) * side + (x + 4) * s;
        std::fill(row, row + s, 0);
      }
    }
  return r;
}

}  // namespace

std::vector<Outcome> scan_qr(std::span<const std::string> inputs) {
  std::vector<Outcome> out;
  out.reserve(inputs.size());
  for (const auto& input : inputs) out.push_back(scan_one(input));
  return out;
}

std::string qr_slug(std::string_view text) {
  if (auto at = text.rfind("://"); at != std::string_view::npos) text.remove_prefix(at + 3);
  text = text.substr(0, text.find_first_of("#/?"));
  std::string slug;
  size_t kept = 0;
  for (const char* p = text.data(); p < text.data() + text.size() && kept < 40; p = g_utf8_next_char(p)) {
    if (!keeps(g_utf8_get_char(p))) continue;
    slug.append(p, static_cast<size_t>(g_utf8_next_char(p) - p));
    ++kept;
  }
  return slug;
}

Outcome make_qr(std::string_view given, const std::string* beside) {
  const std::string text = trim_white(to_text(given));
  // Level M, the smallest version that holds the text, segments chosen by the encoder (8-bit,
  // case kept), the mask by the standard's penalty rule.
  QRcode* code = nullptr;
  if (!text.empty()) {
    code = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  } else if (QRinput* none = QRinput_new2(0, QR_ECLEVEL_M)) {
    // The string encoder refuses an empty text; a symbol without data segments is still valid.
    code = QRcode_encodeInput(none);
    QRinput_free(none);
  }
  if (!code) {
    if (errno == ERANGE) return Outcome::fail("Too long for a QR code");
    return Outcome::fail(os_error_text(errno));
  }
  auto picture = render_symbol(*code);
  QRcode_free(code);
  if (!picture) return Outcome::fail(std::move(picture.error()));

  std::string slug = qr_slug(text);
  if (slug.empty()) slug = "code";

  std::string folder, place;
  // Only "/" and the empty path have no parent; a bare name's parent is the current folder.
  if (beside && beside->find_first_not_of('/') != std::string::npos) {
    folder = path_parent(*beside);
    place = fmt::format("next to {}", file_name_of(*beside));
  } else {
    auto home = home_folder();
    if (!home) return Outcome::fail("no home folder");
    folder = download_folder(*home);
    place = "in Downloads";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return Outcome::fail(os_error_text(ec.value()));
  }

  auto png = encode_png(*picture, false);
  if (!png) return Outcome::fail(std::move(png.error()));
  const std::string wanted = join_path(folder, fmt::format("QR {}.png", slug));
  auto output = publish_bytes(wanted, "", "png", *png);
  if (!output) return Outcome::fail(std::move(output.error()));
  return Outcome::ok(fmt::format("{} saved {}", file_name_of(*output), place));
}

}  // namespace tw
