#include "engine/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "engine/cleanup.hpp"

extern char** environ;

namespace tw {

Result<int> run_sharing_output(const std::string& program, const std::vector<std::string>& args, ChildIo io) {
  const std::string_view* input = io.input;
  int feed[2] = {-1, -1};
  if (input && pipe2(feed, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input) posix_spawn_file_actions_adddup2(&actions, feed[0], 0);
  if (io.quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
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
  if (err != 0) {
    if (input) close(feed[1]);
    return std::unexpected(os_error_text(err));
  }

  int write_error = 0;
  if (input) {
    // A reader that quits early must give EPIPE here, not end tw-convert.
    struct sigaction ignore = {}, old = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    for (size_t done = 0; done < input->size();) {
      ssize_t n = write(feed[1], input->data() + done, input->size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        write_error = errno;
        break;
      }
      done += static_cast<size_t>(n);
    }
    sigaction(SIGPIPE, &old, nullptr);
    if (close(feed[1]) != 0 && !write_error) write_error = errno;
  }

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
