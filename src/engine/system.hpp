// The few services of the operating system that every part of tw-convert shares: error texts,
// the temporary folder, whole-file reads and writes that never replace anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw {

// One message for the user, and beside it the kind of failure it tells of, for the few callers
// that must act on the kind rather than pass the message on. The message is the text itself, so
// everything that reads or words a failure reads it as a string.
struct Failure : std::string {
  enum class Kind {
    Other,
    TooLarge,      // a valid picture over the memory limit, not a damaged one
    Missing,       // the item is not there at all
    Unrecognised,  // not data of the kind the reader reads, as against damaged data of that kind
  };
  Kind kind = Kind::Other;

  Failure() = default;
  Failure(std::string text, Kind kind = Kind::Other) : std::string(std::move(text)), kind(kind) {}
  Failure(const char* text, Kind kind = Kind::Other) : std::string(text), kind(kind) {}

  // Test messages (GoogleTest looks for PrintTo beside a type) show the text, not its characters.
  friend void PrintTo(const Failure& failure, std::ostream* os);
};

// A value or one message for the user.
template <class T>
using Result = std::expected<T, Failure>;
using Bytes = std::vector<std::uint8_t>;

// "{description} (os error {n})".
std::string os_error_text(int err);

// TMPDIR when set; otherwise a private folder of this user under /tmp (mode 0700, owned by the
// user, never a link), made on first use. Fails with a message when that folder is unsafe.
Result<std::string> temp_folder();
// "{temp folder}/tw-convert-{pid}{suffix}"; "tw-convert-{pid}-{n}{suffix}" on a thread that is
// worker n > 0.
Result<std::string> temp_item(std::string_view suffix);
// Numbers this thread as worker `n` of several that run side by side, so that the temporary items
// of each have names of their own. Threads start as worker 0.
void set_temp_worker(unsigned n);

// The cores this process may run on (sched_getaffinity, so taskset limits them).
unsigned machine_cores();
// The cores one input's own threads may use: the share a pool gave this thread, else the machine's.
unsigned cores_for_one();
// Gives this thread a share of `n` cores for the input it works on; 0 gives it the machine's again.
void set_work_cores(unsigned n);

// temp_item(suffix) made anew as an empty folder only we can enter: a leftover of ours is removed
// first, and a name that is taken again by then is refused rather than followed.
Result<std::string> fresh_temp_folder(std::string_view suffix);

Result<Bytes> read_file(const std::string& path);

// Creates `path` exclusively. When that name was taken meanwhile, takes the next free name for
// (`beside`, `tag`, `ext`) and updates `path`. Returns the open descriptor.
Result<int> create_new(std::string& path, std::string_view beside, std::string_view tag, std::string_view ext);
// Writes all of `data` to `fd`, then closes it.
Result<void> write_and_close(int fd, std::span<const std::uint8_t> data);
// create_new and write_and_close together; a failed write leaves no file behind.
Result<void> write_new(std::string& path, std::string_view beside, std::string_view tag, std::string_view ext,
                       std::span<const std::uint8_t> data);

// A path as a tool's argument: one that begins with "-" gets "./" in front, so that no tool
// takes it for an option.
inline std::string tool_argument(const std::string& path) { return path.starts_with('-') ? "./" + path : path; }

// Removes a file or a whole folder; a failure is ignored.
void remove_all_quietly(const std::string& path);

// The folder of the stand-ins for the macOS tools: Contents/Platform of the bundle this program
// lies in, else the folder fixed at build time.
std::string platform_folder();
// Puts that folder at the front of this process's PATH.
void use_platform_tools();

}  // namespace tw
