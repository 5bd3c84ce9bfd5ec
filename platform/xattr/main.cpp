// xattr -d NAME PATH, xattr -dr NAME PATH: removes an attribute from a file or a whole tree. Linux
// keeps such attributes in the "user." name space; one that is absent is fine.
#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

bool remove_one(const std::string& path, const std::string& name, bool follow) {
  int r = follow ? removexattr(path.c_str(), name.c_str()) : lremovexattr(path.c_str(), name.c_str());
  // Absent, or a file system (or a link) that keeps no such attributes: nothing to remove.
  if (r == 0 || errno == ENODATA || errno == ENOTSUP || (!follow && errno == EPERM)) return true;
  std::fprintf(stderr, "xattr: %s: %s\n", path.c_str(), std::strerror(errno));
  return false;
}

int usage() {
  std::fputs("usage: xattr -d [-r] NAME PATH...\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool del = false, recursive = false;
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && argv[i][1]; ++i) {
    for (const char* f = argv[i] + 1; *f; ++f) {
      if (*f == 'd') del = true;
      else if (*f == 'r') recursive = true;
      else return usage();
    }
  }
  if (!del || argc - i < 2) return usage();
  const std::string name = std::string("user.") + argv[i++];
  bool ok = true;
  for (; i < argc; ++i) {
    const std::string top = argv[i];
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(top, ec))) {
      std::fprintf(stderr, "xattr: %s: %s\n", top.c_str(), std::strerror(ENOENT));
      ok = false;
      continue;
    }
    ok &= remove_one(top, name, true);
    if (!recursive || !fs::is_directory(top, ec)) continue;
    for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      ok &= remove_one(it->path().string(), name, false);
    if (ec) {
      std::fprintf(stderr, "xattr: %s: %s\n", top.c_str(), ec.message().c_str());
      ok = false;
    }
  }
  return ok ? 0 : 1;
}
