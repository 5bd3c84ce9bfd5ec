// What an input is, decided by its extension alone, and which formats it may become.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

enum class FileKind : std::uint8_t { Picture = 0, Audio = 1, Video = 2, Document = 3, Pdf = 4, Other = 5 };

using TargetList = std::span<const std::string_view>;

extern const TargetList PICTURE_TARGETS;
extern const TargetList AUDIO_TARGETS;
extern const TargetList VIDEO_TARGETS;
extern const TargetList DOCUMENT_TARGETS;
extern const TargetList SLIDES_TARGETS;
extern const TargetList PDF_TARGETS;

FileKind file_kind(std::string_view path);
TargetList targets_for(std::string_view path);

// The names every input offers that are not already the format of all of them, in the first
// input's order. Yields one name at a time, as the caller asks.
class SharedTargets {
 public:
  explicit SharedTargets(std::span<const std::string> inputs);
  // The next name, or an empty view when the sequence has ended.
  std::string_view next();

 private:
  std::span<const std::string> inputs_;
  TargetList first_;
  size_t at_ = 0;
};

inline SharedTargets shared_targets(std::span<const std::string> inputs) { return SharedTargets(inputs); }

}  // namespace tw
