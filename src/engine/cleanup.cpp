#include "engine/cleanup.hpp"

#include <dirent.h>
#include <glib.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "engine/paths.hpp"
#include "engine/system.hpp"

namespace tw {
namespace {

constexpr size_t MAX_CHILDREN = 256;
std::atomic<pid_t> g_children[MAX_CHILDREN];
std::atomic<bool> g_groups{false};
std::atomic<bool> g_stopping{false};

// Never destroyed: a stop may come while the program is already ending.
std::mutex& g_items_mutex = *new std::mutex;
std::vector<std::string>& g_items = *new std::vector<std::string>;

// ---- marks ---------------------------------------------------------------------------------

constexpr const char* RUN = "TW_RUN";
constexpr std::string_view MARK_HEAD = "tarnwick-run ";
constexpr size_t MAX_MARK_BYTES = 1 << 20;

// A small file's text (those of /proc too, which claim no size); empty when it cannot be read.
std::string contents_of(const std::string& path) {
  gchar* data = nullptr;
  gsize size = 0;
  if (!g_file_get_contents(path.c_str(), &data, &size, nullptr)) return "";
  std::string text(data, size);
  g_free(data);
  return text;
}

std::string first_line_of(const char* path) {
  std::string text = contents_of(path);
  return text.substr(0, text.find('\n'));
}

// Who a run is: "{machine id} {boot id} {pid namespace} {pid} {start time}".
struct RunId {
  std::string machine, boot, pid_ns;
  long long pid = 0;
  unsigned long long start = 0;
  bool operator==(const RunId&) const = default;
};

// Field `n` (from 3, after the command name) of a process's /proc stat line, 0 when it does not exist.
unsigned long long stat_field(long long pid, int n) {
  const std::string stat = contents_of(fmt::format("/proc/{}/stat", pid));
  // The command name in parentheses may hold blanks and parentheses of its own.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int i = 3; i <= n && fields >> field; ++i)
    if (i == n) return std::strtoull(field.c_str(), nullptr, 10);
  return 0;
}

// A process's start time in clock ticks since boot, 0 when it does not exist.
unsigned long long start_time(long long pid) { return stat_field(pid, 22); }

const RunId& this_machine() {
  static const RunId id = [] {
    RunId r;
    r.machine = first_line_of("/etc/machine-id");
    if (r.machine.empty()) r.machine = first_line_of("/var/lib/dbus/machine-id");
    r.boot = first_line_of("/proc/sys/kernel/random/boot_id");
    std::error_code ec;
    r.pid_ns = std::filesystem::read_symlink("/proc/self/ns/pid", ec).string();
    return r;
  }();
  return id;
}

std::string run_text(const RunId& r) {
  return fmt::format("{} {} {} {} {}", r.machine, r.boot, r.pid_ns, r.pid, r.start);
}

std::optional<RunId> parse_run(std::string_view text) {
  std::istringstream in{std::string(text)};
  RunId r;
  std::string extra;
  if (!(in >> r.machine >> r.boot >> r.pid_ns >> r.pid >> r.start) || (in >> extra) || r.pid <= 0 || r.start == 0 ||
      r.boot.empty())
    return std::nullopt;
  return r;
}

// The run this process works for: tw-convert itself, or the tw-convert that started it. A run
// named in the environment that is not this process or one of its forebears (the panel app
// opened by setup inherits setup's) is none.
const std::optional<RunId>& this_run() {
  static const std::optional<RunId> run = []() -> std::optional<RunId> {
    const char* text = std::getenv(RUN);
    auto r = text ? parse_run(text) : std::nullopt;
    if (!r) return std::nullopt;
    for (long long p = getpid(), hops = 0; p > 1 && hops < 64; p = static_cast<long long>(stat_field(p, 4)), ++hops)
      if (p == r->pid) return start_time(p) == r->start ? r : std::nullopt;
    return std::nullopt;
  }();
  return run;
}

// Whether the run is surely over: a run of another boot of this machine, or one of this boot
// whose process is gone or is another process now. A run of another machine, or seen from
// another process id namespace, proves nothing.
bool run_is_over(const RunId& r) {
  const RunId& here = this_machine();
  if (r.boot != here.boot) return !here.machine.empty() && r.machine == here.machine;
  if (r.pid_ns != here.pid_ns || here.pid_ns.empty()) return false;
  return start_time(r.pid) != r.start;
}

std::string mark_name(long long pid) { return fmt::format("tw-convert-{}.run", pid); }

// The run a mark names and the names it lists; none when `path` is not a mark of this user's.
struct Mark {
  RunId run;
  std::set<std::string> names;
};

std::optional<Mark> read_mark(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::string text;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == getuid() && static_cast<size_t>(st.st_size) <= MAX_MARK_BYTES) {
    text.resize(static_cast<size_t>(st.st_size));
    ssize_t n = read(fd, text.data(), text.size());
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  close(fd);
  // Records end with a NUL: a name may hold any other byte.
  size_t end = text.find('\0');
  if (end == std::string::npos || !text.starts_with(MARK_HEAD)) return std::nullopt;
  auto run = parse_run(std::string_view(text).substr(MARK_HEAD.size(), end - MARK_HEAD.size()));
  if (!run) return std::nullopt;
  Mark mark{*run, {}};
  for (size_t at = end + 1; at < text.size();) {
    size_t next = text.find('\0', at);
    if (next == std::string::npos) break;  // a name being written when the run was killed
    mark.names.insert(text.substr(at, next - at));
    at = next + 1;
  }
  return mark;
}

// Writes the mark whole under its name, or leaves one that is there; whether the run's mark is
// there now.
bool make_mark(const std::string& folder, const RunId& run) {
  const std::string path = folder + "/" + mark_name(run.pid);
  const std::string head = fmt::format("{}{}", MARK_HEAD, run_text(run)) + '\0';
  // Made unnamed and linked in when whole, so that no reader ever sees half a mark.
  int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    bool whole = write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size());
    bool linked = whole && linkat(AT_FDCWD, fmt::format("/proc/self/fd/{}", fd).c_str(), AT_FDCWD, path.c_str(),
                                  AT_SYMLINK_FOLLOW) == 0;
    int err = errno;
    close(fd);
    if (linked || (whole && err == EEXIST)) return true;
    if (whole) return false;
  }
  // A file system without unnamed files: the head goes in with one write.
  fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EEXIST;
  bool whole = write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size());
  close(fd);
  return whole;
}

// Adds a name to the run's mark in `folder` when it is there and is the run's.
void add_to_mark(const std::string& folder, const RunId& run, std::string_view name) {
  const std::string path = folder + "/" + mark_name(run.pid);
  auto mark = read_mark(path);
  if (!mark || mark->run != run) return;
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  std::string record(name);
  record += '\0';
  // One write: claims of several processes at once never interleave.
  (void)!write(fd, record.data(), record.size());
  close(fd);
}

bool owned_by_user(const std::string& path, bool folder) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && st.st_uid == getuid() && (!folder || S_ISDIR(st.st_mode));
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The process id in a working folder's name ".tw-{pid}-XXXXXX", or 0.
long long working_folder_pid(std::string_view name) {
  if (!name.starts_with(".tw-") || name.size() < 4 + 1 + 7) return 0;
  std::string_view tail = name.substr(name.size() - 7);
  std::string_view digits = name.substr(4, name.size() - 4 - 7);
  if (tail.front() != '-' || !std::all_of(tail.begin() + 1, tail.end(), is_alnum) || !all_digits(digits) ||
      digits.size() > 9)
    return 0;
  return std::strtoll(std::string(digits).c_str(), nullptr, 10);
}

// The process id in a mark's name "tw-convert-{pid}.run", or 0.
long long mark_pid(std::string_view name) {
  constexpr std::string_view PREFIX = "tw-convert-", SUFFIX = ".run";
  if (!name.starts_with(PREFIX) || !name.ends_with(SUFFIX)) return 0;
  std::string_view digits = name.substr(PREFIX.size(), name.size() - PREFIX.size() - SUFFIX.size());
  return all_digits(digits) && digits.size() <= 9 ? std::strtoll(std::string(digits).c_str(), nullptr, 10) : 0;
}

bool removable(const Mark& mark, long long pid, bool ours_too) {
  if (mark.run.pid != pid) return false;
  if (ours_too && this_run() && mark.run == *this_run()) return true;
  return run_is_over(mark.run);
}

std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return names;
  while (const dirent* e = readdir(dir)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  closedir(dir);
  return names;
}

// Removes from `folder` what runs that are over made there, and this run's own with `ours_too`.
void clear_now(const std::string& folder, bool ours_too) {
  std::vector<std::string> doomed;
  for (const auto& name : names_in(folder)) {
    const std::string path = folder + "/" + name;
    if (long long pid = mark_pid(name)) {
      // The items a run listed in a shared folder, then its mark.
      auto mark = read_mark(path);
      if (!mark || !removable(*mark, pid, ours_too)) continue;
      for (const auto& item : mark->names)
        if (item.find('/') == std::string::npos && item != "." && item != ".." && owned_by_user(folder + "/" + item, false))
          doomed.push_back(folder + "/" + item);
      doomed.push_back(path);
    } else if (long long pid = working_folder_pid(name); pid && owned_by_user(path, true)) {
      // A working folder, whole, when its mark proves it the run's and it holds only what it listed.
      auto mark = read_mark(path + "/" + mark_name(pid));
      if (!mark || !removable(*mark, pid, ours_too)) continue;
      const auto inside = names_in(path);
      if (std::all_of(inside.begin(), inside.end(),
                      [&](const std::string& n) { return n == mark_name(pid) || mark->names.contains(n); }))
        doomed.push_back(path);
    }
  }
  for (const auto& path : doomed) remove_all_quietly(path);
}

// Whether the run may have a mark in the temporary folder: it claimed an item there, or started
// a child that could have.
std::atomic<bool> g_temp_marked{false};

void clear_own_temp_items() {
  if (!g_temp_marked) return;
  if (auto temp = temp_folder()) clear_now(*temp, true);
}

constexpr const char* STOP_WITH_PARENT = "TW_STOP_WITH_PARENT";

// A program started by tw-convert (a stand-in, or a helper of one) ends when its parent ends,
// and takes its own children with it.
extern "C" void on_parent_signal(int sig) {
  stop_children(SIGTERM);
  signal(sig, SIG_DFL);
  raise(sig);
}

[[maybe_unused]] const bool g_stops_with_parent = [] {
  const char* flag = std::getenv(STOP_WITH_PARENT);
  if (!flag || std::string_view(flag) != "1") return false;
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
    struct sigaction sa {};
    sa.sa_handler = on_parent_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
  // The parent may have gone before the request above was made.
  if (getppid() == 1) raise(SIGTERM);
  return true;
}();

template <class Done>
bool wait_until(Done done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The children's groups, as they are when the stop begins.
std::vector<pid_t> child_groups() {
  std::vector<pid_t> groups;
  for (const auto& slot : g_children)
    if (pid_t pid = slot.load(); pid > 0) groups.push_back(pid);
  return groups;
}

bool all_gone(const std::vector<pid_t>& groups) {
  if (children_running()) return false;
  return std::all_of(groups.begin(), groups.end(), [](pid_t g) { return kill(-g, 0) != 0 && errno == ESRCH; });
}

[[noreturn]] void stop_run(int sig) {
  g_stopping = true;
  // Children are asked first, so that the stand-ins remove their own pending files; what they
  // started (an office suite, an encoder) is in their groups and must be gone too before the
  // working folders can be removed for good.
  const auto groups = child_groups();
  stop_children(SIGTERM);
  if (!wait_until([&] { return all_gone(groups); }, std::chrono::seconds(5))) {
    stop_children(SIGKILL);
    for (pid_t g : groups) kill(-g, SIGKILL);
    wait_until([&] { return all_gone(groups); }, std::chrono::seconds(2));
  }
  {
    std::lock_guard lock(g_items_mutex);
    for (const auto& item : g_items) remove_all_quietly(item);
    g_items.clear();
  }
  clear_own_temp_items();
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  _exit(128 + sig);
}

}  // namespace

SignalsHeld::SignalsHeld() {
  sigset_t stops;
  sigemptyset(&stops);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
  pthread_sigmask(SIG_BLOCK, &stops, &old_);
}

SignalsHeld::~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

void track_child(pid_t pid) {
  g_temp_marked = true;
  for (auto& slot : g_children) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, pid)) return;
  }
}

void untrack_child(pid_t pid) {
  for (auto& slot : g_children) {
    pid_t mine = pid;
    if (slot.compare_exchange_strong(mine, 0)) return;
  }
}

void stop_children(int sig) {
  for (auto& slot : g_children) {
    pid_t pid = slot.load();
    if (pid <= 0) continue;
    // A child that leads a group takes its own children with it.
    if (kill(-pid, sig) != 0) kill(pid, sig);
  }
}

bool children_running() {
  return std::any_of(std::begin(g_children), std::end(g_children), [](const auto& s) { return s.load() > 0; });
}

bool children_get_groups() { return g_groups; }

void hold_item(const std::string& path) {
  std::unique_lock lock(g_items_mutex);
  if (g_stopping) {
    // Made while a stop was removing what the run held: it goes the same way.
    remove_all_quietly(path);
    lock.unlock();
    halt_if_stopping();
  }
  g_items.push_back(path);
}

void release_item(const std::string& path) {
  std::lock_guard lock(g_items_mutex);
  if (auto it = std::find(g_items.begin(), g_items.end(), path); it != g_items.end()) g_items.erase(it);
}

void drop_item(const std::string& path) {
  std::lock_guard lock(g_items_mutex);
  remove_all_quietly(path);
  if (auto it = std::find(g_items.begin(), g_items.end(), path); it != g_items.end()) g_items.erase(it);
}

bool stopping() { return g_stopping; }

void halt_if_stopping() {
  while (g_stopping) pause();
}

std::unique_lock<std::mutex> hold_off_stop() { return std::unique_lock(g_items_mutex); }

void mark_folder(const std::string& folder) {
  if (this_run()) make_mark(folder, *this_run());
}

void claim_item(const std::string& path) {
  if (!this_run()) return;
  if (auto name = path_file_name(path)) add_to_mark(path_parent(path), *this_run(), *name);
}

void claim_temp_item(const std::string& path) {
  if (!this_run()) return;
  g_temp_marked = true;
  const std::string folder = path_parent(path);
  if (auto name = path_file_name(path); name && make_mark(folder, *this_run())) add_to_mark(folder, *this_run(), *name);
}

void clear_leftovers(const std::string& folder) {
  static std::mutex mutex;
  static std::set<std::string> cleared;
  auto once = [](const std::string& f) {
    {
      std::lock_guard lock(mutex);
      if (!cleared.insert(f).second) return;
    }
    clear_now(f, false);
  };
  once(folder);
  // A killed run's items in the temporary folder go with those beside its inputs.
  if (auto temp = temp_folder()) once(*temp);
}

void stop_on_signals() {
  g_groups = true;
  setenv(STOP_WITH_PARENT, "1", 1);
  // This process is the run: what it and its children make carries its mark, and what is
  // still listed when it ends goes with it.
  RunId self = this_machine();
  self.pid = getpid();
  self.start = start_time(self.pid);
  setenv(RUN, run_text(self).c_str(), 1);
  if (this_run()) std::atexit(clear_own_temp_items);
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  // Every thread started later inherits the mask; only this one takes the signals.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    stop_run(sig);
  }).detach();
}

}  // namespace tw
