// What the stand-in programs share: one readable line on failure, outputs that appear whole or
// not at all, and running FFmpeg's programs quietly.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tw::standin {

// Prints `line` on standard error, removes the pending output and exits 1. The caller shows the
// line after the input's name, so it names no tool.
[[noreturn]] void fail(std::string_view line);

// Fails unless `path` is a readable file.
void check_input(const std::string& path);

// A temporary file beside the output, renamed into place by commit(); removed on every other way
// out, a terminating signal included. The output itself is never replaced.
class PendingOutput {
 public:
  explicit PendingOutput(std::string output);
  ~PendingOutput();
  PendingOutput(const PendingOutput&) = delete;
  PendingOutput& operator=(const PendingOutput&) = delete;
  const std::string& temp() const { return temp_; }
  const std::string& output() const { return output_; }
  // Writes all of `data` into the temporary file.
  void write(std::span<const std::uint8_t> data);
  // Writes `head`, then `length` bytes of the file `from` at `offset`, copied by the kernel.
  void write_from(std::span<const std::uint8_t> head, const std::string& from, std::uint64_t offset,
                  std::uint64_t length);
  void commit();

 private:
  std::string output_, temp_;
};

// A path as FFmpeg must be given it: a name such as "concat:a|b" is a file, never a protocol.
std::string ff_path(const std::string& path);

// Runs ffmpeg with `args` after the options that keep it quiet; none on success, else a reason
// for the user made from its last error line (the temporary name shown as the output's).
std::optional<std::string> run_ffmpeg(const std::vector<std::string>& args, const std::string& input,
                                      const PendingOutput& out);

// ffprobe's "key=value" lines for the entries asked; a reason when it fails.
struct Probe {
  std::vector<std::pair<std::string, std::string>> values;
  std::optional<std::string> value(std::string_view key) const;
};
std::optional<Probe> probe(const std::string& input, const std::string& entries, const std::string& streams,
                           std::string& reason);

// The lower-cased extension of a path ("" when it has none).
std::string extension_of(const std::string& path);
// A whole number from 1 to `max`, or none.
std::optional<long> positive(std::string_view text, long max);

}  // namespace tw::standin
