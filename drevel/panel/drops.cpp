/*
 * Turns dropped files and their possible target formats into the ordered list of at most 16 tiles
 * that the panel offers. Format tiles come first, then compressing and the remaining formats;
 * tools are gathered separately and inserted near the front. Each insertion counts places in the
 * list as it stands, so the order of the steps decides the final layout. A tile carries either
 * arguments for tw-convert or the name of an action.
 */
#include "panel/drops.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "engine/paths.hpp"
#include "kit/kit.hpp"
#include "pane/pane.hpp"

namespace drevel {
namespace {

// Read with at(), which throws for a missing key, so each kind the first file can have needs an
// entry. The order here is the order of the tiles.
const std::map<std::string, std::vector<std::string>> favouriteTargets = {
    {"image", {"JPG", "PDF", "PNG"}},  {"pdf", {"DOCX", "JPG"}},           {"doc", {"PDF"}},
    {"audio", {"MP3", "M4A", "WAV"}},  {"video", {"MP4", "MOV", "MP3"}},   {"sheet", {"XLSX", "PDF", "CSV"}},
    {"text", {"PDF", "DOCX", "MD", "TXT"}},
};

const std::vector<std::pair<std::string, std::string>> pdfTools = {
    {"organize", "Organize"}, {"split", "Split"},     {"redact", "Redact"},   {"sign", "Sign"},
    {"watermark", "Watermark"}, {"extract", "Extract"}, {"remove", "Remove"}, {"protect", "Protect"},
};

// These move to the front for audio and video. Mute isn't among them and stays with the later
// tools.
const std::set<std::string> mediaToolIds = {"t-edit", "t-trim", "t-join", "t-each"};
const std::set<std::string> photoInfoExtensions = {"jpg", "jpeg", "png", "webp"};

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// An index past the end appends.
void insertAt(std::vector<Drop>& list, size_t index, Drop drop) {
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(std::min(index, list.size())), std::move(drop));
}

}  // namespace

DropChecks systemChecks() { return {hasSound, kit::pdfLocked, Pane::ready()}; }

std::vector<Drop> drops(const std::vector<std::string>& files, const std::vector<std::string>& targets) {
  return drops(files, targets, systemChecks());
}

std::vector<Drop> drops(const std::vector<std::string>& files, const std::vector<std::string>& targets,
                        const DropChecks& checks) {
  // Only names that targets lacks go in, so a format found in both lists runs through tw-convert.
  std::vector<std::string> extra;
  for (auto& name : webTargets(files))
    if (!contains(targets, name)) extra.push_back(name);
  if (files.empty() || (targets.empty() && extra.empty())) return {};

  const size_t n = files.size();
  std::set<std::string> kinds;
  for (const auto& f : files) kinds.insert(kind(f));
  auto only = [&](const char* k) { return kinds.size() == 1 && *kinds.begin() == k; };
  const bool allPictures = only("image");
  const bool joinable = n > 1 && std::all_of(kinds.begin(), kinds.end(), [](auto& k) { return k == "image" || k == "pdf"; });
  const bool anyWebOnly = std::any_of(files.begin(), files.end(), isWebOnly);
  const bool media = only("audio") || only("video");
  // With mixed files, the first one's kind picks the favourites.
  const auto& favourites = favouriteTargets.at(kind(files[0]));
  // One video without sound is enough to limit the whole drop: its tw-convert formats shrink to
  // MP4 and MOV, so MP3 isn't offered.
  bool silent = false;
  if (!anyWebOnly && kinds.contains("video"))
    for (const auto& f : files)
      if (kind(f) == "video" && !checks.hasSound(f)) {
        silent = true;
        break;
      }
  const std::string each = n > 1 ? "Each to" : "";

  std::vector<Drop> main;
  // A name in neither list adds nothing, so favourites can be tried without checking. When the
  // files can be joined, PDF is skipped because the "All in one" tile already covers it.
  auto to = [&](const std::string& name) {
    std::string id = tw::lower(name);
    if (contains(extra, name)) {
      main.push_back({id, name, each, {}, "convert:" + id});
    } else if (contains(targets, name)) {
      if (joinable && name == "PDF") return;
      if (silent && name != "MP4" && name != "MOV") return;
      main.push_back({id, name, each, {"--to", id}, std::nullopt});
    }
  };

  if (joinable) main.push_back({"pdf-one", "PDF", "All in one", {"--to", "pdf"}, std::nullopt});
  for (const auto& name : favourites) to(name);

  // Pictures and PDFs compress through an action, audio and video through tw-convert arguments.
  // Mixed kinds get no such tile.
  if (!anyWebOnly) {
    std::string sub = n > 1 ? "Each" : "";
    if (allPictures || only("pdf"))
      main.push_back({"compress", "Compress", sub, {}, "compress"});
    else if (media)
      main.push_back({"compress", "Compress", sub, {"--compress", "auto"}, std::nullopt});
  }

  std::vector<std::string> others = targets;
  others.insert(others.end(), extra.begin(), extra.end());
  for (const auto& name : others)
    if (!contains(favourites, name)) to(name);

  if (!anyWebOnly && only("video"))
    main.push_back({"480p", "480p", n == 1 ? "Resize" : "Each to", {"--compress", "480"}, std::nullopt});
  if (n == 1 && (allPictures || only("pdf"))) main.push_back({"qr", "QR code", "Read", {"--scan-qr"}, std::nullopt});

  // Edit needs the same edit kind for every file and goes to the fourth place, or the end of a
  // shorter list. Media is left out because it gets its own tools below.
  auto family = editKind(files[0]);
  if (family && *family != "media" && checks.ready &&
      std::all_of(files.begin(), files.end(), [&](auto& f) { return editKind(f) == family; }))
    insertAt(main, 3, {"edit", "Edit", "", {}, "edit"});

  std::vector<Drop> tools;
  auto job = [&](const std::string& id, const std::string& label, const std::string& sub) {
    tools.push_back({"t-" + id, label, sub, {}, "edit:" + id});
  };
  if (checks.ready && n == 1 && only("pdf")) {
    // A locked PDF offers Unlock alone; any answer other than true gives the full set.
    if (checks.pdfLocked(files[0]) == true) {
      tools.push_back({"t-unlock", "Unlock", "", {}, "pdf:unlock"});
    } else {
      for (const auto& [id, label] : pdfTools) tools.push_back({"t-" + id, label, "", {}, "pdf:" + id});
    }
  }
  if (checks.ready && media &&
      std::all_of(files.begin(), files.end(), [](auto& f) { return editKind(f) == "media"; })) {
    if (n == 1) {
      tools.push_back({"t-edit", "Edit", "", {}, "edit"});
      job("trim", "Trim", "");
      job("mute", "Mute", "");
    } else {
      job("join", "Join", "All in one");
      job("each", "Edit", "Each");
    }
  }
  // Added only when GIF isn't already a target, which would show it twice.
  if (n == 1 && only("video") && !anyWebOnly && !contains(targets, "GIF"))
    tools.push_back({"t-gif", "GIF", "To", {}, "native:gif"});
  if (allPictures &&
      std::all_of(files.begin(), files.end(), [](auto& f) { return photoInfoExtensions.contains(extensionOf(f)); }))
    tools.push_back({"info", "Photo info", "Remove", {"--strip"}, std::nullopt});

  // For one video with sound and the targets MP4, MOV and MP3, Edit and Trim go in after MP4,
  // which pushes Compress to index 5. It is then moved back to index 3, giving MP4, Edit, Trim,
  // Compress, MOV, MP3, 480p.
  if (media) {
    std::vector<Drop> front, rest;
    for (auto& d : tools) (mediaToolIds.contains(d.id) ? front : rest).push_back(std::move(d));
    tools = std::move(rest);
    size_t at = n == 1 ? std::min<size_t>(main.size(), 1) : 0;
    main.insert(main.begin() + static_cast<std::ptrdiff_t>(at), front.begin(), front.end());
    auto c = std::find_if(main.begin(), main.end(), [](auto& d) { return d.id == "compress"; });
    if (c != main.end() && c - main.begin() >= 4) {
      // The tile is taken out before the erase, which invalidates the iterator.
      Drop moved = std::move(*c);
      main.erase(c);
      insertAt(main, 3, std::move(moved));
    }
  }

  // The remaining tools start at index 4. The eight PDF tools then fill 4 to 11, so at most four
  // of the tiles behind them survive the cut to 16.
  size_t at = std::min<size_t>(main.size(), 4);
  main.insert(main.begin() + static_cast<std::ptrdiff_t>(at), tools.begin(), tools.end());
  if (main.size() > 16) main.resize(16);
  return main;
}

}  // namespace drevel
