// How tw-convert takes a file name, stem and extension from a path. Paths are bytes on Linux;
// names become text only where they are shown or compared.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tw {

// The last component when it is an ordinary name; none for "..", a root alone or a leading "." alone.
std::optional<std::string_view> path_file_name(std::string_view path);
// The name without its last dot and extension; a name without extension is its own stem.
std::optional<std::string_view> path_stem(std::string_view path);
// The text after the last dot; none for "name", ".profile" and ".."; empty for "name.".
std::optional<std::string_view> path_extension(std::string_view path);
// The folder part: everything before the file name, without the slash (none for "name" alone).
std::string path_parent(std::string_view path);
// `path` with its file name replaced by `name` (the new name lies in the same folder).
std::string path_with_name(std::string_view path, std::string_view name);

// Bytes as UTF-8 text, each maximal invalid sequence replaced by U+FFFD.
std::string to_text(std::string_view bytes);
// Full Unicode lower-casing of text (invalid bytes repaired first).
std::string lower(std::string_view text);
// Unicode White_Space.
constexpr bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}
// The code point that starts at `i` of valid UTF-8 text; `len` gets its byte count.
char32_t decode_at(std::string_view s, size_t i, size_t& len);

// Cuts code points from the end of valid UTF-8 text while `cut` says so.
template <class Pred>
std::string_view trim_end_while(std::string_view s, Pred cut) {
  while (!s.empty()) {
    size_t i = s.size() - 1, len;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    if (!cut(decode_at(s, i, len))) break;
    s.remove_suffix(s.size() - i);
  }
  return s;
}

// Valid UTF-8 text without Unicode white space at either end.
std::string_view trim(std::string_view text);
inline std::string_view trim_end(std::string_view text) { return trim_end_while(text, is_white); }

// The lower-cased extension as text; the empty text when there is none.
std::string lower_extension(std::string_view path);

}  // namespace tw
