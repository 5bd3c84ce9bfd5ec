// Reading a finished output back, before it gets its name, as what its name says it is: an
// independent reader opens it whole or it is no result.
#pragma once

#include <string>
#include <string_view>

#include "engine/system.hpp"

namespace tw {

// Each answers whether the file is whole; the error is a reader that could not be used.

// The file at `path` read back as its lower-cased extension `ext` says: a PDF opens with its
// cross-reference as written and every page reachable through its page tree; a picture decodes
// to the size its header gives; HEIC, AVIF and ICNS files hold whole boxes (an icon's PNGs whole
// too). Other kinds pass.
Result<bool> reads_whole(const std::string& path, std::string_view ext);

// Sound or video that decodes to the end of its streams and, when the length of `input`'s own
// streams can be told, lasts as long as they do (the streams the output holds: sound alone for a
// sound format, else picture and sound).
Result<bool> plays_whole(const std::string& path, std::string_view ext, const std::string& input);

}  // namespace tw
