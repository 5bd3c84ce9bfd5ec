// ditto SRC DST: copies a file or a whole folder (a bundle) keeping modes, links, extended
// attributes and times. ditto -c -k --keepParent ENTRY... ZIP: a zip archive holding each entry
// under its own name. Nothing that exists is replaced: folders are merged, a file in the way is an
// error, and the archive is created new.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/copy.hpp"

namespace {

namespace fs = std::filesystem;

bool fail(const std::string& path, const std::string& why) {
  std::fprintf(stderr, "ditto: %s: %s\n", path.c_str(), why.c_str());
  return false;
}
bool fail_errno(const std::string& path) { return fail(path, std::strerror(errno)); }

bool copy_tree(const std::string& from, const std::string& to) {
  struct stat st;
  if (lstat(from.c_str(), &st) != 0) return fail_errno(from);
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    auto target = fs::read_symlink(from, ec);
    if (ec) return fail(from, ec.message());
    if (symlink(target.c_str(), to.c_str()) != 0) return fail_errno(to);
    return true;
  }
  if (S_ISREG(st.st_mode)) {
    auto copied = tw::copy_file_keeping(from, to);
    return copied ? true : fail(to, copied.error());
  }
  if (!S_ISDIR(st.st_mode)) return fail(from, "not a file, folder or link; left out");

  if (mkdir(to.c_str(), 0700) != 0 && errno != EEXIST) return fail_errno(to);
  struct stat dst;
  if (lstat(to.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode)) return fail(to, std::strerror(ENOTDIR));
  bool ok = true;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(from, ec))
    ok &= copy_tree(entry.path().string(), (fs::path(to) / entry.path().filename()).string());
  if (ec) ok = fail(from, ec.message());
  // The folder's own attributes, mode and times last: a read-only folder is filled first.
  int in = open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int out = open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (in >= 0 && out >= 0) tw::copy_xattrs(in, out);
  if (in >= 0) close(in);
  if (out >= 0) {
    if (fchmod(out, st.st_mode & 07777) != 0) ok = fail_errno(to);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    futimens(out, times);
    close(out);
  }
  return ok;
}

bool copy(const std::string& from, std::string to) {
  struct stat st;
  if (lstat(from.c_str(), &st) != 0) return fail_errno(from);
  struct stat dst;
  // A file copied onto a folder goes inside it, as with cp.
  if (!S_ISDIR(st.st_mode) && stat(to.c_str(), &dst) == 0 && S_ISDIR(dst.st_mode))
    to = (fs::path(to) / fs::path(from).filename()).string();
  std::error_code ec;
  if (auto parent = fs::path(to).parent_path(); !parent.empty()) fs::create_directories(parent, ec);
  return copy_tree(from, to);
}

// Adds `path` to the archive as `name`, a folder with everything in it; links stay links.
bool add(zip_t* zip, const std::string& path, const std::string& name, bool top) {
  struct stat st;
  // The entries named on the command line are followed when they are links; links inside are not.
  if ((top ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) return fail_errno(path);
  zip_int64_t index;
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const std::string target = fs::read_symlink(path, ec).string();
    if (ec) return fail(path, ec.message());
    zip_source_t* source = zip_source_buffer_create(nullptr, 0, 0, nullptr);
    if (!source) return fail(path, zip_strerror(zip));
    // The buffer is copied into the source, which the archive then owns.
    if (zip_source_begin_write(source) != 0 || zip_source_write(source, target.data(), target.size()) < 0 ||
        zip_source_commit_write(source) != 0 || (index = zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8)) < 0) {
      zip_source_free(source);
      return fail(path, zip_strerror(zip));
    }
    zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(st.st_mode) << 16);
    return true;
  }
  if (S_ISDIR(st.st_mode)) {
    index = zip_dir_add(zip, (name + "/").c_str(), ZIP_FL_ENC_UTF_8);
    if (index < 0) return fail(path, zip_strerror(zip));
    zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(st.st_mode) << 16);
    std::vector<fs::path> children;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(path, ec)) children.push_back(entry.path());
    if (ec) return fail(path, ec.message());
    std::sort(children.begin(), children.end());
    bool ok = true;
    for (const auto& child : children) ok &= add(zip, child.string(), name + "/" + child.filename().string(), false);
    return ok;
  }
  zip_source_t* source = zip_source_file(zip, path.c_str(), 0, -1);
  if (!source) return fail(path, zip_strerror(zip));
  index = zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);
    return fail(path, zip_strerror(zip));
  }
  zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                   static_cast<zip_uint32_t>(st.st_mode) << 16);
  return true;
}

bool archive(const std::vector<std::string>& entries, const std::string& zip_path) {
  int error = 0;
  zip_t* zip = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
  if (!zip) {
    zip_error_t e;
    zip_error_init_with_code(&e, error);
    bool r = fail(zip_path, zip_error_strerror(&e));
    zip_error_fini(&e);
    return r;
  }
  bool ok = true;
  for (const auto& entry : entries) {
    std::string name = fs::path(entry).lexically_normal().filename().string();
    if (name.empty()) name = fs::path(entry).lexically_normal().parent_path().filename().string();
    if (name.empty()) {
      ok = fail(entry, "has no name to keep");
      break;
    }
    if (!(ok = add(zip, entry, name, true))) break;
  }
  if (!ok) {
    zip_discard(zip);
    return false;
  }
  if (zip_close(zip) != 0) {
    bool r = fail(zip_path, zip_strerror(zip));
    zip_discard(zip);
    unlink(zip_path.c_str());
    return r;
  }
  return true;
}

int usage() {
  std::fputs("usage: ditto SRC DST  |  ditto -c -k --keepParent SRC... ZIP\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 5 && args[0] == "-c" && args[1] == "-k" && args[2] == "--keepParent")
    return archive({args.begin() + 3, args.end() - 1}, args.back()) ? 0 : 1;
  if (args.size() != 2 || args[0].starts_with('-')) return usage();
  return copy(args[0], args[1]) ? 0 : 1;
}
