#include "engine/names.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <fmt/format.h>
#include <limits>

#include "engine/paths.hpp"

namespace tw {
namespace {

// Entries of a folder but "." and ".."; 0 when it cannot be listed.
long count_entries(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return 0;
  long n = 0;
  while (const dirent* e = readdir(dir)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") ++n;
  }
  closedir(dir);
  return n;
}

double size_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<double>(st.st_size) : 0.0;
}

// Nearest integer, halves away from zero, saturating; NaN gives 0.
std::int64_t round_saturating(double x) {
  if (std::isnan(x)) return 0;
  double r = std::round(x);
  if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

}  // namespace

namespace {

// The first of "{stem}{tag}{ext}", "{stem}{tag} 2{ext}" ... beside `path` that is not there.
// File names are made of the stem as text; folder names keep the stem's bytes.
std::string first_free(std::string_view path, std::string_view tag, std::string_view dot_ext, bool as_text,
                       Links links) {
  auto stem = path_stem(path);
  std::string base = !stem ? std::string() : as_text ? to_text(*stem) : std::string(*stem);
  base += tag;
  for (std::uint64_t i = 1;; ++i) {
    std::string name = i == 1 ? fmt::format("{}{}", base, dot_ext) : fmt::format("{} {}{}", base, i, dot_ext);
    std::string candidate = path_with_name(path, name);
    // A link that leads nowhere is free: the output takes its place (publish.cpp), never its target.
    struct stat st;
    if ((links == Links::Followed ? stat(candidate.c_str(), &st) : lstat(candidate.c_str(), &st)) != 0)
      return candidate;
  }
}

}  // namespace

std::string free_name(std::string_view path, std::string_view tag, std::string_view ext, Links links) {
  return first_free(path, tag, fmt::format(".{}", ext), true, links);
}

std::string free_folder_name(std::string_view path, std::string_view tag, Links links) {
  return first_free(path, tag, "", false, links);
}

std::string saved_line(std::span<const std::string> inputs, std::string_view output) {
  std::string out(output);
  std::string name = file_name_of(out);
  struct stat st;
  if (stat(out.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return fmt::format("{} \u00B7 {} pictures", name, count_entries(out));

  double total = 0;
  for (const auto& in : inputs) total += size_of(in);
  if (total < 1) total = 1;
  double got = size_of(out);
  std::int64_t n = round_saturating((1.0 - got / total) * 100.0);
  if (n >= 1) return fmt::format("{} \u00B7 {}% smaller", name, std::min<std::int64_t>(n, 99));
  if (n < 0) return fmt::format("{} \u00B7 {}% bigger", name, 0ULL - static_cast<std::uint64_t>(n));
  return name;
}

std::string saved_line(std::span<const std::string> inputs, std::string&& output) {
  std::string owned = std::move(output);
  return saved_line(inputs, std::string_view(owned));
}

std::string file_name_of(std::string_view path) {
  auto name = path_file_name(path);
  return name ? to_text(*name) : std::string();
}

std::vector<const std::string*> failed_outcomes(std::span<const Outcome> outcomes) {
  std::vector<const std::string*> failed;
  failed.reserve(4);
  for (const auto& o : outcomes)
    if (o.failed) failed.push_back(&o.text);
  return failed;
}

}  // namespace tw
