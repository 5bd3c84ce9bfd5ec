// The one way every output appears: made whole in a working folder beside its input, flushed and
// checked, then moved to the first free name, never over anything that is there by then.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "engine/system.hpp"

namespace tw {

// What a finished output must be before it gets its name. Every file is on the disk whole and
// holds at least one byte.
enum class Check : std::uint8_t {
  Whole,      // and reads back as what its extension says (readback.hpp)
  Media,      // and decodes to its end, as long as the input's sound and picture
  Folder,     // a folder of pictures, at least one, each whole
  AnyFolder,  // that, or a folder holding nothing (the pictures of a PDF of no page)
  Written,    // bytes that are the caller's to vouch for, not judged by their format
};

class Pending {
 public:
  // A working folder ".tw-{pid}-XXXXXX" beside `input` for the output named after it: the free
  // name for (input, tag, ext), "{stem}{tag}.{ext}" ... ; with `ext` empty, a folder "{stem}{tag}" ...
  // It carries the run's mark; leftovers of runs that died are cleared from that folder first.
  static Result<Pending> beside(const std::string& input, std::string tag, std::string ext);
  Pending(Pending&& other) noexcept;
  Pending& operator=(Pending&&) = delete;
  ~Pending();  // discards what was not published

  // Where the output is made: a tool's output argument, or the file write() fills. A folder
  // output's folder is made here, empty.
  const std::string& path() const { return path_; }
  // The working folder, for a road's intermediate files: they go with it.
  const std::string& folder() const { return folder_; }

  // Creates path() and writes all of `data` into it.
  Result<void> write(std::span<const std::uint8_t> data);
  // Flushes and checks path(), then moves it to the first free name (the next one when a name
  // is taken meanwhile) and returns that name. On failure only the working folder is removed;
  // a result that fails its check on a full disk fails in the disk's words.
  Result<std::string> publish(Check check);
  // Removes the working folder with all it holds.
  void discard();

 private:
  Pending(std::string input, std::string tag, std::string ext, std::string folder, std::string path)
      : input_(std::move(input)), tag_(std::move(tag)), ext_(std::move(ext)), folder_(std::move(folder)),
        path_(std::move(path)) {}
  Result<std::string> take_free_name();
  std::string input_, tag_, ext_, folder_, path_;
};

// What became of an output offered the place of a link that leads nowhere.
enum class LinkPlace : std::uint8_t { Taken, Kept, CannotSwap };
// Moves `from` to `name` when what is at `name` is a link that leads nowhere: the link itself is
// replaced, its target never made. Anything else there (a file, a folder, a link that leads
// somewhere, whatever took the name meanwhile) is Kept where it is. The two are swapped in one
// step and what came back is looked at, swapped back when it was no such link; CannotSwap on a
// file system that cannot swap names.
Result<LinkPlace> take_place_of_dead_link(const std::string& from, const std::string& name);

// Bytes written, checked and published as one output; the name it got.
Result<std::string> publish_bytes(const std::string& input, std::string tag, std::string ext,
                                  std::span<const std::uint8_t> data, Check check = Check::Whole);

// Several inputs converted at once still publish in input order: while a gate is set on a
// thread, each publication on it waits for its turn just before it takes a name. One input may
// publish more than once (a join publishes its pictures' pages in its own folder first), so a
// turn lasts until the input's conversion returns.
class PublishGate {
 public:
  virtual ~PublishGate() = default;
  virtual void wait_turn() = 0;
};
// For the calling thread; nullptr removes it.
void set_publish_gate(PublishGate* gate);

}  // namespace tw
