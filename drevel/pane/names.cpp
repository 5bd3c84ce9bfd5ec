#include <sys/stat.h>

#include "kit/kit.hpp"
#include "pane/pane.hpp"

namespace drevel {

std::string freeName(const std::string& folder, const std::string& name) {
  std::string last = name.substr(name.find_last_of('/') + 1);
  // A leading dot (".profile") or a trailing one ("notes.") marks no extension: the whole name
  // is the stem, so the first candidate is always the name itself.
  size_t dot = last.find_last_of('.');
  bool split = dot != std::string::npos && dot != 0 && dot + 1 != last.size();
  std::string stem = split ? last.substr(0, dot) : last;
  std::string ext = split ? last.substr(dot) : "";
  std::string base = folder.ends_with('/') ? folder : folder + "/";
  for (unsigned long k = 1;; ++k) {
    std::string path = base + (k == 1 ? last : stem + " " + std::to_string(k) + ext);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return path;
  }
}

bool Pane::readyAt(const std::string& resources) {
  struct stat st;
  return stat((resources + "/editors/review.html").c_str(), &st) == 0;
}

bool Pane::ready() {
  static const bool present = readyAt(kit::resourcesPath());
  return present;
}

}  // namespace drevel
