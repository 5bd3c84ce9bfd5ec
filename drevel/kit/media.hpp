// Frames from videos and animated GIFs, for the in-app GIF maker.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kit {

struct Frame {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4
};

// Takes frames at requested times, in ascending order, from the first video track, turned upright
// by the track's rotation and scaled down to fit a box.
class FrameReader {
 public:
  static std::unique_ptr<FrameReader> open(const std::string& path, int boxWidth, int boxHeight);
  virtual ~FrameReader() = default;
  // The asset's duration in seconds; none when it cannot be determined.
  virtual std::optional<double> duration() const = 0;
  // The size every frame comes in (0 x 0 when there is no video track).
  virtual int width() const = 0;
  virtual int height() const = 0;
  // The frame nearest to `seconds` within `tolerance` either side, else the frame on screen at
  // `seconds`. Times must not go backwards from one call to the next. None when no frame lies there.
  virtual std::optional<Frame> frameAt(double seconds, double tolerance) = 0;
};

// Writes an animated GIF to a descriptor: each frame with its own palette, a fixed delay and
// endless looping.
class GifWriter {
 public:
  // Takes over `fd`.
  static std::unique_ptr<GifWriter> open(int fd, int width, int height, int delayCentiseconds);
  virtual ~GifWriter() = default;
  virtual bool add(const Frame& frame) = 0;
  // Writes the trailer and closes. False when nothing was added or a write failed.
  virtual bool finish() = 0;
};

}  // namespace kit
