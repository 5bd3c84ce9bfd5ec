#include "engine/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "engine/cleanup.hpp"
#include "engine/paths.hpp"
#include "engine/written.hpp"

extern char** environ;

namespace tw {

std::optional<std::string> last_line(std::string_view text) {
  size_t end = text.size();
  for (;;) {
    size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = text.substr(begin, end - begin);
    if (end < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto t = trim(line); !t.empty()) return std::string(t);
    if (nl == std::string_view::npos) return std::nullopt;
    end = nl;
  }
}

namespace {

// Drains both pipes until the child has closed them, so it never blocks on a full pipe.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = 2;
  char buf[1 << 16];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() { close_all(); }
  void close_end(int i) {
    if (fd[i] >= 0) close(fd[i]);
    fd[i] = -1;
  }
  void close_all() { close_end(0), close_end(1); }
};

// What osascript puts after a script's message: its error number, parentheses, hyphens, blanks.
bool error_number_part(char32_t c) { return (c >= '0' && c <= '9') || c == '(' || c == ')' || c == '-' || is_white(c); }

// The system's error text "... (os error N)" that `message` begins with, when only the script's
// own error number and white space follow it.
std::optional<std::string> system_error_text(std::string_view message) {
  constexpr std::string_view MARK = " (os error ";
  size_t at = message.rfind(MARK);
  if (at == std::string_view::npos) return std::nullopt;
  size_t close = message.find(')', at);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view text = trim(message.substr(0, close + 1));
  std::string_view after = message.substr(close + 1);
  if (!system_error_number(text) || !trim_end_while(after, error_number_part).empty()) return std::nullopt;
  return std::string(text);
}

}  // namespace

std::expected<FinishedRun, int> run_process(const std::string& program, const std::vector<std::string>& args) {
  Pipe out, err;
  if (pipe2(out.fd, O_CLOEXEC) != 0 || pipe2(err.fd, O_CLOEXEC) != 0) return std::unexpected(errno);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);

  // tw-convert ignores SIGPIPE for itself; its tools get the ordinary dispositions and mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  // A group of its own, so that a stop reaches whatever the tool starts in turn.
  if (children_get_groups()) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  halt_if_stopping();
  pid_t pid = -1;
  int started;
  {
    SignalsHeld held;
    started = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    if (started == 0) track_child(pid);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (started != 0) return std::unexpected(started);
  // A stop that began before the child was tracked has not seen it.
  if (stopping()) stop_children();
  out.close_end(1);
  err.close_end(1);

  FinishedRun run;
  drain(out.fd[0], err.fd[0], run.out, run.err);
  int status = 0;
  int waited;
  while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  const int wait_error = errno;
  untrack_child(pid);
  // A child a stop ended has no result to act on: the stop ends the run.
  halt_if_stopping();
  if (waited < 0) return std::unexpected(wait_error);
  if (WIFSIGNALED(status)) {
    run.status = -1;
    run.signal = WTERMSIG(status);
  } else {
    run.status = WEXITSTATUS(status);
  }
  return run;
}

std::optional<std::string> run_tool(const std::string& tool, const std::vector<std::string>& args) {
  auto run = run_process(tool, args);
  if (!run) return fmt::format("{}: {}", tool, os_error_text(run.error()));
  if (run->ok()) return std::nullopt;
  std::string text = to_text(run->out) + to_text(run->err);
  run->out.clear();
  run->err.clear();
  // A tool that a signal ended without a word failed like one that exited so.
  if (auto line = last_line(text)) return line;
  return "failed";
}

std::optional<std::string> run_afconvert(const std::string& input, const std::vector<std::string>& options,
                                         const std::string& output) {
  std::vector<std::string> args;
  args.reserve(options.size() + 2);
  args.push_back(tool_argument(input));
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(tool_argument(output));
  return run_tool("afconvert", args);
}

bool exited_ok(const std::expected<FinishedRun, int>& run) { return run && run->ok(); }

Result<std::string> run_jxa(std::string_view script, const std::vector<std::string>& args) {
  std::vector<std::string> full{"-l", "JavaScript", "-e", std::string(script)};
  full.insert(full.end(), args.begin(), args.end());
  auto run = run_process("osascript", full);
  if (!run) return std::unexpected(os_error_text(run.error()));
  if (run->ok()) return std::string(trim(to_text(run->out)));
  std::string err = to_text(run->err);
  std::string_view rest = err;
  if (size_t at = rest.rfind("Error: "); at != std::string_view::npos) rest.remove_prefix(at + 7);
  // A script that failed to write tells the system's reason, whose error number is part of it.
  if (auto whole = system_error_text(rest)) return std::unexpected(std::move(*whole));
  rest = trim_end_while(rest, error_number_part);
  return std::unexpected(std::string(rest));
}

}  // namespace tw
