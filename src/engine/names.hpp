// Free output names, result lines and the Outcome record every command reports with.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

struct Outcome {
  bool failed = false;
  std::string text;
  // Beside a success, a line for standard error about what could not be done as well.
  std::string note;

  static Outcome ok(std::string text, std::string note = {}) { return {false, std::move(text), std::move(note)}; }
  static Outcome fail(std::string text) { return {true, std::move(text), {}}; }
};

// Whether a name is looked at through a link at it: then a link that leads nowhere is free. As
// they are, every link is taken (for a file system where an output cannot take a link's place).
enum class Links : bool { Followed, AsTheyAre };

// The first name beside `path` made of its stem, `tag` and `ext` that does not exist yet:
// "photo small.jpg", then "photo small 2.jpg", "photo small 3.jpg" ...
std::string free_name(std::string_view path, std::string_view tag, std::string_view ext,
                      Links links = Links::Followed);
// The same for a folder: "photo pages", then "photo pages 2" ...
std::string free_folder_name(std::string_view path, std::string_view tag, Links links = Links::Followed);

// "{name} · {p}% smaller|bigger", the name alone at 0 %, or "{name} · {n} pictures" for a folder.
std::string saved_line(std::span<const std::string> inputs, std::string_view output);
// The same, for an output the caller hands over and no longer needs.
std::string saved_line(std::span<const std::string> inputs, std::string&& output);

// The file name as text (U+FFFD for invalid bytes); empty when the path has none.
std::string file_name_of(std::string_view path);

// The texts of the failed outcomes, in order.
std::vector<const std::string*> failed_outcomes(std::span<const Outcome> outcomes);

}  // namespace tw
