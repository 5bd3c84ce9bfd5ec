// What several picture formats share among themselves; only the files in this folder include it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/codecs.hpp"

namespace tw {

// A library's message as our texts are written: its first letter lower case, unless the word is
// an abbreviation.
std::string lower_first(std::string_view s);

std::unexpected<std::string> fail(std::string text);

// Refuses an empty picture and one with a side above `max_side`; `format` names the format in the text.
Result<void> check_size(std::uint32_t width, std::uint32_t height, std::uint64_t max_side, const char* format);
// check_size for a raster, which must also hold all of its samples.
Result<void> check_sides(const Raster& r, std::uint64_t max_side, const char* format);

// A raster's rows as a feed; 16-bit samples swapped to big-endian when `big_endian` is set.
codec::RowFeed raster_rows(const Raster& r, bool big_endian = false);

// Little-endian numbers appended to `b`, as Windows' formats store them.
void put16(Bytes& b, unsigned v);
void put32(Bytes& b, std::uint32_t v);

}  // namespace tw
