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

}  // namespace twp
