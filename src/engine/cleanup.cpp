#include "engine/cleanup.hpp"

#include <dirent.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>
#include <thread>
#include <vector>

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

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::optional<pid_t> to_pid(std::string_view digits) {
  if (!all_digits(digits) || digits.size() > 9) return std::nullopt;
  pid_t pid = 0;
  for (char c : digits) pid = pid * 10 + (c - '0');
  return pid > 0 ? std::optional(pid) : std::nullopt;
}

// The process id a name of ours carries, if it is one.
std::optional<pid_t> pid_in_name(std::string_view name) {
  if (name.starts_with('.')) {
    if (name.starts_with(".tw-slides-")) return to_pid(name.substr(11));
    size_t at = name.rfind(".tw-");
    if (at == std::string_view::npos || name.size() < 7) return std::nullopt;
    std::string_view tail = name.substr(name.size() - 7);  // "-XXXXXX"
    if (tail.front() != '-' || !std::all_of(tail.begin() + 1, tail.end(), is_alnum)) return std::nullopt;
    size_t digits_at = at + 4;
    if (digits_at + 7 > name.size()) return std::nullopt;
    return to_pid(name.substr(digits_at, name.size() - 7 - digits_at));
  }
  for (std::string_view prefix : {"tw-convert-", "tw-office-", "tw-ql-"}) {
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = name.substr(prefix.size());
    size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    return to_pid(rest.substr(0, n));
  }
  return std::nullopt;
}

bool process_gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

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

// Removes this user's items in `folder` that died with their process, and those of `also` (ours,
// when a signal ends the run).
void clear_now(const std::string& folder, pid_t also) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  std::vector<std::string> doomed;
  while (const dirent* e = readdir(dir)) {
    auto pid = pid_in_name(e->d_name);
    if (!pid || (*pid != also && !process_gone(*pid))) continue;
    std::string path = folder + "/" + e->d_name;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && st.st_uid == getuid()) doomed.push_back(std::move(path));
  }
  closedir(dir);
  for (const auto& path : doomed) remove_all_quietly(path);
}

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
  if (auto temp = temp_folder()) clear_now(*temp, getpid());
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

bool is_leftover(std::string_view name) {
  auto pid = pid_in_name(name);
  return pid && process_gone(*pid);
}

void clear_leftovers(const std::string& folder) {
  static std::mutex mutex;
  static std::set<std::string> cleared;
  {
    std::lock_guard lock(mutex);
    if (!cleared.insert(folder).second) return;
  }
  clear_now(folder, 0);
}

void stop_on_signals() {
  g_groups = true;
  setenv(STOP_WITH_PARENT, "1", 1);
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
