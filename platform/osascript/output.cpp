/*
 * Gives a result its final name only once it is complete. The hidden file is made in the
 * destination's own folder, so the closing rename stays within one file system. Callers fill it
 * through its path, then commit; a PendingFile destroyed without a successful commit unlinks it.
 * ScratchFolder ties a temporary folder to an object's lifetime in the same way.
 */
#include "output.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "engine/cleanup.hpp"
#include "engine/paths.hpp"

namespace twp {

Result<PendingFile> PendingFile::beside(const std::string& destination) {
  std::string name = tw::path_file_name(destination) ? std::string(*tw::path_file_name(destination)) : "out";
  std::string hidden = tw::path_with_name(destination, fmt::format(".{}.tw-{}-XXXXXX", name, getpid()));
  int fd = mkstemp(hidden.data());
  if (fd < 0) return std::unexpected(tw::os_error_text(errno));
  tw::claim_item(hidden);
  // umask can only be read by setting it, hence the second call. mkstemp creates the file as 0600;
  // with a mask of 022 it becomes 0644.
  mode_t mask = umask(022);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  close(fd);
  return PendingFile(destination, std::move(hidden));
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : destination_(std::move(other.destination_)), path_(std::move(other.path_)) {
  // A moved-from string need not be empty, and the old object's destructor would unlink the file.
  other.path_.clear();
}

PendingFile::~PendingFile() {
  if (!path_.empty()) unlink(path_.c_str());
}

std::expected<void, int> PendingFile::commit() {
  // On the disk whole, and something at all, before it is moved into place.
  int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  struct stat st;
  // The first failure wins; an empty file counts as ENODATA.
  int bad = fstat(fd, &st) != 0 ? errno : fsync(fd) != 0 ? errno : st.st_size == 0 ? ENODATA : 0;
  if (close(fd) != 0 && !bad) bad = errno;
  if (bad) return std::unexpected(bad);
  tw::claim_item(destination_);
  if (rename(path_.c_str(), destination_.c_str()) != 0) return std::unexpected(errno);
  // Disarms the destructor; every earlier return leaves the path set, so the hidden file is
  // removed.
  path_.clear();
  return {};
}

Result<void> PendingFile::commit_copy_of(const std::string& source) {
  auto data = tw::read_file(source);
  if (!data) return std::unexpected(data.error());
  int fd = open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return std::unexpected(tw::os_error_text(errno));
  if (auto w = tw::write_and_close(fd, *data); !w) return w;
  if (auto c = commit(); !c) return std::unexpected(tw::os_error_text(c.error()));
  return {};
}

Result<ScratchFolder> ScratchFolder::make(const char* what) {
  auto base = tw::temp_folder();
  if (!base) return std::unexpected(base.error());
  std::string path = fmt::format("{}/{}-{}-XXXXXX", *base, what, getpid());
  if (!mkdtemp(path.data())) return std::unexpected(tw::os_error_text(errno));
  tw::claim_temp_item(path);
  return ScratchFolder(std::move(path));
}

ScratchFolder::~ScratchFolder() {
  if (!path_.empty()) tw::remove_all_quietly(path_);
}

}  // namespace twp
