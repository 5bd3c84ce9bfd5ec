/*
 * Splits paths as raw bytes and turns bytes into text on request. The path functions share one
 * splitter, which yields views into the caller's path; the file name is its last component, and
 * stem and extension are cut from that. Finding the parent or swapping the name turns a
 * component's address back into an offset, so the kept part of the path stays byte for byte. The
 * text functions rest on valid UTF-8: lower-casing repairs its input first, while decoding and
 * trimming leave that to the caller.
 */
#include "engine/paths.hpp"

#include <glib.h>

#include <vector>

namespace tw {
namespace {

enum class Part { Root, CurDir, ParentDir, Normal };

// Holds no bytes of its own, so it must not outlive the path it was split from. Callers also
// subtract path.data() from text.data() to get an offset, which works only while text points into
// that same path.
struct Component {
  Part part;
  std::string_view text;  // the bytes of the component within the path
};

// Splits like a path walker: repeated and trailing slashes vanish, "." is kept only at the start.
std::vector<Component> components(std::string_view path) {
  std::vector<Component> out;
  size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    out.push_back({Part::Root, path.substr(0, 1)});
    i = 1;
  }
  bool first = out.empty();
  while (i <= path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view c = path.substr(i, end - i);
    if (c.empty()) {
      // repeated or trailing slash
    } else if (c == ".") {
      // "./a" keeps its dot as CurDir, while "a/./b" and "/./b" lose theirs, because a root or an
      // earlier component has already cleared first.
      if (first) out.push_back({Part::CurDir, c});
    } else if (c == "..") {
      out.push_back({Part::ParentDir, c});
    } else {
      out.push_back({Part::Normal, c});
    }
    first = false;
    i = end + 1;
  }
  return out;
}

// (stem, extension) of a file name by its last dot.
std::pair<std::string_view, std::optional<std::string_view>> split_at_dot(std::string_view name) {
  if (name == "..") return {name, std::nullopt};
  size_t dot = name.rfind('.');
  // A dot in front makes a hidden name, not an extension. Only the last dot counts: "a.tar.gz"
  // gives "a.tar" and "gz".
  if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

}  // namespace

std::optional<std::string_view> path_file_name(std::string_view path) {
  auto parts = components(path);
  if (parts.empty() || parts.back().part != Part::Normal) return std::nullopt;
  return parts.back().text;
}

std::optional<std::string_view> path_stem(std::string_view path) {
  auto name = path_file_name(path);
  if (!name) return std::nullopt;
  return split_at_dot(*name).first;
}

std::optional<std::string_view> path_extension(std::string_view path) {
  auto name = path_file_name(path);
  if (!name) return std::nullopt;
  return split_at_dot(*name).second;
}

std::string path_parent(std::string_view path) {
  auto parts = components(path);
  if (parts.empty()) return {};
  if (parts.size() == 1) return parts[0].part == Part::Root ? std::string(path.substr(0, 1)) : std::string();
  // Cutting after the component before the last drops the slashes between them: "/a//b.jpg" gives
  // "/a". For "/b.jpg" that component is the root, so the result is "/".
  const Component& before_last = parts[parts.size() - 2];
  size_t end = static_cast<size_t>(before_last.text.data() - path.data()) + before_last.text.size();
  return std::string(path.substr(0, end));
}

std::string path_with_name(std::string_view path, std::string_view name) {
  auto parts = components(path);
  if (!parts.empty() && parts.back().part == Part::Normal) {
    // What follows the old name goes too: "/a/b.jpg/" with "c.png" gives "/a/c.png".
    size_t start = static_cast<size_t>(parts.back().text.data() - path.data());
    return std::string(path.substr(0, start)).append(name);
  }
  // No file name to replace: the name goes inside what the path names.
  std::string out(path);
  if (!out.empty() && out.back() != '/') out += '/';
  return out.append(name);
}

std::string to_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    unsigned char b = s[i];
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    // Length and the allowed range of the second byte (Unicode Table 3-7).
    size_t len = 0;
    // The narrowed ranges below shut out overlong forms (E0, F0), surrogates (ED) and values above
    // U+10FFFF (F4). A lead byte that matches no branch leaves len at 0 and is replaced alone.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) len = 2;
    else if (b == 0xE0) len = 3, lo = 0xA0;
    else if (b >= 0xE1 && b <= 0xEC) len = 3;
    else if (b == 0xED) len = 3, hi = 0x9F;
    else if (b >= 0xEE && b <= 0xEF) len = 3;
    else if (b == 0xF0) len = 4, lo = 0x90;
    else if (b >= 0xF1 && b <= 0xF3) len = 4;
    else if (b == 0xF4) len = 4, hi = 0x8F;
    size_t good = 0;  // bytes of the sequence that are well formed so far
    if (len) {
      good = 1;
      while (good < len && i + good < n) {
        unsigned char c = s[i + good];
        unsigned char l = good == 1 ? lo : 0x80, h = good == 1 ? hi : 0xBF;
        if (c < l || c > h) break;
        ++good;
      }
    }
    if (len && good == len) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      // E2 82 41 stops with good at 2, so two bytes become one U+FFFD and the 41 is read again as
      // "A".
      out += "\xEF\xBF\xBD";  // one replacement for the maximal ill-formed part
      i += good ? good : 1;
    }
  }
  return out;
}

std::string lower(std::string_view text) {
  std::string valid = to_text(text);
  // GLib expects valid UTF-8 here and returns a new string, which must go back through g_free.
  gchar* down = g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size()));
  std::string out(down);
  g_free(down);
  return out;
}

char32_t decode_at(std::string_view s, size_t i, size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return len = 1, b;
  len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  // The mask keeps the lead byte's payload: 5, 4 or 3 bits for lengths 2, 3 and 4. C3 A9 gives 3,
  // then 3 << 6 | 0x29, which is U+00E9.
  char32_t c = b & (0x3F >> (len - 1));
  for (size_t k = 1; k < len && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return c;
}

std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    size_t len;
    if (!is_white(decode_at(s, 0, len))) break;
    s.remove_prefix(len);
  }
  return trim_end(s);
}

std::string lower_extension(std::string_view path) {
  auto ext = path_extension(path);
  return ext ? lower(*ext) : std::string();
}

}  // namespace tw
