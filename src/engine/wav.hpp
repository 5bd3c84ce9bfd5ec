// Reading 16-bit interleaved PCM samples from a RIFF/WAVE file, a chunk at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "engine/system.hpp"

namespace tw {

class WavReader {
 public:
  // Finds the fmt and data chunks; refuses anything but 16-bit integer PCM.
  static Result<WavReader> open(const std::string& path);
  WavReader(WavReader&& other) noexcept;
  WavReader& operator=(WavReader&&) = delete;
  ~WavReader();

  int channels() const { return channels_; }
  std::uint32_t sample_rate() const { return rate_; }
  // Where the sample data begins in the file and how many bytes of it there are before any read;
  // `data_told` when that is the data chunk's own length, not the rest of a file that left it open.
  std::uint64_t data_offset() const { return offset_; }
  std::uint64_t data_bytes() const { return left_; }
  bool data_told() const { return told_; }
  // Fills `out` with the next samples (all channels interleaved); 0 at the end of the data.
  Result<std::size_t> read(std::span<std::int16_t> out);

 private:
  WavReader() = default;
  int fd_ = -1;
  int channels_ = 0;
  std::uint32_t rate_ = 0;
  std::uint64_t left_ = 0;  // bytes of sample data not read yet
  std::uint64_t offset_ = 0;
  bool told_ = false;
};

}  // namespace tw
