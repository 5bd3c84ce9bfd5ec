#include "office.hpp"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The web view, the page renderer and the page setup script live beside this program, so that the
// other scripts start without GTK and poppler.
std::string helper(const char* name) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(name) : (self.parent_path() / name).string();
}

// The exit status page-setup.py gives a document LibreOffice cannot read.
constexpr int UNREADABLE_STATUS = 3;

}  // namespace

Result<void> document_to_pdf(const std::string& source, const std::string& output, std::span<const double, 6> setup) {
  constexpr const char* UNREADABLE = "not a document macOS can read";
  constexpr const char* FAILED = "could not make the PDF";
  if (!looks_like_its_kind(source)) return std::unexpected(UNREADABLE);
  auto scratch = ScratchFolder::make("tw-office");
  if (!scratch) return std::unexpected(FAILED);
  std::error_code ec;
  std::string input = std::filesystem::absolute(source, ec).string();
  gchar* uri = g_filename_to_uri((*scratch / "profile").c_str(), nullptr, nullptr);
  if (ec || !uri) return std::unexpected(FAILED);
  std::string profile = uri;
  g_free(uri);
  std::string printed = *scratch / "out.pdf";
  std::vector<std::string> args = {helper("page-setup.py"), profile, input, printed};
  for (double value : setup) args.push_back(fmt::format("{}", value));
  // Debian's python3-uno binds LibreOffice to the system's own Python, whatever else PATH offers.
  auto run = tw::run_process("/usr/bin/python3", args);
  if (!run) return std::unexpected(FAILED);
  if (run->status == UNREADABLE_STATUS) return std::unexpected(UNREADABLE);
  struct stat st;
  if (!run->ok() || stat(printed.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
    return std::unexpected(FAILED);
  auto pending = PendingFile::beside(output);
  if (!pending || !pending->commit_copy_of(printed)) return std::unexpected(FAILED);
  return {};
}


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
