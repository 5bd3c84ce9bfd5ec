#include "office.hpp"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>

#include "engine/paths.hpp"
#include "engine/process.hpp"
#include "jobs.hpp"

namespace twp {

tw::Result<std::string> soffice_convert(const std::string& source, const std::string& format, const std::string& folder,
                                        const ScratchFolder& scratch) {
  std::error_code ec;
  // An absolute path can never be taken for an option.
  std::string input = std::filesystem::absolute(source, ec).string();
  if (ec) return std::unexpected(tw::os_error_text(ec.value()));
  gchar* uri = g_filename_to_uri((scratch / "profile").c_str(), nullptr, nullptr);
  if (!uri) return std::unexpected("no profile folder");
  std::string profile = fmt::format("-env:UserInstallation={}", uri);
  g_free(uri);
  auto run = tw::run_process("soffice", {profile, "--headless", "--norestore", "--nolockcheck", "--nologo",
                                         "--nodefault", "--convert-to", format, "--outdir", folder, input});
  if (!run) return std::unexpected(fmt::format("soffice: {}", tw::os_error_text(run.error())));
  std::string ext = format.substr(0, format.find(':'));
  std::string stem(tw::path_stem(input).value_or("out"));
  std::string made = fmt::format("{}/{}.{}", folder, stem, ext);
  struct stat st;
  if (stat(made.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
    return std::unexpected("LibreOffice could not read the document");
  return made;
}

bool looks_like_its_kind(const std::string& path) {
  std::string ext = tw::lower_extension(path);
  auto data = tw::read_file(path);
  if (!data) return false;
  std::string_view head(reinterpret_cast<const char*>(data->data()), std::min<size_t>(data->size(), 8));
  const bool zip = head.starts_with("PK\x03\x04"), rtf = head.starts_with("{\\rtf"),
             compound = head.starts_with("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1");
  if (ext == "docx" || ext == "xlsx" || ext == "pptx" || ext == "ppsx" || ext == "odt" || ext == "ods" || ext == "odp")
    return zip;
  if (ext == "doc" || ext == "xls" || ext == "ppt" || ext == "pps") return compound || rtf;
  if (ext == "rtf") return rtf;
  return true;
}

namespace {

// RTF without paper of its own gets the given paper and margins, in twentieths of a point.
std::string rtf_with_setup(std::string text, std::span<const double, 6> s) {
  if (text.rfind("{\\rtf", 0) != 0 || text.find("\\paperw") != std::string::npos) return text;
  size_t at = 5;
  while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
  auto tw = [](double pt) { return std::lround(pt * 20); };
  text.insert(at, fmt::format("\\paperw{}\\paperh{}\\margl{}\\margr{}\\margt{}\\margb{} ", tw(s[0]), tw(s[1]), tw(s[2]),
                              tw(s[3]), tw(s[4]), tw(s[5])));
  return text;
}

}  // namespace

Result<void> document_to_pdf(const std::string& source, const std::string& output, std::span<const double, 6> setup) {
  constexpr const char* UNREADABLE = "not a document macOS can read";
  auto scratch = ScratchFolder::make("tw-office");
  if (!scratch) return std::unexpected("could not make the PDF");
  std::string input = source;
  if (tw::lower_extension(source) == "rtf") {
    auto bytes = tw::read_file(source);
    if (!bytes) return std::unexpected(UNREADABLE);
    std::string text = rtf_with_setup(std::string(bytes->begin(), bytes->end()), setup);
    if (text.size() != bytes->size()) {
      std::string copy_dir = *scratch / "in";
      mkdir(copy_dir.c_str(), 0700);
      input = copy_dir + "/" + std::string(tw::path_file_name(source).value_or("document.rtf"));
      std::string in_copy = input;
      if (!tw::write_new(in_copy, input, "", "rtf", tw::Bytes(text.begin(), text.end()))) return std::unexpected(UNREADABLE);
    }
  }
  if (!looks_like_its_kind(source)) return std::unexpected(UNREADABLE);
  std::string out_dir = *scratch / "out";
  mkdir(out_dir.c_str(), 0700);
  auto made = soffice_convert(input, "pdf", out_dir, *scratch);
  if (!made) return std::unexpected(UNREADABLE);
  auto pending = PendingFile::beside(output);
  if (!pending || !pending->commit_copy_of(*made)) return std::unexpected("could not make the PDF");
  return {};
}

namespace {

// The web view and the page renderer live in programs of their own beside this one, so that
// the other scripts start without GTK and poppler.
std::string helper(const char* name) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(name) : (self.parent_path() / name).string();
}

}  // namespace

Result<size_t> render_pages(const std::string& source, const std::string& folder, const std::string& ext) {
  auto run = tw::run_process(helper("tw-pdf-pages"), {source, folder, ext});
  if (!run) return std::unexpected("not a PDF macOS can open");
  std::string out = tw::to_text(run->ok() ? run->out : run->err);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (!run->ok()) return std::unexpected(out.empty() ? "not a PDF macOS can open" : out);
  return static_cast<size_t>(std::strtoull(out.c_str(), nullptr, 10));
}

Result<void> html_to_pdf(const std::string& page, const std::string& output) {
  constexpr const char* FAILED = "could not make the PDF";
  auto pending = PendingFile::beside(output);
  if (!pending) return std::unexpected(FAILED);
  auto run = tw::run_process(helper("tw-html-print"), {page, pending->path()});
  if (!run || !run->ok() || !pending->commit()) return std::unexpected(FAILED);
  return {};
}

}  // namespace twp
