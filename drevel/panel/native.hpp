// Conversions the panel app does itself: a video becomes an animated GIF beside it.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace drevel {

struct Native {
  struct Fail {
    std::string text;  // a short sentence for the user
  };

  // Runs `operation` on the first file on a background queue; `done` runs once, on that queue.
  static void run(const std::string& operation, const std::vector<std::string>& files,
                  std::function<void(bool ok, std::string text)> done);
  // The GIF beside the video: its path, or what went wrong. Blocks.
  static std::expected<std::string, Fail> gif(const std::string& video);
  // The file name without its extension: clip.mov gives clip, a.b.mov gives a.b.
  static std::string stem(const std::string& path);
};

}  // namespace drevel
