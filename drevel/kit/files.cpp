/*
 * Answers questions about files and the app's own place on disk, and holds the single-instance
 * lock. The bundle paths all derive from the executable's link in /proc, and the type lookups go
 * by extension through GIO without opening a file. claimInstance builds on lockFolder for a
 * directory and on the parsed DISPLAY for the name, then leaves the locked descriptor open on
 * success.
 */
#include <fcntl.h>
#include <gio/gio.h>
#include <xcb/xcb.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>

#include <cstdlib>
#include <filesystem>

#include "kit/kit.hpp"

namespace kit {
namespace {

std::string executablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

// Frees a GLib string on every way out of a scope; g_free accepts null, so a failed lookup needs
// no special case.
struct GFreeString {
  gchar* s;
  ~GFreeString() { g_free(s); }
};

// DISPLAY as the instance lock names it; empty without one.
std::string displayOfProcess() {
  const char* given = std::getenv("DISPLAY");
  if (!given || !*given) return "";
  char* host = nullptr;
  int number = 0;
  // A DISPLAY that xcb cannot parse is used as it stands, so the lock name still tells displays
  // apart.
  if (!xcb_parse_display(given, &host, &number, nullptr)) return given;
  // The screen is left out: ":0" and ":0.0" are one display.
  std::string name = std::string(host ? host : "") + ":" + std::to_string(number);
  free(host);
  return name;
}

}  // namespace

std::string bundlePath() {
  std::filesystem::path exe = executablePath();
  // /opt/X.app/Contents/MacOS/tool gives /opt/X.app, while /usr/bin/tool gives /usr/bin.
  auto macos = exe.parent_path();
  auto contents = macos.parent_path();
  if (macos.filename() == "MacOS" && contents.filename() == "Contents") return contents.parent_path().string();
  return macos.string();
}

std::string resourcesPath() { return bundlePath() + "/Contents/Resources"; }
std::string pluginsPath() { return bundlePath() + "/Contents/PlugIns"; }

TypeClass typeOfExtension(const std::string& ext) {
  if (ext.empty()) return TypeClass::none;
  // The registry matches file names, so the extension is put on an invented one.
  std::string name = "file." + ext;
  gboolean uncertain = FALSE;
  GFreeString type{g_content_type_guess(name.c_str(), nullptr, 0, &uncertain)};
  if (!type.s || g_content_type_is_unknown(type.s)) return TypeClass::none;
  GFreeString mime{g_content_type_get_mime_type(type.s)};
  std::string m = mime.s ? mime.s : "";
  if (m.starts_with("image/")) return TypeClass::picture;
  if (m.starts_with("audio/") || m.starts_with("video/")) return TypeClass::audiovisual;
  if (g_content_type_is_a(type.s, "application/pdf")) return TypeClass::pdf;
  return TypeClass::other;
}

std::optional<std::string> mimeType(const std::string& ext) {
  if (ext.empty()) return std::nullopt;
  std::string name = "file." + ext;
  GFreeString type{g_content_type_guess(name.c_str(), nullptr, 0, nullptr)};
  if (!type.s || g_content_type_is_unknown(type.s)) return std::nullopt;
  GFreeString mime{g_content_type_get_mime_type(type.s)};
  if (!mime.s) return std::nullopt;
  return std::string(mime.s);
}

std::optional<bool> pdfLocked(const std::string& path) {
  try {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    // Opened without a password: a document whose user password is empty therefore counts as not
    // locked.
    pdf.processFile(path.c_str());
    return false;
  } catch (const QPDFExc& e) {
    if (e.getErrorCode() == qpdf_e_password) return true;
    return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> lockFolder() {
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run == '/') {
    struct stat st;
    if (stat(run, &st) == 0 && S_ISDIR(st.st_mode)) return std::string(run);
  }
  // A folder of our own under /tmp: made 0700, and refused when it is a link or someone else's.
  std::string dir = "/tmp/tarnwick-run-" + std::to_string(getuid());
  // The result is ignored because the folder usually exists already; the lstat check below decides
  // in both cases.
  mkdir(dir.c_str(), 0700);
  struct stat st;
  // lstat does not follow a link, so a link fails the folder test; the mask 077 refuses any access
  // for group or others.
  if (lstat(dir.c_str(), &st) || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077))
    return std::nullopt;
  return dir;
}

// Only a lock held by another process yields false; failures to set up the lock let the app start.
bool claimInstance(const std::string& id) {
  auto dir = lockFolder();
  if (!dir) return true;  // no safe place for a lock: do not stop the app from running
  std::string name = id;
  if (const std::string display = displayOfProcess(); !display.empty()) {
    // Escaping turns "/" into %2F, which keeps the name a single path component; ":" is left
    // readable. DISPLAY ":0.0" with id "panel" gives "panel-:0.lock".
    GFreeString escaped{g_uri_escape_string(display.c_str(), ":", FALSE)};
    name += "-" + std::string(escaped.s);
  }
  std::string path = *dir + "/" + name + ".lock";
  // Kept open for the life of the process; the lock goes with it.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return true;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  // errno is read before close, which may change it.
  bool heldElsewhere = errno == EWOULDBLOCK;
  close(fd);
  return !heldElsewhere;
}

}  // namespace kit
