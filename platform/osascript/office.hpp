// LibreOffice headless, run with a profile folder of its own so that runs at once never meet.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "engine/system.hpp"
#include "output.hpp"

namespace twp {

// A scratch folder for an office run (ScratchFolder::make), made once what runs that were killed
// outright left in the temporary folder is gone.
Result<ScratchFolder> office_scratch(const char* what);

// The office's profile folder in `scratch`.
std::string office_profile(const ScratchFolder& scratch);

// Runs LibreOffice (soffice, found through PATH) with its profile in `scratch` and `args`, and
// waits for it: its exit status, or the errno of a failed start. Every temporary item it makes is
// inside `scratch`, and nothing of it runs on once this process has ended, however it ended.
std::expected<int, int> run_office(const ScratchFolder& scratch, const std::vector<std::string>& args);

// Converts `source` into `folder` (LibreOffice's --convert-to `format`, e.g. "pdf" or "html");
// the path of the file it wrote, or an error when it wrote none. `scratch` holds the profile.
tw::Result<std::string> soffice_convert(const std::string& source, const std::string& format, const std::string& folder,
                                        const ScratchFolder& scratch);

// Whether the file's first bytes are those of its kind of document (a zip archive for the XML
// formats, a compound file for the old binary ones, "{\rtf" for RTF). LibreOffice would read
// anything else as plain text rather than refuse it.
bool looks_like_its_kind(const std::string& path);

}  // namespace twp
