// LibreOffice headless, run with a profile folder of its own so that runs at once never meet.
#pragma once

#include <string>

#include "engine/system.hpp"
#include "output.hpp"

namespace twp {

// Converts `source` into `folder` (LibreOffice's --convert-to `format`, e.g. "pdf" or "html");
// the path of the file it wrote, or an error when it wrote none. `scratch` holds the profile.
tw::Result<std::string> soffice_convert(const std::string& source, const std::string& format, const std::string& folder,
                                        const ScratchFolder& scratch);

// Whether the file's first bytes are those of its kind of document (a zip archive for the XML
// formats, a compound file for the old binary ones, "{\rtf" for RTF). LibreOffice would read
// anything else as plain text rather than refuse it.
bool looks_like_its_kind(const std::string& path);

}  // namespace twp
