// The diagnostic log and the JSON text of the panel app.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "panel/start.hpp"

namespace drevel {

// Writes the line and a line feed to standard error in one unbuffered write.
void writeLogLine(std::string_view line);

// One diagnostic line when debugging; `message` is called only then.
template <class Make>
void log(Make&& message) {
  if (debug) writeLogLine(std::forward<Make>(message)());
}

// A list of texts as diagnostics write it: ["a", "b"].
std::string textList(const std::vector<std::string>& items);

// JSON text of any value, fragments allowed; "null" when the value cannot be written.
std::string json(const nlohmann::json& value);

}  // namespace drevel
