// The main program of tw-convert: grammar, dispatch, outcome lines, summary and exit status.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/names.hpp"

namespace tw {

inline constexpr std::string_view USAGE =
    "usage: tw-convert --targets|--scan-qr <files>  |  --to <format> <files>  |  "
    "--compress \"200 KB\"|1080 <files>  |  --qr <text>\n";

// Runs one command for the arguments after the program path; returns the exit status.
std::uint8_t cli_main(std::span<const std::string> args);
// Writes each outcome to stdout (success) or stderr (failure), then the summary after more than
// one. Returns whether any failed.
bool print_outcomes(std::span<const Outcome> outcomes);
// The summary alone, for outcomes printed as they came.
bool print_summary(std::span<const Outcome> outcomes);

}  // namespace tw
