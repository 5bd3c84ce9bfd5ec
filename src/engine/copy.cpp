/*
 * Clones or copies an open source file into a newly created one, then carries over its attributes,
 * mode and times through the two open descriptors. The order counts: data comes first and the
 * times last, since earlier writes would move the modification time again. After the target
 * exists, the first errno is held in one variable, so both descriptors are closed and the partial
 * target is unlinked before the error goes back.
 */
#include "engine/copy.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tw {

void copy_xattrs(int from, int to) {
  ssize_t size = flistxattr(from, nullptr, 0);
  if (size <= 0) return;
  std::string names(static_cast<size_t>(size), '\0');
  // The first call only measured the list of NUL-ended names; this one may return fewer bytes, so
  // the string is cut to what came back.
  size = flistxattr(from, names.data(), names.size());
  if (size <= 0) return;
  names.resize(static_cast<size_t>(size));
  for (size_t p = 0; p < names.size();) {
    const char* name = names.c_str() + p;
    size_t end = names.find('\0', p);
    p = end == std::string::npos ? names.size() : end + 1;
    ssize_t n = fgetxattr(from, name, nullptr, 0);
    if (n < 0) continue;
    std::string value(static_cast<size_t>(n), '\0');
    n = fgetxattr(from, name, value.data(), value.size());
    if (n >= 0) fsetxattr(to, name, value.data(), static_cast<size_t>(n), 0);
  }
}

Result<void> copy_file_keeping(const std::string& from, const std::string& to) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(os_error_text(errno));
  struct stat st;
  int bad = fstat(in, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
  if (bad) {
    close(in);
    return std::unexpected(os_error_text(bad));
  }
  // Mode 0600 keeps the data private to its owner until fchmod sets the real bits. With O_EXCL an
  // existing target is an error, and this early return leaves that file untouched.
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    int err = errno;
    close(in);
    return std::unexpected(os_error_text(err));
  }
  int err = 0;
  // A refused clone is no error in itself: whatever the reason, the plain copy below takes over.
  if (ioctl(out, FICLONE, in) != 0) {
    char buf[1 << 16];
    for (;;) {
      ssize_t n = read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0) err = errno;
        break;
      }
      for (ssize_t done = 0; done < n;) {
        ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          err = errno;
          break;
        }
        done += w;
      }
      if (err) break;
    }
  }
  if (!err) {
    copy_xattrs(in, out);
    if (fchmod(out, st.st_mode & 07777) != 0) err = errno;
    const timespec times[2] = {st.st_atim, st.st_mtim};
    futimens(out, times);
  }
  close(in);
  // A write error may surface only at close, so its result counts too, unless an earlier error is
  // already held.
  if (close(out) != 0 && !err) err = errno;
  if (err) {
    unlink(to.c_str());
    return std::unexpected(os_error_text(err));
  }
  return {};
}

}  // namespace tw
