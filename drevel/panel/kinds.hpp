// What the panel makes of a dragged file, and the record of one option on the panel.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace drevel {

// "video", "audio", "doc", "sheet", "text", "pdf" or "image", from the extension alone.
std::string kind(const std::string& path);
// The editor family a file opens in: "pdf", "image", "media", "doc", or none.
std::optional<std::string> editKind(const std::string& path);
// The last path component, trailing slashes ignored.
std::string fileName(const std::string& path);
// The lower-cased extension; the empty text when there is none.
std::string extensionOf(const std::string& path);
bool isWebOnly(const std::string& path);
// Whether the panel takes a dragged item at all.
bool convertible(const std::string& path);
// What tw-convert --targets prints for the files, one name a line; empty when it cannot start.
std::vector<std::string> targets(const std::vector<std::string>& files);
// The target names that the tool pages can make for all of the files.
std::vector<std::string> webTargets(const std::vector<std::string>& files);
// Whether a media file has an audio track; a file that cannot be read counts as silent.
bool hasSound(const std::string& path);

struct Drop {
  std::string id, label, sub;
  std::vector<std::string> args;
  std::optional<std::string> open;
  bool operator==(const Drop&) const = default;
};

}  // namespace drevel
