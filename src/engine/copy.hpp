// Copying a file with everything that belongs to it.
#pragma once

#include <string>

#include "engine/system.hpp"

namespace tw {

// A new file at `to` (created exclusively) with the data, permission bits, extended attributes
// and times of `from`: a clone where the file system allows it, else a copy. A failed copy leaves
// nothing behind. The error is the system's text.
Result<void> copy_file_keeping(const std::string& from, const std::string& to);

// Extended attributes of one open file onto another; those the target refuses are left out.
void copy_xattrs(int from, int to);

}  // namespace tw
