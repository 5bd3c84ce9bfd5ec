/*
 * Makes an animated GIF from a video by taking ten frames a second and writing them to a new file
 * in the same folder. run moves the blocking work of gif to a background queue and turns its
 * result, or an exception, into a sentence for the user. A GIF that could not be opened or
 * finished is removed again.
 */
#include "panel/native.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "engine/names.hpp"
#include "engine/paths.hpp"
#include "kit/kit.hpp"
#include "kit/media.hpp"
#include "pane/pane.hpp"

namespace drevel {
namespace {

constexpr int box = 480;
constexpr int maxSeconds = 60;
// Half the gap between two frames at ten a second.
constexpr double tolerance = 1.0 / 20;

std::string noPictures(const std::string& video) {
  return tw::file_name_of(video) + ": no pictures could be taken from it.";
}

}  // namespace

// A name whose only dot comes first is kept whole, so .mov stays .mov.
std::string Native::stem(const std::string& path) {
  std::string name = path.substr(path.find_last_of('/') + 1);
  size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::expected<std::string, Native::Fail> Native::gif(const std::string& video) {
  auto reader = kit::FrameReader::open(video, box, box);
  auto d = reader ? reader->duration() : std::nullopt;
  // A length that cannot be read gives no frame count: treated like a video without pictures.
  if (!d || !std::isfinite(*d)) return std::unexpected(Fail{noPictures(video)});
  // Ten frames a second, rounded down and capped: 2.57 s gives 25 and 90 s gives 600. A clip under
  // 0.1 s would give 0 and is raised to 1.
  long frames = static_cast<long>(std::min(*d, double(maxSeconds)) * 10);
  if (frames < 1) frames = 1;

  // Created exclusively: when another run took the free name meanwhile, the next one is used.
  std::string folder = tw::path_parent(video);
  if (folder.empty()) folder = ".";
  std::string out;
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < 1000; ++tries) {
    out = freeName(folder, stem(video) + ".gif");
    fd = open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // Only a name that is already taken is worth another try; a read-only folder, say, would fail
    // the same way each time.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return std::unexpected(Fail{"The GIF couldn't be written."});

  auto writer = kit::GifWriter::open(fd, std::max(1, reader->width()), std::max(1, reader->height()), 10);
  if (!writer) {
    unlink(out.c_str());
    return std::unexpected(Fail{"The GIF couldn't be written."});
  }
  // A moment with no readable frame is skipped, so the GIF can hold fewer frames than counted.
  for (long i = 0; i < frames; ++i)
    if (auto frame = reader->frameAt(static_cast<double>(i) / 10, tolerance)) writer->add(*frame);
  if (!writer->finish()) {
    unlink(out.c_str());
    return std::unexpected(Fail{noPictures(video)});
  }
  return out;
}

void Native::run(const std::string& operation, const std::vector<std::string>& files,
                 std::function<void(bool, std::string)> done) {
  kit::onGlobal([operation, files, done = std::move(done)] {
    if (operation != "gif" || files.empty()) return done(false, "Not here.");
    try {
      auto made = gif(files[0]);
      if (made) return done(true, "Saved as " + tw::file_name_of(*made));
      done(false, made.error().text);
    } catch (...) {
      done(false, "It couldn't be made.");
    }
  });
}

}  // namespace drevel
