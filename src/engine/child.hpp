// Child processes that share tw-convert's own standard output and error (setup's ditto), or feed
// a child and keep what it says (pbcopy).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/system.hpp"

namespace tw {

struct ChildIo {
  // Given: standard input is a pipe that gets these bytes in full and is then closed.
  // Else the child's standard input is ours.
  const std::string_view* input = nullptr;
  // Standard output and error to the null device instead of ours (for a child that stays in the
  // background and must not hold our streams open).
  bool quiet = false;
  // Given: standard output and error both go into this text instead of ours.
  std::string* output = nullptr;
};

// Starts `program` (found through PATH) with `args` and waits for it. Returns the exit status
// (-1 when a signal ended it), or the text of what went wrong.
Result<int> run_sharing_output(const std::string& program, const std::vector<std::string>& args, ChildIo io = {});

}  // namespace tw
