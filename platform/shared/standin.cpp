#include "standin.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <vector>
#include <algorithm>
#include <fmt/format.h>

#include "engine/cleanup.hpp"
#include "engine/names.hpp"
#include "engine/paths.hpp"
#include "engine/process.hpp"
#include "engine/system.hpp"
#include "engine/written.hpp"

namespace tw::standin {

namespace {

// The pending temporary name, for the signal handler: a fixed buffer it may read safely.
char g_pending[PATH_MAX + 1];

void forget_pending() { g_pending[0] = '\0'; }

void remove_pending() {
  if (g_pending[0]) unlink(g_pending);
  forget_pending();
}

extern "C" void on_signal(int sig) {
  tw::stop_children();
  if (g_pending[0]) unlink(g_pending);
  signal(sig, SIG_DFL);
  raise(sig);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::strchr(" \t\r\n", s.front())) s.remove_prefix(1);
  while (!s.empty() && std::strchr(" \t\r\n", s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    auto line = trim(text.substr(0, nl));
    if (!line.empty()) lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

// A disk that took no more says so in its own words; other failed writes say what failed.
std::string write_failure(int err) {
  return disk_refused(err) ? os_error_text(err) : fmt::format("can't write the output: {}", os_error_text(err));
}

// FFmpeg ends with status 0 even when writing its output failed at the end (a full disk while
// it writes the trailer or closes the file); its error lines about the output tell it.
bool output_failed(const std::string& err, const PendingOutput& out) {
  const std::string text = to_text(err);
  for (auto line : lines_of(text))
    if (line.find(to_text(out.temp())) != std::string_view::npos || line.starts_with("av_interleaved_write_frame()"))
      return true;
  return false;
}

// What an input FFmpeg finds nothing to decode in is said to be, whatever FFmpeg's inner words.
constexpr const char* UNREADABLE = "can't read it (Invalid data found when processing input)";

// FFmpeg's lines that mean it found no sound or picture it could decode in the input; they name
// its filters and streams, nothing a user knows.
bool nothing_decodes(std::string_view line) {
  for (std::string_view inner : {"Error marking filters as finished", "Cannot determine format of input stream",
                                 "Could not find codec parameters"})
    if (line.find(inner) != std::string_view::npos) return true;
  return false;
}

// FFmpeg's error output in words a user can read.
std::string reason_from(const std::string& err, const std::string& input, const PendingOutput& out) {
  std::string text = to_text(err);
  auto lines = lines_of(text);
  for (auto line : lines) {
    if (line.find("matches no streams") != std::string_view::npos) return "it has no sound";
    if (line.find("does not contain any stream") != std::string_view::npos) return "it has neither picture nor sound";
  }
  for (auto line : lines)
    if (nothing_decodes(line)) return UNREADABLE;
  // A write that failed (a full disk) is told in the system's words, whichever line has it.
  for (int err_no : {ENOSPC, EDQUOT, EFBIG, EIO, EROFS})
    for (auto line : lines)
      if (line.find(std::strerror(err_no)) != std::string_view::npos) return write_failure(err_no);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = *it;
    if (line == "Conversion failed!" || line.starts_with("To ignore this")) continue;
    // "[aac @ 0x55d0c0] Too many bits ..." names FFmpeg's inner parts; the rest is the reason.
    if (line.front() == '[') {
      if (size_t close = line.find("] "); close != std::string_view::npos) line = trim(line.substr(close + 2));
    }
    std::string in_prefix = to_text(ff_path(input)) + ": ";
    if (line.starts_with(in_prefix)) return fmt::format("can't read it ({})", line.substr(in_prefix.size()));
    // The temporary name and the folder it is in mean nothing to the user; the output's name does.
    std::string reason(line);
    replace_all(reason, to_text(ff_path(out.temp())), file_name_of(out.output()));
    replace_all(reason, to_text(out.temp()), file_name_of(out.output()));
    return reason;
  }
  return "ffmpeg could not convert it";
}

}  // namespace

std::string ff_path(const std::string& path) { return "file:" + path; }


void fail(std::string_view line) {
  remove_pending();
  std::string text = fmt::format("{}\n", line);
  (void)!write(2, text.data(), text.size());
  _exit(1);
}

void check_input(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(fmt::format("can't open the input: {}", os_error_text(errno)));
  struct stat st;
  bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  close(fd);
  if (!regular) fail("the input is not a file");
  // FFmpeg takes an empty file for a stream of the kind its name says, and fails in its own words.
  if (st.st_size == 0) fail(UNREADABLE);
}

PendingOutput::PendingOutput(std::string output) : output_(std::move(output)) {
  if (output_.empty()) fail("no output given");
  struct stat st;
  if (lstat(output_.c_str(), &st) == 0) fail(fmt::format("{} already exists", file_name_of(output_)));
  std::string folder = path_parent(output_);
  std::string name(path_file_name(output_).value_or("output"));
  temp_ = fmt::format("{}.{}.tw-{}-XXXXXX", folder.empty() && output_.front() != '/' ? "" : folder + "/", name, getpid());
  if (temp_.size() > PATH_MAX) fail("the output's name is too long");
  int fd = mkostemp(temp_.data(), O_CLOEXEC);
  if (fd < 0) fail(write_failure(errno));
  claim_item(temp_);
  // mkostemp makes the file private; the output gets the mode any new file of the user gets.
  mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  close(fd);
  std::memcpy(g_pending, temp_.c_str(), temp_.size() + 1);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaction(sig, &sa, nullptr);
}

PendingOutput::~PendingOutput() { remove_pending(); }

void PendingOutput::write(std::span<const std::uint8_t> data) {
  int fd = open(temp_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) fail(write_failure(errno));
  auto written = write_all(fd, data);
  if (close(fd) != 0 && written) written = std::unexpected(errno);
  if (!written) fail(write_failure(written.error()));
}

void PendingOutput::write_from(std::span<const std::uint8_t> head, const std::string& from, std::uint64_t offset,
                               std::uint64_t length) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) fail(fmt::format("can't open the input: {}", os_error_text(errno)));
  int out = open(temp_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (out < 0) fail(write_failure(errno));
  auto done = write_all(out, head);
  auto at = static_cast<off_t>(offset);
  // In the kernel, a clone where the file system can; plain reads and writes where it cannot.
  bool kernel = true;
  std::vector<std::uint8_t> buffer;
  while (done && length > 0) {
    const size_t want = static_cast<size_t>(std::min<std::uint64_t>(length, 1 << 30));
    ssize_t n;
    if (kernel) {
      n = copy_file_range(in, &at, out, nullptr, want, 0);
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        kernel = false;
        continue;
      }
    } else {
      buffer.resize(std::min<size_t>(want, 1 << 20));
      n = pread(in, buffer.data(), buffer.size(), at);
      if (n > 0) {
        done = write_all(out, std::span(buffer.data(), static_cast<size_t>(n)));
        at += n;
      }
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) done = std::unexpected(errno);
    // The input is shorter than it was when it was read.
    if (n == 0) done = std::unexpected(EIO);
    if (n > 0) length -= static_cast<std::uint64_t>(n);
  }
  close(in);
  if (close(out) != 0 && done) done = std::unexpected(errno);
  if (!done) fail(write_failure(done.error()));
}

void PendingOutput::commit() {
  // Whole on the disk, and not empty, before it takes the name.
  int fd = open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(write_failure(errno));
  struct stat st;
  int bad = fstat(fd, &st) != 0 ? errno : fsync(fd) != 0 ? errno : 0;
  if (close(fd) != 0 && !bad) bad = errno;
  if (bad) fail(write_failure(bad));
  if (st.st_size == 0) fail("the output came out empty");
  // Never over a file that appeared meanwhile.
  claim_item(output_);
  if (renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, output_.c_str(), RENAME_NOREPLACE) == 0) return forget_pending();
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {  // a file system without the flag: a hard link does the same
    if (link(temp_.c_str(), output_.c_str()) == 0) return remove_pending();
    err = errno;
  }
  fail(err == EEXIST ? fmt::format("{} already exists", file_name_of(output_))
                     : fmt::format("can't write the output: {}", os_error_text(err)));
}

std::optional<std::string> run_ffmpeg(const std::vector<std::string>& args, const std::string& input,
                                      const PendingOutput& out) {
  std::vector<std::string> full{"-nostdin", "-hide_banner", "-nostats", "-loglevel", "error", "-y"};
  full.insert(full.end(), args.begin(), args.end());
  auto run = run_process("ffmpeg", full);
  if (!run) return fmt::format("can't start ffmpeg: {}", os_error_text(run.error()));
  if (run->ok() && !output_failed(run->err, out)) return std::nullopt;
  return reason_from(run->err, input, out);
}

std::optional<std::string> Probe::value(std::string_view key) const {
  for (const auto& [k, v] : values)
    if (k == key) return v;
  return std::nullopt;
}

std::optional<Probe> probe(const std::string& input, const std::string& entries, const std::string& streams,
                           std::string& reason) {
  std::vector<std::string> args{"-v", "error"};
  if (!streams.empty()) args.insert(args.end(), {"-select_streams", streams});
  args.insert(args.end(), {"-show_entries", entries, "-of", "default=noprint_wrappers=1", ff_path(input)});
  auto run = run_process("ffprobe", args);
  if (!run) {
    reason = fmt::format("can't start ffprobe: {}", os_error_text(run.error()));
    return std::nullopt;
  }
  if (!run->ok()) {
    auto lines = lines_of(to_text(run->err));
    std::string last = lines.empty() ? "not a file ffprobe can read" : std::string(lines.back());
    std::string in_prefix = to_text(ff_path(input)) + ": ";
    reason = last.starts_with(in_prefix) ? fmt::format("can't read it ({})", last.substr(in_prefix.size())) : last;
    return std::nullopt;
  }
  Probe p;
  for (auto line : lines_of(run->out))
    if (size_t eq = line.find('='); eq != std::string_view::npos)
      p.values.emplace_back(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  return p;
}

std::string extension_of(const std::string& path) { return lower_extension(path); }

std::optional<long> positive(std::string_view text, long max) {
  long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 1 || v > max) return std::nullopt;
  return v;
}

}  // namespace tw::standin
