#include "office.hpp"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <filesystem>
#include <fmt/format.h>

#include "engine/cleanup.hpp"
#include "engine/paths.hpp"
#include "engine/process.hpp"
#include "jobs.hpp"

extern char** environ;

namespace twp {

namespace {

// A path as a file URL (every byte that needs it escaped), or none.
std::optional<std::string> file_url(const std::string& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) return std::nullopt;
  std::string url = uri;
  g_free(uri);
  return url;
}

// The socket the office makes in /tmp (or /var/tmp) to find a running instance of its profile,
// named after an MD5 of the profile's URL in UTF-16, each byte in hex without its leading zero.
// Killed, the office leaves it behind. Only for URLs that the office spells as we do (the
// characters that are never escaped); none otherwise.
std::string office_socket(const std::string& profile_url) {
  for (char c : profile_url.substr(7))
    if (!g_ascii_isalnum(c) && !std::strchr("/-._~", c)) return "";
  GChecksum* md5 = g_checksum_new(G_CHECKSUM_MD5);
  for (char c : profile_url) {
    const guchar unit[2] = {static_cast<guchar>(c), 0};
    g_checksum_update(md5, unit, 2);
  }
  guint8 digest[16];
  gsize size = sizeof digest;
  g_checksum_get_digest(md5, digest, &size);
  g_checksum_free(md5);
  std::string name = fmt::format("OSL_PIPE_{}_SingleOfficeIPC_", getuid());
  for (gsize i = 0; i < size; ++i) name += fmt::format("{:x}", digest[i]);
  const char* folder = access("/tmp", W_OK) == 0 ? "/tmp" : "/var/tmp";
  return fmt::format("{}/{}", folder, name);
}

bool group_gone(pid_t group) { return kill(-group, 0) != 0 && errno == ESRCH; }

// The watch: a child of the caller that starts the office in a session of its own and, when the
// caller ends before the office (a stop, or a kill that no handler sees), ends that session. The
// office's own processes fork and re-parent, so no signal set on one of them would reach the rest.
// Only async-signal-safe calls from here on: the caller may have threads.
[[noreturn]] void watch_office(int alive, const char* program, char* const argv[], char* const envp[],
                               const char* socket) {
  // A stop reaches the caller, whose end is what the watch acts on; the office has nothing to save.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &ignore, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // What the office's processes leave when one of them ends comes here, not to init.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  pid_t office = fork();
  if (office == 0) {
    setsid();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaction(sig, &dfl, nullptr);
    // Its output means nothing to anyone, and must not hold the caller's pipes open.
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0), dup2(null, 1), dup2(null, 2);
    execve(program, argv, envp);
    _exit(127);
  }
  if (office < 0) _exit(127);
  // (glibc 2.36 declares pidfd_open without C linkage.)
  const int ended = static_cast<int>(syscall(SYS_pidfd_open, office, 0));
  pollfd fds[2] = {{alive, POLLIN, 0}, {ended, POLLIN, 0}};
  while (ended >= 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;
    if (fds[0].revents) {  // the caller is gone: so is the office
      kill(-office, SIGKILL);
      kill(office, SIGKILL);
      break;
    }
  }
  int status = 0;
  while (waitpid(office, &status, 0) < 0 && errno == EINTR) {
  }
  // Nothing of its session outlives it, and nothing it left behind is kept.
  kill(-office, SIGKILL);
  const timespec pause{0, 2'000'000};
  for (;;) {
    pid_t reaped = waitpid(-1, nullptr, WNOHANG);
    if (reaped > 0) continue;
    if ((reaped < 0 && errno == ECHILD) || group_gone(office)) break;
    nanosleep(&pause, nullptr);
  }
  struct stat st;
  if (socket[0] && lstat(socket, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == getuid()) unlink(socket);
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

}  // namespace

std::string office_profile(const ScratchFolder& scratch) { return scratch / "profile"; }

Result<ScratchFolder> office_scratch(const char* what) {
  if (auto temp = tw::temp_folder()) tw::clear_leftovers(*temp);
  return ScratchFolder::make(what);
}

std::expected<int, int> run_office(const ScratchFolder& scratch, const std::vector<std::string>& args) {
  const std::string temp = scratch / "tmp";
  if (mkdir(temp.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno);
  auto profile_url = file_url(office_profile(scratch));
  if (!profile_url) return std::unexpected(EINVAL);
  gchar* found = g_find_program_in_path("soffice");
  if (!found) return std::unexpected(ENOENT);
  const std::string program = found, socket = office_socket(*profile_url);
  g_free(found);

  // Everything is made before the fork: the watch may only make async-signal-safe calls.
  std::vector<std::string> arg_texts{"soffice", "-env:UserInstallation=" + *profile_url};
  arg_texts.insert(arg_texts.end(), args.begin(), args.end());
  // Its temporary items (lu*.tmp and the like) go where a stop or the next run's sweep removes them.
  std::vector<std::string> env_texts{"TMPDIR=" + temp};
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("TMPDIR=")) env_texts.emplace_back(*e);
  std::vector<char*> argv, envp;
  for (auto& a : arg_texts) argv.push_back(a.data());
  for (auto& e : env_texts) envp.push_back(e.data());
  argv.push_back(nullptr), envp.push_back(nullptr);

  // The watch reads the other end: end of file once this process has ended, however it ended.
  int alive[2];
  if (pipe2(alive, O_CLOEXEC) != 0) return std::unexpected(errno);
  tw::halt_if_stopping();
  pid_t watch;
  int fork_error = 0;
  {
    tw::SignalsHeld held;
    watch = fork();
    if (watch == 0) {
      close(alive[1]);
      watch_office(alive[0], program.c_str(), argv.data(), envp.data(), socket.c_str());
    }
    if (watch > 0) tw::track_child(watch);
    else fork_error = errno;
  }
  close(alive[0]);
  if (watch < 0) {
    close(alive[1]);
    return std::unexpected(fork_error);
  }
  int status = 0;
  int waited;
  while ((waited = waitpid(watch, &status, 0)) < 0 && errno == EINTR) {
  }
  const int wait_error = errno;
  tw::untrack_child(watch);
  close(alive[1]);
  tw::halt_if_stopping();
  if (waited < 0) return std::unexpected(wait_error);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

tw::Result<std::string> soffice_convert(const std::string& source, const std::string& format, const std::string& folder,
                                        const ScratchFolder& scratch) {
  std::error_code ec;
  // An absolute path can never be taken for an option.
  std::string input = std::filesystem::absolute(source, ec).string();
  if (ec) return std::unexpected(tw::os_error_text(ec.value()));
  auto run = run_office(scratch, {"--headless", "--norestore", "--nolockcheck", "--nologo", "--nodefault",
                                  "--convert-to", format, "--outdir", folder, input});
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

// The web view lives beside this program, so that the other scripts start without GTK.
std::string helper(const char* name) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(name) : (self.parent_path() / name).string();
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
  auto scratch = office_scratch("tw-office");
  if (!scratch) return std::unexpected(FAILED);
  std::error_code ec;
  std::string input = std::filesystem::absolute(source, ec).string();
  std::string printed = *scratch / "out.pdf", status = *scratch / "status";
  auto input_url = file_url(input), printed_url = file_url(printed), status_url = file_url(status);
  if (ec || !input_url || !printed_url || !status_url) return std::unexpected(FAILED);
  const auto [width, height, left, right, top, bottom] = std::array{
      hundredths_of_mm(setup[0]), hundredths_of_mm(setup[1]), hundredths_of_mm(setup[2]),
      hundredths_of_mm(setup[3]), hundredths_of_mm(setup[4]), hundredths_of_mm(setup[5])};
  std::string module = fmt::format(
      fmt::runtime(PRINT_MODULE), fmt::arg("status", basic_string(*status_url)),
      fmt::arg("source", basic_string(*input_url)), fmt::arg("output", basic_string(*printed_url)),
      fmt::arg("landscape", width > height ? "True" : "False"), fmt::arg("width", width), fmt::arg("height", height),
      fmt::arg("left", left), fmt::arg("right", right), fmt::arg("top", top), fmt::arg("bottom", bottom));
  if (!profile_with_module(office_profile(*scratch), module)) return std::unexpected(FAILED);
  auto run = run_office(*scratch, {"--headless", "--invisible", "--norestore", "--nolockcheck", "--nologo",
                                   "--nodefault", PRINT_MACRO});
  if (!run) return std::unexpected(FAILED);
  std::string word = status_word(status);
  if (word == "unreadable") return std::unexpected(UNREADABLE);
  struct stat st;
  if (*run != 0 || word != "printed" || stat(printed.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
    return std::unexpected(FAILED);
  auto pending = PendingFile::beside(output);
  if (!pending || !pending->commit_copy_of(printed)) return std::unexpected(FAILED);
  return {};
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
