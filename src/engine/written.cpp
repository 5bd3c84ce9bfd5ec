/*
 * Writes a whole buffer to a descriptor, and tells a full disk from other failures by errno, by
 * the file system's free blocks, or by the number read back from an error text, whose form must
 * stay the one os_error_text makes.
 */
#include "engine/written.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace tw {

std::expected<void, int> write_all(int fd, std::span<const std::uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

bool disk_refused(int err) { return err == ENOSPC || err == EDQUOT || err == EFBIG; }

std::optional<int> system_error_number(std::string_view text) {
  constexpr std::string_view OPEN = " (os error ";
  if (!text.ends_with(')')) return std::nullopt;
  // The last match counts. "x: No space left on device (os error 28)" gives 28; "(os error 28x)"
  // gives nothing, as the digits must reach the bracket.
  size_t at = text.rfind(OPEN);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view digits = text.substr(at + OPEN.size(), text.size() - 1 - at - OPEN.size());
  int n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

bool disk_full(const std::string& folder) {
  struct statvfs st;
  return statvfs(folder.c_str(), &st) == 0 && st.f_bavail == 0;
}

}  // namespace tw
