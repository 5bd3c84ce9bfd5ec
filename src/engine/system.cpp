/*
 * Names temporary items, reads and writes whole files, counts cores and puts the tool folder on
 * PATH. A temporary name starts at temp_folder, gets the process and worker numbers in temp_item,
 * and becomes an empty folder in fresh_temp_folder. New files go through create_new, which may
 * change the caller's path, and then write_and_close, which closes the descriptor on failure too.
 * The worker number and the core share are kept per thread, so they must be set on the thread that
 * does the work.
 */
#include "engine/system.hpp"

#include <sched.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <iomanip>
#include <ostream>
#include <thread>

#include "engine/cleanup.hpp"
#include "engine/names.hpp"
#include "engine/paths.hpp"
#include "engine/written.hpp"

namespace tw {

void PrintTo(const Failure& failure, std::ostream* os) { *os << std::quoted(static_cast<const std::string&>(failure)); }

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

Result<std::string> temp_folder() {
  if (const char* t = std::getenv("TMPDIR"); t && *t) {
    // An empty TMPDIR counts as unset. Trailing slashes go, so "/var/tmp//" gives "/var/tmp",
    // while "/" alone stays.
    std::string dir = t;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
  }
  // Linux has no per-user temporary folder; a shared /tmp with fixed names would let another
  // user plant links, so make one that only this user can enter.
  std::string dir = fmt::format("/tmp/tarnwick-{}", getuid());
  // EEXIST is no failure: the folder of an earlier run is used again, and the checks below decide
  // whether it will do.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(fmt::format("{}: {}", dir, os_error_text(errno)));
  struct stat st;
  // lstat looks at the name itself, so a link fails the S_ISDIR test instead of passing for the
  // folder it points to. Mode 0700 passes the mask; 0750 does not.
  if (lstat(dir.c_str(), &st) != 0) return std::unexpected(fmt::format("{}: {}", dir, os_error_text(errno)));
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0)
    return std::unexpected(fmt::format("{}: the temporary folder is not private to this user", dir));
  return dir;
}

namespace {
thread_local unsigned t_temp_worker = 0;
}

void set_temp_worker(unsigned n) { t_temp_worker = n; }

unsigned machine_cores() {
  // Counted once, at the first call; a later change of affinity is not seen.
  static const unsigned cores = [] {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    // hardware_concurrency may return 0 when it cannot tell, hence the floor of 1.
    return std::max(1u, std::thread::hardware_concurrency());
  }();
  return cores;
}

namespace {
thread_local unsigned t_work_cores = 0;
}

unsigned cores_for_one() { return t_work_cores > 0 ? t_work_cores : machine_cores(); }

void set_work_cores(unsigned n) { t_work_cores = n; }

// With process 4312 and suffix ".pdf", worker 0 gets tw-convert-4312.pdf and worker 2 gets
// tw-convert-4312-2.pdf. The same suffix on the same thread gives the same name again, so items
// needed at the same time must differ in suffix.
Result<std::string> temp_item(std::string_view suffix) {
  auto dir = temp_folder();
  if (!dir) return dir;
  // What runs that were killed outright left here goes before this run adds its own.
  clear_leftovers(*dir);
  // Workers of one process run at once: each past the first adds its number.
  std::string item = t_temp_worker > 0 ? fmt::format("{}/tw-convert-{}-{}{}", *dir, getpid(), t_temp_worker, suffix)
                                       : fmt::format("{}/tw-convert-{}{}", *dir, getpid(), suffix);
  claim_temp_item(item);
  return item;
}

Result<std::string> fresh_temp_folder(std::string_view suffix) {
  auto folder = temp_item(suffix);
  if (!folder) return folder;
  remove_all_quietly(*folder);
  // A removal that failed above shows here, as mkdir then fails with EEXIST.
  if (mkdir(folder->c_str(), 0700) != 0) return std::unexpected(os_error_text(errno));
  return folder;
}

Result<Bytes> read_file(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  Bytes data;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    close(fd);
    return std::unexpected(os_error_text(EISDIR));
  }
  // The size is just a hint for the allocation. The loop reads until read returns 0, so a file
  // that grows, or one that reports size 0 as those in /proc do, is still read to its end.
  if (st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  std::uint8_t buf[1 << 16];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may change errno, so it is kept first.
      int err = errno;
      close(fd);
      return std::unexpected(os_error_text(err));
    }
    if (n == 0) break;
    data.insert(data.end(), buf, buf + n);
  }
  close(fd);
  return data;
}

Result<int> create_new(std::string& path, std::string_view beside, std::string_view tag, std::string_view ext) {
  for (;;) {
    // O_EXCL makes the test for the name and the creation one step, so a file that appears after
    // free_name chose the name is not overwritten; the loop asks for another.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return std::unexpected(os_error_text(errno));
    std::string next = free_name(beside, tag, ext);
    // The same name offered again would keep the loop going without end.
    if (next == path) return std::unexpected(os_error_text(EEXIST));
    path = std::move(next);
  }
}

Result<void> write_and_close(int fd, std::span<const std::uint8_t> data) {
  if (auto written = write_all(fd, data); !written) {
    close(fd);
    return std::unexpected(os_error_text(written.error()));
  }
  // Some file systems report a failed write as late as close, so its result decides too.
  if (close(fd) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

Result<void> write_new(std::string& path, std::string_view beside, std::string_view tag, std::string_view ext,
                       std::span<const std::uint8_t> data) {
  auto fd = create_new(path, beside, tag, ext);
  if (!fd) return std::unexpected(fd.error());
  auto written = write_and_close(*fd, data);
  // After create_new, `path` names the file made here, so that is what gets removed. When
  // create_new itself fails, nothing is removed.
  if (!written) unlink(path.c_str());
  return written;
}

void remove_all_quietly(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

std::string platform_folder() {
  // Contents/Platform beside the bundle's executables (Contents/MacOS, Contents/Helpers); in the
  // support folder, Platform beside tw-convert and beside the panel app's bundle. A folder only
  // counts when it holds the tools.
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const auto dir = self.parent_path();
    // For an executable in /x/A.app/Contents/MacOS the order is /x/A.app/Contents/Platform,
    // /x/A.app/Contents/MacOS/Platform, /x/Platform.
    for (const auto& candidate : {dir.parent_path() / "Platform", dir / "Platform",
                                  dir.parent_path().parent_path().parent_path() / "Platform"})
      if (std::filesystem::is_regular_file(candidate / "osascript", ec)) return candidate.string();
  }
  return TW_PLATFORM_DIR;
}

void use_platform_tools() {
  const std::string dir = platform_folder();
  const char* old = std::getenv("PATH");
  // Already on PATH: whoever started us chose what goes before it (a test's fake tools).
  std::string padded = fmt::format(":{}:", old ? old : "");
  // The colons at both ends make this match whole entries: "/opt/tw" is not found in
  // "/opt/tw2:/bin".
  if (padded.find(":" + dir + ":") != std::string::npos) return;
  std::string path = old && *old ? dir + ":" + old : dir + ":/usr/local/bin:/usr/bin:/bin";
  setenv("PATH", path.c_str(), 1);
}

}  // namespace tw
