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
// The lower-cased extension as text; the empty text when there is none.
std::string lower_extension(std::string_view path);

}  // namespace tw
