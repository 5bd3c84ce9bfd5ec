// Starting tools with an argument vector (never a shell), draining both outputs while they run,
// and turning their results into what the engine needs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/system.hpp"

namespace tw {

struct FinishedRun {
  int status = -1;       // exit status; -1 when ended by a signal
  int signal = 0;        // the signal that ended it, if any
  std::string out, err;  // everything the child wrote
  bool ok() const { return signal == 0 && status == 0; }
};

// Starts `program` (found through PATH) with `args`, standard input from the null device, and
// waits for it without a time-out. The error is the errno of a failed start.
std::expected<FinishedRun, int> run_process(const std::string& program, const std::vector<std::string>& args);

// The last line of `text` that is not blank, trimmed; lines end at LF, a CR before it dropped.
std::optional<std::string> last_line(std::string_view text);

// afconvert and avconvert: no text on success, else the failure text.
std::optional<std::string> run_tool(const std::string& tool, const std::vector<std::string>& args);
std::optional<std::string> run_afconvert(const std::string& input, const std::vector<std::string>& options,
                                         const std::string& output);
bool exited_ok(const std::expected<FinishedRun, int>& run);
// osascript -l JavaScript -e SCRIPT ARGS: the trimmed output, or the script's error message.
Result<std::string> run_jxa(std::string_view script, const std::vector<std::string>& args);

}  // namespace tw
