#include "main/qr.hpp"

#include <glib.h>
#include <qrencode.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fmt/format.h>

#include "docs.hpp"
#include "engine/child.hpp"
#include "engine/kinds.hpp"
#include "engine/paths.hpp"
#include "engine/picture.hpp"
#include "engine/publish.hpp"
#include "engine/qr.hpp"
#include "main/setup.hpp"
#include "main/text.hpp"

namespace tw {
namespace {

// The text of the first code on the pages of a PDF, read in order until one has one. The page
// pictures live in the qr folder only while this one PDF is scanned.
Result<std::optional<std::string>> scan_pdf(const std::string& input) {
  auto folder = fresh_temp_folder("-qr");
  if (!folder) return std::unexpected(folder.error());
  auto pages = render_pdf_pages(input, *folder, "png");
  std::optional<std::string> text;
  if (pages)
    for (std::uint64_t page = 1; page <= *pages && !text; ++page) text = scan_page(*folder, page);
  remove_all_quietly(*folder);
  if (!pages) return std::unexpected(fmt::format("{}: {}", file_name_of(input), pages.error()));
  return text;
}

Outcome scan_one(const std::string& input) {
  std::optional<std::string> text;
  if (file_kind(input) == FileKind::Pdf) {
    auto found = scan_pdf(input);
    if (!found) return Outcome::fail(std::move(found.error()));
    text = std::move(*found);
  } else {
    auto picture = open_picture(input);
    if (!picture) return Outcome::fail(std::move(picture.error()));
    text = find_qr(std::move(*picture));
  }
  if (!text) return Outcome::fail(fmt::format("{}: no QR code found", file_name_of(input)));

  const std::string_view bytes = *text;
  if (auto copied = run_sharing_output("pbcopy", {}, {.input = &bytes}); !copied)
    return Outcome::fail(std::move(copied.error()));
  return Outcome::ok(fmt::format("Copied: {}", *text));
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
    folder = join_path(*home, "Downloads");
    place = "in Downloads";
  }

  auto png = encode_png(*picture, false);
  if (!png) return Outcome::fail(std::move(png.error()));
  const std::string wanted = join_path(folder, fmt::format("QR {}.png", slug));
  auto output = publish_bytes(wanted, "", "png", *png);
  if (!output) return Outcome::fail(std::move(output.error()));
  return Outcome::ok(fmt::format("{} saved {}", file_name_of(*output), place));
}

}  // namespace tw
