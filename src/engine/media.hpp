// The audio and video roads of --to: avconvert and afconvert with fixed arguments, and MP3
// made in process with LAME from a WAV file that afconvert writes first.
#pragma once

#include <string>
#include <string_view>

#include "engine/system.hpp"

namespace tw {

// Converts `input` to the lower-cased `target`, writing the free name `output`, which must not
// exist yet. The message carries no file name; the caller puts it in front and removes `output`.
Result<void> media_road(const std::string& input, std::string_view target, const std::string& output);

}  // namespace tw
