// A private X server for tests that show windows or print web pages, and what GUI tests need
// beside it: programs running in the background and waits for a condition.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace twtest {

// Sets DISPLAY to a new Xvfb for its lifetime; ok() is false when Xvfb cannot start.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const std::string& screen = "1024x768x24") {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      // No reset when the last client leaves: a client connecting meanwhile would be dropped.
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-noreset", "-screen", "0", screen.c_str(),
             nullptr);
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
    if (const char* d = std::getenv("DISPLAY")) old_ = d;
    if (!display_.empty()) setenv("DISPLAY", display_.c_str(), 1);
  }
  ~VirtualDisplay() {
    if (old_) setenv("DISPLAY", old_->c_str(), 1);
    else unsetenv("DISPLAY");
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;
  bool ok() const { return !display_.empty(); }
  // The display's name, such as ":3".
  const std::string& name() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::optional<std::string> old_;
};

// A program started with these extra environment entries, both outputs into one file; ended
// with SIGTERM and waited for when the test ends.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& out) {
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (char** p = environ; *p; ++p) e.push_back(*p);
    for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawn(&pid_, a[0], &fa, nullptr, a.data(), e.data())) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Background() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  // Asks it to end (SIGTERM) and waits: its exit status, or 128 + the signal that ended it.
  int end() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = 0;
    return WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
  }

 private:
  pid_t pid_ = 0;
};

}  // namespace twtest
