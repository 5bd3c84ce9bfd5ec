/*
 * Runs other programs in two ways: runReading collects a program's output and waits for it to end,
 * while startDetached leaves it running and reports only whether it began. Both build the argument
 * list with argvOf and reap their direct child with waitFor. showNotice goes the detached way.
 */
#include <fcntl.h>
#include <glib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "kit/kit.hpp"

extern char** environ;

namespace kit {
namespace {

// The pointers borrow from `program` and `args`, so both must outlive the result.
std::vector<char*> argvOf(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// An exit with 3 gives 3, a death by signal 9 gives 128 + 9 = 137, and a failed wait gives -1.
int waitFor(pid_t pid) {
  int st = 0;
  while (waitpid(pid, &st, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
}

}  // namespace

// None means the program did not start, and `status` is then left untouched.
std::optional<std::string> runReading(const std::string& program, const std::vector<std::string>& args,
                                      bool joinErrors, int* status) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC)) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  if (joinErrors)
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto argv = argvOf(program, args);
  pid_t pid = 0;
  int err = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While our own write end stayed open, the read loop would never see the end of the output.
  close(fds[1]);
  if (err) {
    close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(fds[0]);
  // Waiting comes after the reading: a child blocked on a full pipe could not exit.
  int code = waitFor(pid);
  if (status) *status = code;
  return out;
}

bool startDetached(const std::string& program, const std::vector<std::string>& args) {
  // Everything the children need is made before fork: only async-signal-safe calls follow.
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return false;
  int report[2];
  if (pipe2(report, O_CLOEXEC)) {
    close(null);
    return false;
  }
  auto argv = argvOf(program, args);
  pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    // The middle process exits at once, so the program is no child of ours and leaves us no
    // zombie.
    if (fork() == 0) {
      dup2(null, 1);
      dup2(null, 2);
      execv(program.c_str(), argv.data());
      int e = errno;
      (void)!write(report[1], &e, sizeof e);
      _exit(127);
    }
    _exit(0);
  }
  close(null);
  close(report[1]);
  if (child < 0) {
    close(report[0]);
    return false;
  }
  waitFor(child);
  // The pipe closes on a successful exec; a failed one sends its errno first.
  int e = 0;
  ssize_t n;
  while ((n = read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  return n == 0;
}

bool showNotice(const std::string& title, const std::string& text) {
  gchar* notifier = g_find_program_in_path("notify-send");
  if (!notifier) return false;
  // The "--" ends the options, so a title starting with a dash is still taken as text.
  const bool started = startDetached(notifier, {"-a", title, "--", title, text});
  g_free(notifier);
  return started;
}

}  // namespace kit
