// The audio and video roads of --to: avconvert and afconvert with fixed arguments, and MP3
// made in process with LAME from a WAV file that afconvert writes first.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/system.hpp"

namespace tw {

// The number of frames of an MPEG-1 Layer III stream that is nothing but whole frames of one bit
// rate and sample rate (as the MP3 road writes them); none for anything else.
std::optional<std::uint64_t> mp3_frames(std::span<const std::uint8_t> bytes);

// Converts `input` to the lower-cased `target`, writing the free name `output`, which must not
// exist yet. The message carries no file name; the caller puts it in front and removes `output`.
Result<void> media_road(const std::string& input, std::string_view target, const std::string& output);

}  // namespace tw
