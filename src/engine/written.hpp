// Whether bytes reached the disk, and the disk's own words when they did not.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tw {

// Writes all of `data` to `fd`, going on after a signal; the errno of the write that failed.
std::expected<void, int> write_all(int fd, std::span<const std::uint8_t> data);

// An errno that means the disk took no more: full, over the quota, a file too large for it.
bool disk_refused(int err);

// The number N of a text that ends in the system's error text "... (os error N)".
std::optional<int> system_error_number(std::string_view text);

// Whether the file system of `folder` has no room left for an ordinary user.
bool disk_full(const std::string& folder);

}  // namespace tw
