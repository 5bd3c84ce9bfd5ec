/*
 * Maps a path's extension to a kind through a fixed table, and the kind to a list of target names.
 * SharedTargets builds on both: it walks the first input's list with a cursor and tests each name
 * against all inputs only when the caller asks for the next one. No file is opened, so a wrong
 * extension gives a wrong kind.
 */
#include "engine/kinds.hpp"

#include <algorithm>
#include <array>

#include "engine/paths.hpp"

namespace tw {
namespace {

using namespace std::string_view_literals;

// The order within these lists is the order in which names are offered. Names are compared exactly
// between lists, so a format has to be spelled alike in each of them.
constexpr std::array PICTURE = {"PDF"sv, "JPG"sv, "PNG"sv, "WebP"sv, "HEIC"sv, "AVIF"sv,
                                "GIF"sv, "TIFF"sv, "BMP"sv, "ICO"sv, "ICNS"sv};
constexpr std::array AUDIO = {"MP3"sv, "M4A"sv, "WAV"sv, "FLAC"sv, "AAC"sv, "AIFF"sv};
constexpr std::array VIDEO = {"MP4"sv, "MOV"sv, "MP3"sv, "M4A"sv, "WAV"sv, "FLAC"sv, "AAC"sv, "AIFF"sv};
constexpr std::array DOCUMENT = {"PDF"sv};
constexpr std::array SLIDES = {"PDF"sv, "JPG"sv, "PNG"sv};
constexpr std::array PDF = {"JPG"sv, "PNG"sv};

struct KindOf {
  std::string_view ext;
  FileKind kind;
};

// Keys are in lower case without the dot, to match what lower_extension is compared with. Picture
// extensions are absent on purpose of the lookup: whatever isn't found counts as a picture. The
// Other rows thus matter, for without its row a txt file would be offered picture formats.
constexpr std::array KINDS = {
    KindOf{"mp3", FileKind::Audio},     KindOf{"m4a", FileKind::Audio},     KindOf{"wav", FileKind::Audio},
    KindOf{"aif", FileKind::Audio},     KindOf{"caf", FileKind::Audio},     KindOf{"aac", FileKind::Audio},
    KindOf{"aiff", FileKind::Audio},    KindOf{"flac", FileKind::Audio},    KindOf{"mp4", FileKind::Video},
    KindOf{"mov", FileKind::Video},     KindOf{"m4v", FileKind::Video},     KindOf{"3gp", FileKind::Video},
    KindOf{"doc", FileKind::Document},  KindOf{"docx", FileKind::Document}, KindOf{"rtf", FileKind::Document},
    KindOf{"odt", FileKind::Document},  KindOf{"xls", FileKind::Document},  KindOf{"xlsx", FileKind::Document},
    KindOf{"ppt", FileKind::Document},  KindOf{"pptx", FileKind::Document}, KindOf{"pdf", FileKind::Pdf},
    KindOf{"md", FileKind::Other},      KindOf{"markdown", FileKind::Other}, KindOf{"txt", FileKind::Other},
    KindOf{"csv", FileKind::Other},     KindOf{"tsv", FileKind::Other},     KindOf{"ods", FileKind::Other},
    KindOf{"htm", FileKind::Other},     KindOf{"html", FileKind::Other},    KindOf{"json", FileKind::Other},
    KindOf{"epub", FileKind::Other},    KindOf{"mkv", FileKind::Other},     KindOf{"avi", FileKind::Other},
    KindOf{"wmv", FileKind::Other},     KindOf{"flv", FileKind::Other},     KindOf{"ogg", FileKind::Other},
    KindOf{"wma", FileKind::Other},     KindOf{"opus", FileKind::Other},    KindOf{"webm", FileKind::Other},
};

FileKind kind_of_extension(std::string_view ext) {
  for (const auto& k : KINDS)
    if (k.ext == ext) return k.kind;
  return FileKind::Picture;
}

// The extension as the format it already is, with the two aliases the target names know.
std::string format_of(std::string_view path) {
  std::string ext = lower_extension(path);
  // The result is compared with a target name in lower case, so photo.jpeg has to come out as
  // "jpg" to count as already being JPG.
  if (ext == "jpeg") return "jpg";
  if (ext == "tif") return "tiff";
  return ext;
}

}  // namespace

// These are views of the constant arrays above, which last for the whole program, so a TargetList
// can be copied and kept freely.
const TargetList PICTURE_TARGETS{PICTURE};
const TargetList AUDIO_TARGETS{AUDIO};
const TargetList VIDEO_TARGETS{VIDEO};
const TargetList DOCUMENT_TARGETS{DOCUMENT};
const TargetList SLIDES_TARGETS{SLIDES};
const TargetList PDF_TARGETS{PDF};

FileKind file_kind(std::string_view path) { return kind_of_extension(lower_extension(path)); }

TargetList targets_for(std::string_view path) {
  std::string ext = lower_extension(path);
  switch (kind_of_extension(ext)) {
    case FileKind::Picture: return PICTURE_TARGETS;
    case FileKind::Audio: return AUDIO_TARGETS;
    case FileKind::Video: return VIDEO_TARGETS;
    // Presentations share the Document kind but can also become pictures, so the extension is
    // looked at again here.
    case FileKind::Document: return ext == "ppt" || ext == "pptx" ? SLIDES_TARGETS : DOCUMENT_TARGETS;
    case FileKind::Pdf: return PDF_TARGETS;
    // An empty list also means that one such input among several leaves no shared target.
    case FileKind::Other: return {};
  }
  return {};
}

// Keeps only a view of `inputs`, so the caller's strings must outlive this object. With no inputs
// the list is empty and next() ends at once.
SharedTargets::SharedTargets(std::span<const std::string> inputs)
    : inputs_(inputs), first_(inputs.empty() ? TargetList{} : targets_for(inputs.front())) {}

// The cursor moves on before a name is tested, so a rejected name isn't tried again, and calls
// after the end keep returning an empty view.
std::string_view SharedTargets::next() {
  while (at_ < first_.size()) {
    std::string_view t = first_[at_++];
    // For a.mp4 and b.mp3, MP4 and MOV fall out because audio doesn't offer them, and MP3 is the
    // first name returned.
    bool everywhere = std::ranges::all_of(inputs_, [&](const std::string& p) {
      TargetList offered = targets_for(p);
      return std::ranges::find(offered, t) != offered.end();
    });
    if (!everywhere) continue;
    std::string want = lower(t);
    // One input in another format is enough to keep the name: a.jpg with b.png still offers JPG,
    // while a.jpg with b.jpeg skips it.
    bool already = std::ranges::all_of(inputs_, [&](const std::string& p) { return format_of(p) == want; });
    if (!already) return t;
  }
  return {};
}

}  // namespace tw
