#include "engine/publish.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "engine/cleanup.hpp"
#include "engine/names.hpp"
#include "engine/paths.hpp"
#include "engine/readback.hpp"
#include "engine/written.hpp"

namespace tw {
namespace {

thread_local PublishGate* t_gate = nullptr;

std::string folder_of(const std::string& path) {
  std::string parent = path_parent(path);
  return parent.empty() ? (path.starts_with('/') ? "/" : ".") : parent;
}

// Flushes one finished file to the disk; its size, or the error (Missing when there is no file).
Result<std::uint64_t> flush_file(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const auto kind = errno == ENOENT ? Failure::Kind::Missing : Failure::Kind::Other;
    return std::unexpected(Failure(os_error_text(errno), kind));
  }
  struct stat st;
  int err = fstat(fd, &st) != 0 ? errno : !S_ISREG(st.st_mode) ? EISDIR : fsync(fd) != 0 ? errno : 0;
  close(fd);
  if (err) return std::unexpected(os_error_text(err));
  return static_cast<std::uint64_t>(st.st_size);
}

// Every entry flushed, and each a whole picture of the folder's kind.
Result<void> check_folder(const std::string& path, bool may_be_empty) {
  DIR* dir = opendir(path.c_str());
  if (!dir) return std::unexpected(os_error_text(errno));
  std::vector<std::string> files;
  while (const dirent* e = readdir(dir)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") files.push_back(path + "/" + e->d_name);
  }
  closedir(dir);
  if (files.empty() && !may_be_empty) return std::unexpected(std::string("nothing came out"));
  for (const auto& file : files) {
    auto size = flush_file(file);
    if (!size && size.error().kind == Failure::Kind::Missing) return std::unexpected(std::string("nothing came out"));
    if (!size) return std::unexpected(size.error());
    if (*size == 0) return std::unexpected(fmt::format("{} came out empty", file_name_of(file)));
    auto whole = reads_whole(file, lower_extension(file));
    if (!whole) return std::unexpected(whole.error());
    if (!*whole) return std::unexpected(fmt::format("{} came out damaged", file_name_of(file)));
  }
  return {};
}

Result<void> check_output(const std::string& path, Check check, std::string_view ext, const std::string& input) {
  if (check == Check::Folder || check == Check::AnyFolder) return check_folder(path, check == Check::AnyFolder);
  auto size = flush_file(path);
  // A tool that said it worked but wrote nothing.
  if (!size && size.error().kind == Failure::Kind::Missing)
    return std::unexpected(fmt::format("no {} file came out", ext));
  if (!size) return std::unexpected(size.error());
  if (*size == 0) return std::unexpected(fmt::format("the {} file came out empty", ext));
  if (check == Check::Written) return {};
  auto whole = check == Check::Media ? plays_whole(path, ext, input) : reads_whole(path, ext);
  if (!whole) return std::unexpected(whole.error());
  if (!*whole) return std::unexpected(fmt::format("the {} file came out damaged", ext));
  return {};
}

}  // namespace

void set_publish_gate(PublishGate* gate) { t_gate = gate; }

Result<Pending> Pending::beside(const std::string& input, std::string tag, std::string ext) {
  clear_leftovers(folder_of(input));
  std::string folder = path_with_name(input, fmt::format(".tw-{}-XXXXXX", getpid()));
  if (!mkdtemp(folder.data())) return std::unexpected(os_error_text(errno));
  hold_item(folder);
  mark_folder(folder);
  // Inside, the output has the name it is meant to get, which tools show in their messages.
  std::string name = ext.empty() ? free_folder_name(input, tag) : free_name(input, tag, ext);
  std::string path = fmt::format("{}/{}", folder, path_file_name(name).value_or("output"));
  claim_item(path);
  Pending pending(input, std::move(tag), std::move(ext), std::move(folder), std::move(path));
  if (pending.ext_.empty() && mkdir(pending.path_.c_str(), 0777) != 0) return std::unexpected(os_error_text(errno));
  return pending;
}

Pending::Pending(Pending&& other) noexcept
    : input_(std::move(other.input_)), tag_(std::move(other.tag_)), ext_(std::move(other.ext_)),
      folder_(std::move(other.folder_)), path_(std::move(other.path_)) {
  other.folder_.clear();
}

Pending::~Pending() { discard(); }

void Pending::discard() {
  if (folder_.empty()) return;
  drop_item(folder_);
  folder_.clear();
}

Result<void> Pending::write(std::span<const std::uint8_t> data) {
  int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  return write_and_close(fd, data);
}

Result<LinkPlace> take_place_of_dead_link(const std::string& from, const std::string& name) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, name.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno == EINVAL || errno == ENOSYS) return LinkPlace::CannotSwap;
    // Gone meanwhile: the next try finds the name free.
    if (errno == ENOENT) return LinkPlace::Kept;
    return std::unexpected(os_error_text(errno));
  }
  // `from` now holds what was at the name. A link is read as from where it lay.
  struct stat st;
  bool dead = false;
  if (lstat(from.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    ssize_t n = readlink(from.c_str(), target.data(), target.size());
    if (n >= 0 && static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      if (!target.starts_with('/')) target = folder_of(name) + "/" + target;
      dead = stat(target.c_str(), &st) != 0;
    }
  }
  if (dead) {
    unlink(from.c_str());
    return LinkPlace::Taken;
  }
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, name.c_str(), RENAME_EXCHANGE) == 0) return LinkPlace::Kept;
  // The name went meanwhile: what was there goes back to it. Otherwise it stays where it is now,
  // and so does the folder that holds it.
  int err = errno;
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) return LinkPlace::Kept;
  return std::unexpected(fmt::format("{} was moved to {} and could not be put back: {}", file_name_of(name), from,
                                     os_error_text(err)));
}

Result<std::string> Pending::take_free_name() {
  const bool folder = ext_.empty();
  auto lock = hold_off_stop();
  if (stopping()) {
    lock.unlock();
    halt_if_stopping();
  }
  // Every try takes the first name that is free now; one taken meanwhile makes the next try. A
  // link that leads nowhere is free, where the file system can swap names.
  Links links = Links::Followed;
  for (int tries = 0; tries < 10000; ++tries) {
    std::string name = folder ? free_folder_name(input_, tag_, links) : free_name(input_, tag_, ext_, links);
    if (renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) return name;
    int err = errno;
    if (err == EEXIST && links == Links::Followed) {
      auto place = take_place_of_dead_link(path_, name);
      if (!place) {
        // What was at the name may be in the working folder: the folder stays.
        release_item(folder_);
        folder_.clear();
        return std::unexpected(place.error());
      }
      if (*place == LinkPlace::Taken) return name;
      if (*place == LinkPlace::CannotSwap) links = Links::AsTheyAre;
      continue;
    }
    if (err == EINVAL) {
      links = Links::AsTheyAre;
      // A file system without the flag: a link, or a folder claimed empty and then replaced.
      if (!folder && link(path_.c_str(), name.c_str()) == 0) return name;
      if (folder && mkdir(name.c_str(), 0777) == 0) {
        if (rename(path_.c_str(), name.c_str()) == 0) return name;
        err = errno;
        rmdir(name.c_str());
        return std::unexpected(os_error_text(err));
      }
      err = errno;
    }
    if (err != EEXIST) return std::unexpected(os_error_text(err));
  }
  return std::unexpected(os_error_text(EEXIST));
}

Result<std::string> Pending::publish(Check check) {
  if (folder_.empty()) return std::unexpected(std::string("nothing to publish"));
  auto checked = check_output(path_, check, ext_, input_);
  if (!checked) {
    // What a full disk cut short is told in the disk's words, whatever the check saw of it.
    const bool full = disk_full(folder_);
    discard();
    return std::unexpected(full ? os_error_text(ENOSPC) : checked.error());
  }
  if (t_gate) t_gate->wait_turn();
  auto name = take_free_name();
  discard();
  return name;
}

Result<std::string> publish_bytes(const std::string& input, std::string tag, std::string ext,
                                  std::span<const std::uint8_t> data, Check check) {
  auto pending = Pending::beside(input, std::move(tag), std::move(ext));
  if (!pending) return std::unexpected(pending.error());
  if (auto w = pending->write(data); !w) return std::unexpected(w.error());
  return pending->publish(check);
}

}  // namespace tw
