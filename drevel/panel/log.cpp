/*
 * Writes diagnostic lines straight to standard error and turns values into text for the log and
 * the page.
 */
#include "panel/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>

namespace drevel {
namespace {

// Looks through nested arrays and objects for NaN or infinity, which dump would quietly write as
// null inside the result.
bool writable(const nlohmann::json& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured())
    for (const auto& e : v)
      if (!writable(e)) return false;
  return true;
}

}  // namespace

void writeLogLine(std::string_view line) {
  std::string text(line);
  text += '\n';
  const char* p = text.data();
  size_t left = text.size();
  while (left) {
    ssize_t n = write(2, p, left);
    // An interrupted write is retried and a short one goes on where it stopped; other failures
    // drop the rest of the line.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string textList(const std::vector<std::string>& items) {
  std::string s = "[";
  for (size_t i = 0; i < items.size(); ++i) s += (i ? ", \"" : "\"") + items[i] + "\"";
  return s + "]";
}

std::string json(const nlohmann::json& value) {
  if (!writable(value)) return "null";
  try {
    return value.dump();
  } catch (...) {
    return "null";  // text that is not UTF-8
  }
}

}  // namespace drevel
