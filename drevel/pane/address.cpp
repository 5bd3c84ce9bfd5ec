// Where a tool window points, how big it is, where it goes, and how its animations ease.
#include <algorithm>
#include <cmath>

#include "kit/screen.hpp"
#include "pane/pane.hpp"
#include "panel/kinds.hpp"

namespace drevel {
namespace {

// Trailing slashes go first, so the folder "/a/b/" gives "b" and not an empty name. A path without
// a slash comes back whole, because npos + 1 wraps to 0.
std::string nameOf(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.ends_with('/')) p.pop_back();
  return p.substr(p.find_last_of('/') + 1);
}

// Splits at colons and drops empty pieces: "pdf:x" gives two pieces, "edit:" one and an empty
// string none, so callers must check the size before they index.
std::vector<std::string> pieces(const std::string& tool) {
  std::vector<std::string> out;
  size_t begin = 0;
  while (begin <= tool.size()) {
    size_t end = tool.find(':', begin);
    if (end == std::string::npos) end = tool.size();
    if (end > begin) out.push_back(tool.substr(begin, end - begin));
    begin = end + 1;
  }
  return out;
}

// The commas can only be separators here: encodeName turns a comma inside a name into %2C.
std::string joinedNames(const std::vector<std::string>& files) {
  std::string s;
  for (size_t i = 0; i < files.size(); ++i) s += (i ? "," : "") + Pane::encodeName(nameOf(files[i]));
  return s;
}

std::string indexes(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(i);
  return s;
}

}  // namespace

std::string Pane::encodeName(const std::string& name) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: a negative char would index before the start of the hex table.
  // UTF-8 is escaped byte by byte, so "é" becomes %C3%A9, and a dot is escaped as well.
  for (unsigned char c : name) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string Pane::pagePath(const std::string& tool, const std::vector<std::string>& files) {
  const auto parts = pieces(tool);
  if (tool.starts_with("edit")) {
    // The first file alone picks the editor page; without files, or with a first file of no known
    // kind, it is the pdf editor.
    auto family = files.empty() ? std::nullopt : editKind(files[0]);
    std::string path = "editors/edit-" + family.value_or("pdf") + ".html?id=0&name=" +
                       (files.empty() ? "" : encodeName(nameOf(files[0])));
    if (files.size() >= 2) path += "&ids=" + indexes(files.size()) + "&names=" + joinedNames(files);
    // "edit:" with nothing after it has no job to name.
    if (tool.find(':') != std::string::npos && parts.size() >= 2) path += "&job=" + parts[1];
    return path;
  }
  const std::string rest = parts.empty() ? "" : parts.back();
  // Each of these pages already begins its query with "?", which is why everything appended below
  // starts with "&". The review page gets the whole tool id, the others only its last piece.
  std::string page = tool.starts_with("convert:") ? "convert.html?to=" + rest
                     : tool.starts_with("pdf:")   ? "pdf-tools.html?tool=" + rest
                     : tool.starts_with("media:") ? "media-tools.html?tool=" + rest
                                                  : "review.html?op=" + tool;
  std::string kinds;
  for (size_t i = 0; i < files.size(); ++i) kinds += (i ? "," : "") + kind(files[i]);
  return "editors/" + page + "&ids=" + indexes(files.size()) + "&names=" + joinedNames(files) + "&kinds=" + kinds;
}

std::string Pane::address(const std::string& tool, const std::vector<std::string>& files, bool automatic) {
  return "tarnwick://app/" + pagePath(tool, files) + "&glass=1" + (automatic ? "&auto=1" : "");
}

std::pair<Size, Size> Pane::sizes(const std::string& tool, const std::vector<std::string>& files) {
  const Size least{340, 440};
  if (tool.starts_with("edit")) {
    bool media = !files.empty() && editKind(files[0]) == "media";
    return {media ? Size{720, 860} : Size{560, 800}, least};
  }
  if (tool.starts_with("pdf:")) return {{640, 760}, least};
  if (tool.starts_with("media:")) return {{600, 680}, least};
  // Content size and minimum are the same here, so this window cannot be made smaller than it
  // opens.
  if (tool.starts_with("convert:")) return {{340, 170}, {340, 170}};
  return {{380, 560}, least};
}

kit::Rect Pane::placement(kit::Point p, const std::vector<kit::Display>& screens, Size size) {
  kit::Rect vf{0, 0, 0, 0};
  if (!screens.empty()) {
    // The first screen stands in when no screen holds the pointer.
    vf = screens.front().visible;
    for (const auto& s : screens)
      if (s.frame.holds(p)) {
        vf = s.visible;
        break;
      }
  }
  // The lower bound is applied before the upper one, so for a window wider than the frame the
  // right margin wins. With a visible frame from 0 to 1000 and a width of 600, a pointer at 100
  // gives -200, raised to 12; a pointer at 900 gives 600, cut to 388.
  double x = std::min(std::max(p.x - size.width / 2, vf.minX() + 12), vf.maxX() - size.width - 12);
  double y = std::min(std::max(p.y - size.height / 2, vf.minY() + 12), vf.maxY() - size.height - 12);
  return {x, y, size.width, size.height};
}

double bezier(double x1, double y1, double x2, double y2, double t) {
  if (t <= 0) return 0;
  if (t >= 1) return 1;
  // One coordinate of the curve at parameter s. The end points are fixed at 0 and 1, so the first
  // term vanishes and the last is plain s cubed.
  auto curve = [](double a, double b, double s) { return 3 * a * s * (1 - s) * (1 - s) + 3 * b * s * s * (1 - s) + s * s * s; };
  // x(s) rises monotonically for control points inside the unit square: halve towards t.
  double lo = 0, hi = 1, s = t;
  // Sixty halvings narrow the interval to 2^-60, so a fixed count does and no tolerance test is
  // needed. The s found for x = t then gives the progress on the y curve.
  for (int i = 0; i < 60; ++i) {
    s = (lo + hi) / 2;
    (curve(x1, x2, s) < t ? lo : hi) = s;
  }
  return curve(y1, y2, (lo + hi) / 2);
}

}  // namespace drevel
