// Shared test helpers: private scratch folders, small files, and running programs.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace twtest {

// A fresh folder removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A small tmpfs (`size` such as "4M") mounted on a fresh folder, unmounted at the end; a disk that
// fills up for real. Mounting needs root: `mounted()` says whether it worked.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& size);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& path() const { return dir_.path(); }
  std::string operator/(const std::string& name) const { return dir_ / name; }

 private:
  TempDir dir_;
  std::string error_;
};

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
bool exists(const std::string& path);
// Names in a folder, sorted, without "." and "..".
std::vector<std::string> list_dir(const std::string& path);
// Writes an executable shell script (a fake tool for a test).
void write_script(const std::string& path, const std::string& body);
// Writes a zip archive of these members (name, bytes) with Info-ZIP's zip; fails the test when it cannot.
void write_zip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& members);

struct Run {
  int status = -1;  // exit status, or 128 + signal
  std::string out;  // standard output (or both, when joined)
  std::string err;
};

struct RunOptions {
  std::map<std::string, std::optional<std::string>> env;  // set (value) or unset (nullopt)
  std::string cwd;
  bool join = false;  // standard error into the same pipe as standard output
};

Run run(const std::string& program, const std::vector<std::string>& args, const RunOptions& opts = {});
// The program as PATH finds it (the name itself when it holds a slash or is not found).
std::string on_path(const std::string& name);
// run() for a program found through PATH.
Run tool(const std::string& name, const std::vector<std::string>& args);

// Polls `done` until it holds or `seconds` have passed (generous: the machine may be loaded); its
// last answer.
bool waitFor(const std::function<bool()>& done, double seconds);

}  // namespace twtest

namespace twtest {

// Runs ImageMagick's convert with these arguments; fails the test when it fails.
void magick(const std::vector<std::string>& args);
// ImageMagick's identify -format FORMAT of a file ("" when it cannot read it).
std::string identify(const std::string& path, const std::string& format = "%m %w %h");

}  // namespace twtest
