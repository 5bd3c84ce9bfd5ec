/*
 * Gives tests temporary directories, small file systems, file helpers and child processes with
 * captured output. Most of the process work goes through run, which forks, collects both output
 * streams until they close, then reaps the child; the zip and image helpers check the status it
 * returns. Setup helpers throw or record a test failure, while lookups return an empty or false
 * result.
 */
#include "support.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace twtest {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tw-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

SmallDisk::SmallDisk(const std::string& size) {
  if (geteuid() != 0) error_ = "mounting a small file system needs root";
  else if (mount("tw-test", dir_.path().c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) error_ = std::strerror(errno);
}

SmallDisk::~SmallDisk() {
  // Detaching works even while files on the mount are still open.
  if (mounted()) umount2(dir_.path().c_str(), MNT_DETACH);
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool exists(const std::string& path) {
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.emplace_back(e->d_name);
    closedir(d);
  }
  // readdir promises no order. A directory that cannot be opened gives an empty list.
  std::sort(names.begin(), names.end());
  return names;
}

void write_script(const std::string& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body + "\n");
  chmod(path.c_str(), 0755);
}

void write_zip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& members) {
  TempDir staging;
  // The path must be absolute because zip runs inside the staging directory, which keeps the
  // member names relative.
  std::vector<std::string> args = {"-q", "-X", std::filesystem::absolute(path).string()};
  for (const auto& [name, bytes] : members) {
    std::filesystem::create_directories(std::filesystem::path(staging / name).parent_path());
    write_file(staging / name, bytes);
    args.push_back(name);
  }
  RunOptions in_staging;
  in_staging.cwd = staging.path();
  auto r = run("/usr/bin/zip", args, in_staging);
  if (r.status != 0) throw std::runtime_error("zip failed: " + r.err);
}

std::string on_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin";
  for (size_t at = 0;;) {
    size_t colon = path.find(':', at);
    // With "/bin:/usr/bin" the first colon is at 4, giving "/bin/" plus the name, and the search
    // resumes at 5. For the last entry colon is npos, and substr stops at the end of the string.
    std::string candidate = path.substr(at, colon - at) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) return name;
    at = colon + 1;
  }
}

Run tool(const std::string& name, const std::vector<std::string>& args) { return run(on_path(name), args); }

Run run(const std::string& program, const std::vector<std::string>& args, const RunOptions& opts) {
  int out[2], err[2];
  // Close-on-exec drops the original pipe ends in the program; the dup2 copies on 1 and 2 do not
  // inherit the flag.
  if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe failed");

  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    // Inherited entries named in opts.env are dropped here, so one without a value ends up unset.
    if (!opts.env.contains(key)) env_store.push_back(kv);
  }
  for (const auto& [k, v] : opts.env)
    if (v) env_store.push_back(k + "=" + *v);
  // These pointers refer into env_store, so it must not grow after this point.
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_store{program};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_store) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(out[1], 1);
    dup2(opts.join ? out[1] : err[1], 2);
    // 126 tells a bad working directory from 127, a program that could not be executed.
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // While the parent held these write ends, the reads below would never see end of file.
  close(out[1]);
  close(err[1]);

  Run r;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_count = 2;
  char buf[65536];
  // Both pipes are drained together, since a child blocked on a full one would never finish. With
  // join, the second simply ends early.
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        // poll ignores negative descriptors.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by signal 9 reports 137, as in a shell.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

}  // namespace twtest

#include <gtest/gtest.h>

namespace twtest {

void magick(const std::vector<std::string>& args) {
  auto r = run("/usr/bin/convert", args);
  // A failed ASSERT returns from this function only; the calling test carries on unless it checks.
  ASSERT_EQ(r.status, 0) << "convert failed: " << r.err;
}

std::string identify(const std::string& path, const std::string& format) {
  // The suffix selects the first image of a file with several frames or pages.
  auto r = run("/usr/bin/identify", {"-format", format, path + "[0]"});
  return r.status == 0 ? r.out : std::string();
}

bool waitFor(const std::function<bool()>& done, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check after the deadline catches a condition met during the final sleep, and means
  // done runs at least once even for zero seconds.
  return done();
}

}  // namespace twtest
