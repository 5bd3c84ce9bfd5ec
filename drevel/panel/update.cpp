/*
 * Starts an update script through a shell and leaves it running, using the modification time of a
 * stamp file to space the checks. Both timers go through checkForUpdate, which supplies the folder
 * and the clock to checkForUpdateIn. The stamp is written before the script starts, so it records
 * the attempt, not its success.
 */
#include "panel/update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/paths.hpp"
#include "kit/kit.hpp"
#include "panel/log.hpp"

namespace drevel {

using Clock = std::chrono::system_clock;

void checkForUpdateIn(const std::string& dir, bool now, Clock::time_point current) {
  std::string script = dir + "/update.sh", stamp = dir + "/.checked";
  struct stat st;
  if (stat(script.c_str(), &st) != 0) return;

  auto last = Clock::time_point::min();
  if (stat(stamp.c_str(), &st) == 0)
    last = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // The missing stamp is tested apart because subtracting the clock's minimum would overflow. An
  // age of exactly 1500 seconds still skips, as does a stamp dated in the future.
  if (!now && (last == Clock::time_point::min() ? false : current - last <= std::chrono::seconds(1500))) return;

  // The stamp is our own empty file; a link planted in its place is not followed.
  int fd = open(stamp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  // A stamp that can't be opened doesn't stop the script from starting.
  if (fd >= 0) {
    auto since = current.time_since_epoch();
    // Rounding down keeps the nanoseconds from going negative before the epoch.
    auto secs = std::chrono::floor<std::chrono::seconds>(since);
    timespec t{static_cast<time_t>(secs.count()),
               static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count())};
    timespec times[2] = {t, t};
    futimens(fd, times);
    close(fd);
  }

  const char* shell = access("/bin/zsh", X_OK) == 0 ? "/bin/zsh" : "/bin/sh";
  kit::startDetached(shell, {script});
  log([] { return std::string("update check started"); });
}

void checkForUpdate(bool now) { checkForUpdateIn(tw::path_parent(kit::bundlePath()), now, Clock::now()); }

void scheduleUpdateChecks() {
  // This run stamps too; the first 1800-second tick finds it about 1795 seconds old and runs
  // again.
  kit::after(5, [] { checkForUpdate(true); });
  kit::every(1800, [] { checkForUpdate(false); });
}

}  // namespace drevel
