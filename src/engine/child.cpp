#include "engine/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "engine/cleanup.hpp"

extern char** environ;

namespace tw {
namespace {

// Writes all of `input` into `feed` (when it is open) while taking what arrives on `from` (when
// it is open) into `into`, until both are done: a child that speaks before it has read all its
// input never blocks us, nor we it. Closes both; the first write error, or 0.
int exchange(int feed, std::string_view input, int from, std::string* into) {
  if (feed >= 0) fcntl(feed, F_SETFL, fcntl(feed, F_GETFL) | O_NONBLOCK);
  size_t done = 0;
  int write_error = 0;
  if (feed >= 0 && input.empty()) close(feed), feed = -1;
  char buf[1 << 16];
  while (feed >= 0 || from >= 0) {
    pollfd fds[2] = {{feed, POLLOUT, 0}, {from, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (feed >= 0 && fds[0].revents) {
      ssize_t n = write(feed, input.data() + done, input.size() - done);
      if (n > 0) done += static_cast<size_t>(n);
      if (n < 0 && errno != EINTR && errno != EAGAIN) write_error = errno;
      if (done == input.size() || write_error) {
        if (close(feed) != 0 && !write_error) write_error = errno;
        feed = -1;
      }
    }
    if (from >= 0 && fds[1].revents) {
      ssize_t n = read(from, buf, sizeof buf);
      if (n > 0) into->append(buf, static_cast<size_t>(n));
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) close(from), from = -1;
    }
  }
  if (feed >= 0) close(feed);
  if (from >= 0) close(from);
  return write_error;
}

}  // namespace

Result<int> run_sharing_output(const std::string& program, const std::vector<std::string>& args, ChildIo io) {
  const std::string_view* input = io.input;
  int feed[2] = {-1, -1};
  if (input && pipe2(feed, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  int said[2] = {-1, -1};
  if (io.output && pipe2(said, O_CLOEXEC) != 0) {
    int err = errno;
    if (input) close(feed[0]), close(feed[1]);
    return std::unexpected(os_error_text(err));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input) posix_spawn_file_actions_adddup2(&actions, feed[0], 0);
  if (io.quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else if (io.output) {
    posix_spawn_file_actions_adddup2(&actions, said[1], 1);
    posix_spawn_file_actions_adddup2(&actions, said[1], 2);
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The signals tw-convert keeps for its stopping thread are the child's own again.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  halt_if_stopping();
  pid_t pid;
  int err;
  {
    SignalsHeld held;
    err = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    if (err == 0) track_child(pid);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err == 0 && stopping()) stop_children();
  if (input) close(feed[0]);
  if (io.output) close(said[1]);
  if (err != 0) {
    if (input) close(feed[1]);
    if (io.output) close(said[0]);
    return std::unexpected(os_error_text(err));
  }

  // A reader that quits early must give EPIPE here, not end tw-convert.
  struct sigaction ignore = {}, old = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  const int write_error = exchange(feed[1], input ? *input : std::string_view(), said[0], io.output);
  sigaction(SIGPIPE, &old, nullptr);

  int status;
  int waited;
  while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  const int wait_error = errno;
  untrack_child(pid);
  halt_if_stopping();
  if (waited < 0) return std::unexpected(os_error_text(wait_error));
  if (write_error) return std::unexpected(os_error_text(write_error));
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tw
