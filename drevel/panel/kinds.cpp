/*
 * Sorts files by extension and works out what they can become. One table gives the kind, another
 * the formats the tool pages make, and both are looked up with the lower-cased extension. A kind
 * of image is also the fallback for unknown extensions, so convertible asks the system about those
 * before the panel takes them. Targets come from two sides: the converter program's printed list
 * and the page table.
 */
#include "panel/kinds.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "engine/paths.hpp"
#include "kit/kit.hpp"
#include "panel/start.hpp"

namespace drevel {
namespace {

const std::map<std::string, std::string, std::less<>> kinds = [] {
  std::map<std::string, std::string, std::less<>> m;
  auto add = [&](const char* k, std::initializer_list<const char*> exts) {
    for (auto e : exts) m.emplace(e, k);
  };
  add("video", {"mp4", "mov", "m4v", "3gp", "webm", "mkv", "avi", "wmv", "flv"});
  add("audio", {"mp3", "m4a", "wav", "aif", "aiff", "flac", "caf", "aac", "ogg", "opus", "wma"});
  add("doc", {"docx", "doc", "rtf", "odt", "xlsx", "xls", "pptx", "ppt"});
  add("sheet", {"csv", "tsv", "ods"});
  add("text", {"txt", "md", "markdown", "epub"});
  add("pdf", {"pdf"});
  return m;
}();

// The order in each list is the order webTargets returns. The lists are static, so the returned
// reference stays valid after the call.
const std::vector<std::string>& webTargetsOf(std::string ext) {
  static const std::vector<std::string> none, pdf{"DOCX", "PPTX", "XLSX"},
      sheet{"XLSX", "PDF", "CSV", "ODS", "TSV", "XLS"}, text{"PDF", "DOCX", "MD", "TXT", "EPUB", "HTML"},
      video{"MP4", "MP3", "M4A", "WAV"}, audio{"MP3", "M4A", "WAV"};
  static const std::map<std::string, const std::vector<std::string>*> table = {
      {"pdf", &pdf},   {"csv", &sheet},  {"tsv", &sheet},  {"ods", &sheet},  {"xlsx", &sheet}, {"xls", &sheet},
      {"txt", &text},  {"md", &text},    {"epub", &text},  {"docx", &text},  {"webm", &video}, {"mkv", &video},
      {"avi", &video}, {"wmv", &video},  {"flv", &video},  {"ogg", &audio},  {"opus", &audio}, {"wma", &audio},
  };
  if (ext == "markdown") ext = "md";
  auto it = table.find(ext);
  return it == table.end() ? none : *it->second;
}

}  // namespace

std::string extensionOf(const std::string& path) { return tw::lower_extension(path); }

bool isWebOnly(const std::string& path) { return webOnly.contains(extensionOf(path)); }

std::string kind(const std::string& path) {
  auto it = kinds.find(extensionOf(path));
  return it == kinds.end() ? "image" : it->second;
}

std::optional<std::string> editKind(const std::string& path) {
  std::string k = kind(path), ext = extensionOf(path);
  if (k == "pdf" || k == "image") return k;
  if (k == "audio" || k == "video") {
    // These formats have no media editor here: clip.webm gives none, clip.mov gives media.
    if (webOnly.contains(ext)) return std::nullopt;
    return "media";
  }
  // The doc kind also holds spreadsheets and slides, which get no editor, hence the second test on
  // the extension.
  if (k == "doc" && (ext == "docx" || ext == "doc" || ext == "rtf" || ext == "odt")) return "doc";
  return std::nullopt;
}

// Folders are refused even when their name ends in a known extension. A path that stat cannot read
// is still judged by its name.
bool convertible(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
  if (kind(path) != "image") return true;
  auto ext = tw::path_extension(path);
  switch (kit::typeOfExtension(ext ? std::string(*ext) : std::string())) {
    case kit::TypeClass::picture:
    case kit::TypeClass::audiovisual:
    case kit::TypeClass::pdf:
      return true;
    default:
      return false;
  }
}

std::vector<std::string> targets(const std::vector<std::string>& files) {
  std::vector<std::string> argv{"--targets"};
  argv.insert(argv.end(), files.begin(), files.end());
  auto out = kit::runReading(tw, argv, false);
  std::vector<std::string> names;
  if (!out) return names;
  std::string text = tw::to_text(*out);
  size_t from = 0;
  // Empty lines are skipped and a last line without a line feed still counts. For "PNG\nJPG\n" the
  // final pass starts at 8, the size, adds nothing and moves to 9, which ends the loop.
  while (from <= text.size()) {
    size_t nl = text.find('\n', from);
    if (nl == std::string::npos) nl = text.size();
    if (nl > from) names.push_back(text.substr(from, nl - from));
    from = nl + 1;
  }
  return names;
}

// Candidates come from the first file and keep its order. A csv with a docx leaves only PDF, the
// one name in both lists. A target is dropped only when all files already have that format: two
// csv files lose CSV, but a csv with an xlsx keeps both CSV and XLSX.
std::vector<std::string> webTargets(const std::vector<std::string>& files) {
  std::vector<std::string> names;
  if (files.empty()) return names;
  for (const auto& name : webTargetsOf(extensionOf(files[0]))) {
    bool everyOffers = std::all_of(files.begin(), files.end(), [&](const std::string& f) {
      const auto& w = webTargetsOf(extensionOf(f));
      return std::find(w.begin(), w.end(), name) != w.end();
    });
    std::string lowered = tw::lower(name);
    bool allAlready = std::all_of(files.begin(), files.end(), [&](const std::string& f) {
      std::string ext = extensionOf(f);
      return (ext == "markdown" ? "md" : ext) == lowered;
    });
    if (everyOffers && !allAlready) names.push_back(name);
  }
  return names;
}

bool hasSound(const std::string& path) { return kit::hasAudio(path); }

// With no slash, npos + 1 wraps to 0 and the whole text is kept. A lone "/" gives the empty text.
std::string fileName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.ends_with('/')) p.pop_back();
  return p.substr(p.find_last_of('/') + 1);
}

}  // namespace drevel
