#include "office.hpp"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <optional>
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

// The web view and the page renderer live beside this program, so that the other scripts start
// without GTK and poppler.
std::string helper(const char* name) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(name) : (self.parent_path() / name).string();
}

// A path as a file URL (every byte that needs it escaped), or none.
std::optional<std::string> file_url(const std::string& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) return std::nullopt;
  std::string url = uri;
  g_free(uri);
  return url;
}

// A text for the XML of a Basic module: a quoted string literal, its quotes doubled, then escaped.
std::string basic_string(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  quoted += '"';
  gchar* escaped = g_markup_escape_text(quoted.data(), static_cast<gssize>(quoted.size()));
  std::string out = escaped;
  g_free(escaped);
  return out;
}

// The page set-up and the printing run inside the office itself, as a Basic macro of the run's
// own profile: every page style gets the paper and margins, then the document is stored as PDF.
// It notes "printed" or "unreadable" in the status file; nothing there means it failed.
constexpr const char* PRINT_MODULE = R"(<?xml version="1.0" encoding="UTF-8"?>
<script:module xmlns:script="http://openoffice.org/2000/script" script:name="Print" script:language="StarBasic">
Sub Note(word As String)
  n = FreeFile
  Open {status} For Output As #n
  Print #n, word
  Close #n
End Sub

Sub Run
  Dim doc As Object
  On Error GoTo Unreadable
  Dim load(1) As New com.sun.star.beans.PropertyValue
  load(0).Name = &quot;Hidden&quot; : load(0).Value = True
  load(1).Name = &quot;ReadOnly&quot; : load(1).Value = True
  doc = StarDesktop.loadComponentFromURL({source}, &quot;_blank&quot;, 0, load())
  If IsNull(doc) Then GoTo Unreadable
  If Not doc.supportsService(&quot;com.sun.star.text.TextDocument&quot;) Then GoTo Unreadable
  On Error GoTo Done
  styles = doc.StyleFamilies.getByName(&quot;PageStyles&quot;)
  For Each name In styles.ElementNames
    style = styles.getByName(name)
    style.IsLandscape = {landscape}
    style.Width = {width} : style.Height = {height}
    style.LeftMargin = {left} : style.RightMargin = {right}
    style.TopMargin = {top} : style.BottomMargin = {bottom}
  Next
  Dim store(0) As New com.sun.star.beans.PropertyValue
  store(0).Name = &quot;FilterName&quot; : store(0).Value = &quot;writer_pdf_Export&quot;
  doc.storeToURL({output}, store())
  Note(&quot;printed&quot;)
  GoTo Done
Unreadable:
  Note(&quot;unreadable&quot;)
Done:
  On Error Resume Next
  If Not IsNull(doc) Then doc.close(True)
  StarDesktop.terminate()
End Sub
</script:module>
)";

constexpr const char* PRINT_MACRO = "macro:///Standard.Print.Run";

// A profile that counts as set up already (so the office copies none of its presets into it) and
// whose Basic library Standard holds only the module Print.
Result<void> profile_with_module(const std::string& profile, const std::string& module) {
  const std::pair<const char*, std::string> files[] = {
      {"registrymodifications.xcu",
       R"(<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<item oor:path="/org.openoffice.Setup/Office"><prop oor:name="ooSetupInstCompleted" oor:op="fuse"><value>true</value></prop></item>
</oor:items>
)"},
      {"basic/script.xlc",
       R"(<?xml version="1.0" encoding="UTF-8"?>
<library:libraries xmlns:library="http://openoffice.org/2000/library" xmlns:xlink="http://www.w3.org/1999/xlink">
 <library:library library:name="Standard" library:link="false"/>
</library:libraries>
)"},
      {"basic/Standard/script.xlb",
       R"(<?xml version="1.0" encoding="UTF-8"?>
<library:library xmlns:library="http://openoffice.org/2000/library" library:name="Standard" library:readonly="true" library:passwordprotected="false">
 <library:element library:name="Print"/>
</library:library>
)"},
      {"basic/Standard/Print.xba", module},
  };
  for (const auto& [name, text] : files) {
    std::string path = fmt::format("{}/user/{}", profile, name);
    GError* error = nullptr;
    std::string folder = tw::path_parent(path);
    if (g_mkdir_with_parents(folder.c_str(), 0700) != 0 ||
        !g_file_set_contents(path.c_str(), text.data(), static_cast<gssize>(text.size()), &error)) {
      if (error) g_error_free(error);
      return std::unexpected("no profile");
    }
  }
  return {};
}

// What the macro noted, or "" when it noted nothing.
std::string status_word(const std::string& path) {
  gchar* text = nullptr;
  if (!g_file_get_contents(path.c_str(), &text, nullptr, nullptr)) return "";
  std::string word(tw::trim(text));
  g_free(text);
  return word;
}

// Points in the office's unit, hundredths of a millimetre (to the nearest, halves to even).
long hundredths_of_mm(double points) { return std::lrint(points * 2540 / 72); }

}  // namespace

Result<void> document_to_pdf(const std::string& source, const std::string& output, std::span<const double, 6> setup) {
  constexpr const char* UNREADABLE = "not a document macOS can read";
  constexpr const char* FAILED = "could not make the PDF";
  if (!looks_like_its_kind(source)) return std::unexpected(UNREADABLE);
  auto scratch = ScratchFolder::make("tw-office");
  if (!scratch) return std::unexpected(FAILED);
  std::error_code ec;
  std::string input = std::filesystem::absolute(source, ec).string();
  std::string printed = *scratch / "out.pdf", status = *scratch / "status", profile = *scratch / "profile";
  auto input_url = file_url(input), printed_url = file_url(printed), status_url = file_url(status),
       profile_url = file_url(profile);
  if (ec || !input_url || !printed_url || !status_url || !profile_url) return std::unexpected(FAILED);
  const auto [width, height, left, right, top, bottom] = std::array{
      hundredths_of_mm(setup[0]), hundredths_of_mm(setup[1]), hundredths_of_mm(setup[2]),
      hundredths_of_mm(setup[3]), hundredths_of_mm(setup[4]), hundredths_of_mm(setup[5])};
  std::string module = fmt::format(
      fmt::runtime(PRINT_MODULE), fmt::arg("status", basic_string(*status_url)),
      fmt::arg("source", basic_string(*input_url)), fmt::arg("output", basic_string(*printed_url)),
      fmt::arg("landscape", width > height ? "True" : "False"), fmt::arg("width", width), fmt::arg("height", height),
      fmt::arg("left", left), fmt::arg("right", right), fmt::arg("top", top), fmt::arg("bottom", bottom));
  if (!profile_with_module(profile, module)) return std::unexpected(FAILED);
  auto run = tw::run_process("soffice", {"-env:UserInstallation=" + *profile_url, "--headless", "--invisible",
                                         "--norestore", "--nolockcheck", "--nologo", "--nodefault", PRINT_MACRO});
  if (!run) return std::unexpected(FAILED);
  std::string word = status_word(status);
  if (word == "unreadable") return std::unexpected(UNREADABLE);
  struct stat st;
  if (!run->ok() || word != "printed" || stat(printed.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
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
