// Writing a result file the way the macOS frameworks do: the whole file under a hidden name in
// the destination's folder, then renamed into place, so nobody ever sees a partial file.
#pragma once

#include <expected>
#include <string>

#include "engine/system.hpp"

namespace twp {

using tw::Result;

class PendingFile {
 public:
  // Makes an empty hidden file beside `destination`.
  static Result<PendingFile> beside(const std::string& destination);
  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  ~PendingFile();

  const std::string& path() const { return path_; }
  // Flushes the written file and moves it to its destination (replacing what is there, as the
  // frameworks do); the errno of what failed.
  std::expected<void, int> commit();
  // Copies `source` into the hidden file, then commits it.
  Result<void> commit_copy_of(const std::string& source);

 private:
  PendingFile(std::string destination, std::string path) : destination_(std::move(destination)), path_(std::move(path)) {}
  std::string destination_, path_;
};

// A private folder of its own under the temporary folder, removed with everything in it at the end.
class ScratchFolder {
 public:
  static Result<ScratchFolder> make(const char* what);
  ScratchFolder(ScratchFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  ScratchFolder& operator=(ScratchFolder&&) = delete;
  ~ScratchFolder();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  explicit ScratchFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace twp
